#pragma once

#include <string_view>

namespace tarnwick::utils {

// Asks every running process whose executable's base name equals exeName (ASCII letters
// compared without case; a longer name never matches) to end. Returns the outcome of the last
// request: true when the last matching process was asked, false when that failed (no right to
// signal it, or it had already gone) and false when nothing matched. Does not wait for the
// processes to end. Any thread.
bool KillProcessesByName(std::string_view exeName);

// Writes text as one line of debug output (platform::WriteDebugLine). Any thread.
void DebugOut(std::string_view text);

}  // namespace tarnwick::utils
