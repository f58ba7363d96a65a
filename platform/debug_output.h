#pragma once

#include <string_view>

namespace tarnwick::platform {

// Writes text as one line of debug output: standard error, and on Windows also the debugger's
// output (OutputDebugStringW, what DebugView shows). A line end at its end is not doubled.
// Any thread; lines of several threads never interleave.
void WriteDebugLine(std::string_view text);

}  // namespace tarnwick::platform
