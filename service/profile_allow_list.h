#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::service {

// The largest profile the service reads.
inline constexpr std::size_t kMaxProfileBytes = 256 * 1024;

// The verdict on one profile.
struct ProfileVerdict {
  bool accepted = false;
  // The 1-based line that was refused; 0 when the profile is accepted.
  int line = 0;
  // Why, in fixed English words. It names a directive or block only when it is one this module
  // knows by name, so it never carries other profile content (keys, passwords) into a log.
  std::string reason;
};

// Decides whether OpenVPN may run the profile as root. Lines are split into words the way
// OpenVPN's own option parser splits them, and every directive and inline block must be on
// the allow-list with acceptable arguments. Anything else refuses the whole profile: nothing
// is stripped. Pure function; any thread.
ProfileVerdict CheckProfile(std::string_view profile);

}  // namespace tarnwick::service
