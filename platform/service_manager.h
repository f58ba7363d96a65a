#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/native_handle.h"

namespace tarnwick::platform {

// The system's service manager (systemd on Linux, the service control manager on Windows) as a
// service program sees it.

// --- Running as the service (every system) ---

// What the service's body watches to learn that it should stop.
class ServiceStop {
 public:
  virtual ~ServiceStop() = default;
  // Readable (signalled) while a stop request is pending.
  virtual NativeHandle handle() const = 0;
  // Takes the pending stop request: what asked for it, for the log ("signal 15", "a stop
  // request", "the system's shutdown"); empty when none was pending.
  virtual std::string take() = 0;
};

// The service's work. It runs on the calling thread, calls NotifyReady() once it serves, and
// returns (its exit code, 0 for a clean stop) after a stop request has ended it.
using ServiceBody = std::function<int(ServiceStop& stop)>;

// An error of the service manager: the system's code (0: none) and its text.
struct ServiceError {
  unsigned long code = 0;
  std::string text;
  explicit operator bool() const { return code != 0; }
};

// Runs body as the service name. On Linux: SIGTERM and SIGINT are its stop requests (blocked for
// every thread started afterwards, so call this before starting any). On Windows: connects to the
// service control manager (its dispatcher on a thread of its own), reports start pending, runs
// body on the calling thread, answers stop and shutdown with stop pending and wait hints until
// body has returned, pause and continue with paused and running (body keeps serving), and
// reports stopped with body's exit code; session changes (log-on, log-off, lock, ...) go to the
// handler of SetSessionChangeHandler. exitCode gets body's result. The error is set, and body
// is not run, when the program was not started by the service manager.
ServiceError RunAsService(const std::string& name, const ServiceBody& body, int& exitCode);

// A change of a user's session as the service manager tells a service: Windows'
// SERVICE_CONTROL_SESSIONCHANGE with the session's number. systemd tells a service nothing of
// the kind; logind's signals are the Linux side's business.
struct SessionChange {
  enum class Kind { Logon, Logoff, Lock, Unlock, Connect, Disconnect, Other };
  Kind kind = Kind::Other;
  std::uint32_t session = 0;
};
using SessionChangeHandler = std::function<void(const SessionChange& change)>;

// Sets who hears session changes while RunAsService runs (empty: nobody). The handler runs on
// the service manager's thread, so it only hands the change on (to a main loop's post). Only
// Windows calls it; elsewhere it is kept and never called.
void SetSessionChangeHandler(SessionChangeHandler handler);

// Tells the service manager that start-up is complete (systemd READY=1; Windows: running) or that
// the service is stopping (STOPPING=1; stop pending). Does nothing when not started by it.
void NotifyReady();
void NotifyStopping();

// A message of the program's install and removal modes, for whoever started it: standard output
// on Linux; on Windows standard output when the program has one (a console, a redirection),
// else a message box, or the event log when silent: a silent run is often a deployment tool's
// in session 0, where nobody could answer a window.
void ShowProgramMessage(std::string_view text, bool silent);

// --- Registration with the Windows service control manager (defined on Windows only; on Linux
// the host writes a systemd unit itself) ---

enum class ServiceStartType { Boot, System, Automatic, Manual, Disabled };
enum class ServiceState {
  Stopped,
  StartPending,
  StopPending,
  Running,
  ContinuePending,
  PausePending,
  Paused
};

// One recovery action taken after a failure of the service (the first, second, later ones).
struct RecoveryAction {
  enum class Kind { None, Restart, Reboot, RunCommand };
  Kind kind = Kind::None;
  std::chrono::milliseconds delay{0};
  bool operator==(const RecoveryAction&) const = default;
};

// A service to register: its own process, normal error control, the local system account.
struct ServiceDefinition {
  std::string name;
  std::string displayName;
  std::string description;
  // The program's full path; registered in double quotation marks.
  std::string programPath;
  ServiceStartType startType = ServiceStartType::Automatic;
  std::vector<RecoveryAction> recovery;
  // After this long without a failure the count of failures starts again.
  std::chrono::seconds recoveryResetPeriod{86400};
  // Recovery also when the service stops itself with an error (not only when it crashes).
  bool recoveryOnErrorExit = true;
  // The Application event log source to register for the program; empty: none.
  std::string eventSource;
};

// A registered service as the service manager reports it.
struct InstalledService {
  std::string displayName;
  std::string description;
  std::string binaryPath;  // as registered, quotation marks included
  std::string account;
  ServiceStartType startType = ServiceStartType::Disabled;
  bool ownProcess = false;
  bool interactive = false;
  bool normalErrorControl = false;
  // The recovery settings; unset where the service manager does not keep them (Wine's).
  std::optional<std::vector<RecoveryAction>> recovery;
  std::chrono::seconds recoveryResetPeriod{0};
  std::optional<bool> recoveryOnErrorExit;
  ServiceState state = ServiceState::Stopped;
  bool acceptsStop = false;
  bool acceptsPauseContinue = false;
  bool acceptsShutdown = false;
  bool acceptsSessionChange = false;
  ProcessId pid = 0;  // 0 while not running
  std::uint32_t waitHintMs = 0;
  std::uint32_t exitCode = 0;  // the service's own code when it reported one, else the system's
};

// Registers the service (with full access to the service manager), its description and recovery
// actions, and its event source; on an error nothing stays registered. Windows: a service of
// that name already registered is updated in place (program, start type, account, names).
ServiceError InstallService(const ServiceDefinition& definition);
// Removes the service and, when given, its event source.
ServiceError RemoveService(const std::string& name, const std::string& eventSource = {});
ServiceError QueryService(const std::string& name, InstalledService& info);
// True when the event source is registered for the Application log.
bool EventSourceRegistered(const std::string& eventSource);

// True when the machine was booted with systemd, so units can be enabled.
bool ServiceManagerRunning();
// --- systemd (Linux only) ---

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
