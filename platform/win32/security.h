#pragma once

// Access lists and SIDs for the win32 forms of the platform layer.

#include <memory>
#include <string>

namespace tarnwick::platform::win32 {

inline constexpr const char* kLocalSystemSid = "S-1-5-18";
inline constexpr const char* kAdministratorsSid = "S-1-5-32-544";

// The SID of the user this process runs as ("S-1-5-18" for a service as LocalSystem).
// Throws std::system_error.
std::string OwnUserSid();

// Whether a directory owned by owner may hold what a program running as self keeps there: its
// own user, LocalSystem or Administrators. Any other owner (a standard user who made the folder
// first, where users may make folders, as in %ProgramData%) could change its access list or
// what lies in it. Pure.
bool IsTrustedDirectoryOwner(const std::string& owner, const std::string& self);

// A self-relative security descriptor made from SDDL text; freed with LocalFree.
struct LocalFreer {
  void operator()(void* memory) const;
};
using SecurityDescriptor = std::unique_ptr<void, LocalFreer>;
// Throws std::system_error when the text is not valid SDDL.
SecurityDescriptor DescriptorFromSddl(const std::string& sddl);

// The owner SID of the object behind handle (a file, a directory), as text; empty when it
// cannot be read.
std::string OwnerSidOf(void* handle);

}  // namespace tarnwick::platform::win32
