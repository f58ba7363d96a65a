#pragma once

// What the Windows service tests share: programs run to their end, directories of their own,
// and the service manager asked directly where the product has no call for it.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/service_manager.h"

namespace tarnwick::test {

struct ProgramRun {
  int exitCode = -1;
  std::string output;  // standard output and standard error together
};
// Runs the program with args (no shell) and waits up to a minute for its end.
ProgramRun RunProgram(const std::string& path, const std::vector<std::string>& args);

// The system's net.exe, as an administrator would start and stop a service.
std::string NetExe();
// A file in the test program's own directory (the build's bin/).
std::string BesideTest(const std::string& name);
// A new empty directory under the temporary folder, named from stem and made unique.
std::filesystem::path FreshDirectory(const std::string& stem);
std::string ReadFile(const std::filesystem::path& path);
// The lines, each followed by a line end (for messages).
std::string Join(const std::vector<std::string>& lines);

// The message file registered for an Application event log source; empty when none.
std::string EventMessageFile(const std::string& source);
// The text the event viewer shows for an entry of event id with one insertion string, formatted
// by the message table in file; else why not, in angle brackets.
std::string EventText(const std::string& file, unsigned long id, const std::string& insertion);

// Sends a control code (SERVICE_CONTROL_...) to the service. Its error, 0 on success.
unsigned long SendControl(const std::string& name, unsigned long control);
// Polls the service until it reports state; true when it did within timeout.
bool WaitForState(const std::string& name, platform::ServiceState state,
                  platform::InstalledService& info, std::chrono::milliseconds timeout);
// Stops the service if it runs and removes it with its event source: no test leaves one behind.
void StopAndRemove(const std::string& name, const std::string& eventSource);

}  // namespace tarnwick::test
