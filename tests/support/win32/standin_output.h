#pragma once

// The stand-in OpenVPN's console output: log lines as OpenVPN for Windows prints them
// ("2026-12-16 18:26:16 text" and CR LF), and raw bytes for the tests that need exact ones.
// Safe to call from any thread; every write goes out at once, unbuffered.

#include <string>
#include <string_view>

namespace tarnwick::standin {

// One log line with OpenVPN's timestamp in front and CR LF after it.
void Log(std::string_view text);
// From now on Log() prints nothing: the modes whose output the tests check byte for byte
// still serve the management interface, silently.
void QuietLog();
// The line Log() would print.
std::string Stamped(std::string_view text);
// One line without the timestamp (OpenVPN prints its option errors so).
void Plain(std::string_view text);
// The bytes as given.
void Raw(std::string_view bytes);

}  // namespace tarnwick::standin
