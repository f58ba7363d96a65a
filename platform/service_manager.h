#pragma once

#include <string>
#include <vector>

#include "platform/native_handle.h"

namespace tarnwick::platform {

// The system's service manager (systemd) as a service program sees it.

// True when the machine was booted with systemd, so units can be enabled.
bool ServiceManagerRunning();
// Tells the service manager that start-up is complete (READY=1) or that the service is
// stopping (STOPPING=1). Does nothing when not started by it.
void NotifyReady();
void NotifyStopping();

// Runs systemctl (program, when given, else the system's) with args and waits for it. Returns
// an empty string on success, else what it printed (or why it could not run).
std::string RunSystemctl(const std::vector<std::string>& args, const std::string& program = {});
// Makes the system group name (groupadd --system; program, when given, instead of the
// system's groupadd) unless it exists. Empty on success, else why not.
std::string EnsureSystemGroup(const std::string& name, const std::string& program = {});

// SIGTERM and SIGINT as a readable handle (signalfd), so the main loop can watch them.
// Create it on the main thread before any other thread starts: it blocks both signals in the
// calling thread, and threads started later inherit that. Children started with
// platform::Process get them unblocked again.
class StopSignals {
 public:
  // The signals stay blocked for the rest of the program, so a second SIGTERM during the
  // shutdown cannot cut the cleanup short.
  StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  NativeHandle handle() const { return fd_.get(); }
  // Takes one pending signal; its number, or 0 when none was pending.
  int take();

 private:
  UniqueHandle fd_;
};

}  // namespace tarnwick::platform
