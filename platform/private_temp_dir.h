#pragma once

// The user's private temporary directory: per user, mode 0700, never a shared world-writable
// one. Used for downloaded profiles.

#include <string>

namespace tarnwick::platform {

// Returns the directory with a final separator, creating it when missing: chosen when not
// empty, else $XDG_RUNTIME_DIR/<appName>, else $HOME/.cache/<appName>/tmp. On Windows:
// <the user's temp folder>\<appName>, with an access list that lets in only the user.
// Throws std::runtime_error when it cannot be made, is not a directory, belongs to another
// user or is open to others.
std::string PrivateTempDir(const std::string& chosen, const std::string& appName);

}  // namespace tarnwick::platform
