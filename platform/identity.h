#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/native_handle.h"

namespace tarnwick::platform {

// The login name of uid from the system's user database; nullopt when it has none.
std::optional<std::string> UserName(UserNumber uid);

// bytes random bytes from the kernel's generator as lowercase hex (2 * bytes characters).
// Throws std::system_error when the generator fails.
std::string RandomHex(std::size_t bytes);

// Makes the directory with exactly mode, owned by this process's user, when it is missing; an
// existing one must be a real directory (not a link) of this user that no one else may write
// to, and is set to mode. Throws std::system_error or std::runtime_error otherwise.
void EnsureRootDirectory(const std::string& path, Permissions mode);

// The machine's folder for what services keep for every user: the ProgramData known folder on
// Windows, asked of the system (a service's environment may name another one, as Wine's
// does); /var/lib elsewhere. Throws std::system_error when the system names none.
std::string MachineDataDirectory();

}  // namespace tarnwick::platform
