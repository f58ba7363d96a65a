#pragma once

#include <string_view>

namespace tarnwick::platform {

// The system log: syslog (facility daemon) on Linux, the Application event log on Windows
// (the identity is the event source, "tarnwicksvc" for the service). Each entry is one line.
// Callable from any thread.

// Opens the log under ident. With alsoStderr every entry is written to standard error as
// well (tests read it there; under systemd standard error is the journal already, so leave it
// off there).
void OpenSystemLog(std::string_view ident, bool alsoStderr);
// An error entry (priority err): a failure the administrator should see.
void LogError(std::string_view message);
// A notice entry (priority notice): who asked for what, and what the program did.
void LogNotice(std::string_view message);

}  // namespace tarnwick::platform
