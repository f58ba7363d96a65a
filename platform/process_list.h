#pragma once

#include <string>

#include <vector>
#include "platform/native_handle.h"

namespace tarnwick::platform {

struct ProcessEntry {
  ProcessId pid = 0;
  // Base name of the process's executable, e.g. "openvpn".
  std::string exeName;
};

// A snapshot of the machine's running processes (not those that have ended and wait to be
// reaped), taken once. Processes whose executable cannot be
// read (another user's, for an unprivileged caller) are listed under their kernel name when
// that name is complete, and left out otherwise.
std::vector<ProcessEntry> ListProcesses();

// The process's arguments, argv[0] included; empty when they cannot be read (always on
// Windows).
std::vector<std::string> ProcessArguments(ProcessId pid);

// Asks the process to end (SIGTERM); true when the request was delivered. On Windows, where
// a process without a window cannot be asked, it is ended (TerminateProcess).
bool RequestTerminate(ProcessId pid);
// Ends the process at once (SIGKILL, TerminateProcess); true when that was delivered.
bool ForceTerminate(ProcessId pid);

}  // namespace tarnwick::platform
