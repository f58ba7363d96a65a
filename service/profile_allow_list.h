#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::service {

// The largest profile the service reads.
inline constexpr std::size_t kMaxProfileBytes = 256 * 1024;

// The system OpenVPN runs on: directives that only matter on Windows go into the copy only
// there.
enum class ProfilePlatform { Linux, Windows };

// The verdict on one profile.
struct ProfileVerdict {
  bool accepted = false;
  // Refused: the 1-based line that was refused, 0 for the profile as a whole.
  int line = 0;
  // Refused: why, in fixed English words. It names a directive or block only when it is one
  // this module knows by name, so it never carries other profile content (keys, passwords)
  // into a log.
  std::string reason;
  // Accepted: the text of the copy OpenVPN runs. Every line left out is an empty line there,
  // so OpenVPN's own messages name the same line numbers as the user's profile.
  std::string copy;
  // Accepted: one line per directive left out of the copy, for the user's log
  // ("line 7: ignored: up script; the service runs no scripts").
  std::vector<std::string> notices;
};

// Decides whether OpenVPN may run the profile as root, and what it runs. Lines are split into
// words the way OpenVPN's own option parser splits them; every directive and inline block
// must be on the allow-list with arguments OpenVPN would accept. Script and plugin hooks and
// directives with no effect on this platform are left out of the copy with a notice; anything
// that names a file, changes how OpenVPN is managed, or is unknown refuses the whole profile.
// Pure function; any thread.
ProfileVerdict CheckProfile(std::string_view profile,
                            ProfilePlatform platform = ProfilePlatform::Linux);

}  // namespace tarnwick::service
