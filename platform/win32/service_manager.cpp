/*
 * Runs the program as a Windows service and registers, updates, queries and removes its
 * registration with the service control manager. RunAsService publishes one Session through the
 * global current, starts the control dispatcher on its own thread, and waits until ServiceMain has
 * registered the control handler or the dispatcher has failed. The body then runs on the calling
 * thread while the service thread advances checkpoints and, once the body ends, reports stopped.
 * Stop and shutdown controls set the stop event that the body waits on through ServiceStop, and
 * session-change controls go to the handler set with SetSessionChangeHandler. InstallService,
 * RemoveService and QueryService each open the manager anew, and installing also writes the
 * Application log's event-source entry.
 */
#include "platform/service_manager.h"

#include <windows.h>
#include <wtsapi32.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/event.h"
#include "platform/process.h"
#include "platform/system_log.h"
#include "platform/win32/wide_text.h"

namespace tarnwick::platform {

namespace {

// Reads GetLastError before anything else can overwrite it. It appends the failed step in
// parentheses when what is given; nullptr yields the bare error text.
ServiceError lastError(const char* what) {
  const DWORD code = ::GetLastError();
  return {code, win32::ErrorText(code) + (what ? std::string(" (") + what + ")" : "")};
}

// For codes not held in GetLastError, such as a registry LSTATUS or a code saved on another
// thread.
ServiceError errorOf(DWORD code) {
  return {code, win32::ErrorText(code)};
}

// Null-checked so a failed open that produced nullptr never reaches CloseServiceHandle. ScHandle
// then closes manager and service handles on every return path.
struct ScHandleClose {
  void operator()(SC_HANDLE h) const {
    if (h) ::CloseServiceHandle(h);
  }
};
using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ScHandleClose>;

// The key under which the Application log finds a source's settings.
std::wstring eventSourceKey(const std::string& source) {
  // For example, a source "Foo" gives ...\EventLog\Application\Foo under HKEY_LOCAL_MACHINE.
  // Registering, removing and checking the source all use this one key.
  return L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + win32::Widen(source);
}

// --- The running service ---

constexpr DWORD kWaitHintMs = 5000;
// How often the checkpoint advances while start or stop is pending.
constexpr DWORD kProgressMs = 1000;

// Hands a session change to the handler set for it (below).
void tellSessionChange(DWORD event, const void* data);

// One run of the service. The service manager's callbacks carry no pointer of ours to
// ServiceMain, so the one running session is reached through a global.
class Session final : public ServiceStop {
 public:
  explicit Session(const std::string& name) : name_(win32::Widen(name)) {}

  // The stop event the body waits on; Control sets it for a stop or shutdown request.
  NativeHandle handle() const override { return stop_.handle(); }
  // Clears the recorded control atomically and resets the event, so each request is reported once.
  // An empty string means no stop control was recorded since the last take.
  std::string take() override {
    const DWORD control = stopControl_.exchange(0);
    stop_.reset();
    if (control == 0) return {};
    return control == SERVICE_CONTROL_SHUTDOWN ? "the system's shutdown" : "a stop request";
  }

  const std::wstring& name() const { return name_; }

  // Service thread: registers the control handler and reports start pending. False when the
  // handler could not be registered.
  bool Register() {
    // this is passed as the context so the static Control callback reaches this session. On
    // failure the code is saved because RunAsService runs on another thread and cannot read this
    // thread's last error.
    handle_ = ::RegisterServiceCtrlHandlerExW(name_.c_str(), &Session::Control, this);
    if (!handle_) {
      registerError_ = ::GetLastError();
      return false;
    }
    // Reported at once so the manager sees the start progressing; the first pending report carries
    // checkpoint 1.
    Report(SERVICE_START_PENDING);
    return true;
  }

  // Service thread: keeps the checkpoint moving while the body starts or stops, then reports
  // stopped with the body's exit code.
  void Serve() {
    while (!bodyDone_.wait(std::chrono::milliseconds(kProgressMs))) Progress();
    // The loop above re-sends the checkpoint about once a second until BodyEnded. Stopped is
    // written here directly rather than through setState, which would force NO_ERROR. A body
    // result of 0 reports NO_ERROR; any other code, say 3, reports ERROR_SERVICE_SPECIFIC_ERROR
    // with a service-specific code of 3.
    const int code = bodyExit_.load();
    std::lock_guard lock(mutex_);
    status_.dwCurrentState = SERVICE_STOPPED;
    status_.dwControlsAccepted = 0;
    status_.dwWaitHint = 0;
    status_.dwCheckPoint = 0;
    status_.dwWin32ExitCode = code == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    status_.dwServiceSpecificExitCode = static_cast<DWORD>(code);
    ::SetServiceStatus(handle_, &status_);
  }

  // Entry point for Control, NotifyReady and NotifyStopping, which run on different threads, hence
  // the lock.
  void Report(DWORD state) {
    std::lock_guard lock(mutex_);
    setState(state);
  }

  // The code is stored before the event is set, so Serve, woken by the event, reads the final
  // value.
  void BodyEnded(int code) {
    bodyExit_ = code;
    bodyDone_.set();
  }

  DWORD registerError() const { return registerError_; }
  // ServiceMain sets this event whether or not Register succeeded, so RunAsService never waits on
  // it forever.
  Event& registered() { return registered_; }

 private:
  // With mutex_ held.
  void setState(DWORD state) {
    // Once stop is pending, only stopped may follow, so a late NotifyReady or a continue control
    // cannot bring a stopping service back to running or paused.
    if (status_.dwCurrentState == SERVICE_STOP_PENDING && state != SERVICE_STOPPED) return;
    // For example, start pending sends a 5000 ms wait hint, accepts no controls, and sends the
    // next checkpoint; a settled state such as running sends hint 0 and checkpoint 0.
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status_.dwCurrentState = state;
    // Session changes, so that a user's tunnel ends when that user logs off, even when the
    // client was killed or hangs.
    status_.dwControlsAccepted = pending ? 0
                                         : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN |
                                               SERVICE_ACCEPT_PAUSE_CONTINUE |
                                               SERVICE_ACCEPT_SESSIONCHANGE;
    status_.dwWin32ExitCode = NO_ERROR;
    status_.dwWaitHint = pending ? kWaitHintMs : 0;
    // checkPoint_ is never reset, so it keeps counting through both the start and the stop pending
    // phases.
    status_.dwCheckPoint = pending ? checkPoint_++ : 0;
    ::SetServiceStatus(handle_, &status_);
  }

  // Called by Serve about once a second. It only re-sends while a pending state is current, so the
  // status of a running or paused service is left alone.
  void Progress() {
    std::lock_guard lock(mutex_);
    const DWORD state = status_.dwCurrentState;
    if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) {
      status_.dwCheckPoint = checkPoint_++;
      ::SetServiceStatus(handle_, &status_);
    }
  }

  // Runs on the dispatcher's thread. context is the Session passed to
  // RegisterServiceCtrlHandlerExW.
  static DWORD WINAPI Control(DWORD control, DWORD event, void* data, void* context) {
    auto* self = static_cast<Session*>(context);
    switch (control) {
      case SERVICE_CONTROL_STOP:
      case SERVICE_CONTROL_SHUTDOWN:
        // Stop pending is reported, and the control stored, before the event is set. When the body
        // wakes, take() then sees which control it was, and no later report can undo the pending
        // state.
        self->Report(SERVICE_STOP_PENDING);
        self->stopControl_ = control;
        self->stop_.set();
        return NO_ERROR;
      case SERVICE_CONTROL_PAUSE:
        // Only the service's state changes: the body keeps serving while paused.
        self->Report(SERVICE_PAUSED);
        return NO_ERROR;
      case SERVICE_CONTROL_CONTINUE:
        self->Report(SERVICE_RUNNING);
        return NO_ERROR;
      case SERVICE_CONTROL_INTERROGATE:
        // Nothing to send here: every state change has already been reported with
        // SetServiceStatus.
        return NO_ERROR;
      case SERVICE_CONTROL_SESSIONCHANGE:
        tellSessionChange(event, data);
        return NO_ERROR;
      default:
        // Controls not handled above are refused.
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
  }

  const std::wstring name_;
  Event stop_;
  // 0 until a stop request arrives; it then holds SERVICE_CONTROL_STOP or
  // SERVICE_CONTROL_SHUTDOWN.
  std::atomic<DWORD> stopControl_{0};
  Event registered_;
  Event bodyDone_;
  std::atomic<int> bodyExit_{0};
  // Written by the service thread before registered_ is set, and read by RunAsService only after
  // that event.
  DWORD registerError_ = 0;
  SERVICE_STATUS_HANDLE handle_ = nullptr;
  std::mutex mutex_;
  SERVICE_STATUS status_{};  // guarded by mutex_
  // Starts at 1 because a pending status needs a checkpoint that keeps increasing; 0 is what
  // settled states send.
  DWORD checkPoint_ = 1;     // guarded by mutex_
};

// The only way ServiceMain and the free Notify functions reach the session. It is non-null only
// while RunAsService runs, and its compare-exchange admits one session at a time.
std::atomic<Session*> current{nullptr};

std::mutex sessionHandlerMutex;
SessionChangeHandler sessionHandler;  // guarded by sessionHandlerMutex

// Console and remote connects map to one kind, as do console and remote disconnects. Any other
// event code becomes Other.
SessionChange::Kind sessionKindOf(DWORD event) {
  switch (event) {
    case WTS_SESSION_LOGON:
      return SessionChange::Kind::Logon;
    case WTS_SESSION_LOGOFF:
      return SessionChange::Kind::Logoff;
    case WTS_SESSION_LOCK:
      return SessionChange::Kind::Lock;
    case WTS_SESSION_UNLOCK:
      return SessionChange::Kind::Unlock;
    case WTS_CONSOLE_CONNECT:
    case WTS_REMOTE_CONNECT:
      return SessionChange::Kind::Connect;
    case WTS_CONSOLE_DISCONNECT:
    case WTS_REMOTE_DISCONNECT:
      return SessionChange::Kind::Disconnect;
    default:
      return SessionChange::Kind::Other;
  }
}

// data is the WTSSESSION_NOTIFICATION sent with the control; without it there is no session id, so
// the change is dropped. The handler runs under the mutex, so it cannot be replaced mid-call, and
// it must not call SetSessionChangeHandler itself, or it would lock the same std::mutex twice.
void tellSessionChange(DWORD event, const void* data) {
  if (!data) return;
  SessionChange change;
  change.kind = sessionKindOf(event);
  change.session = static_cast<const WTSSESSION_NOTIFICATION*>(data)->dwSessionId;
  std::lock_guard lock(sessionHandlerMutex);
  if (sessionHandler) sessionHandler(change);
}

// Called by the dispatcher on a thread of its own. registered is set even when registration fails,
// so RunAsService wakes either way. Serve then holds this thread until the body ends, and the
// dispatcher returns only after stopped has been reported.
void WINAPI ServiceMain(DWORD, LPWSTR*) {
  Session* session = current.load();
  if (!session) return;
  const bool ok = session->Register();
  session->registered().set();
  if (ok) session->Serve();
}

// --- Reading the registration back ---

ServiceStartType startTypeOf(DWORD type) {
  // SERVICE_DISABLED and any code not listed map to Disabled.
  switch (type) {
    case SERVICE_BOOT_START:
      return ServiceStartType::Boot;
    case SERVICE_SYSTEM_START:
      return ServiceStartType::System;
    case SERVICE_AUTO_START:
      return ServiceStartType::Automatic;
    case SERVICE_DEMAND_START:
      return ServiceStartType::Manual;
    default:
      return ServiceStartType::Disabled;
  }
}

DWORD startTypeCode(ServiceStartType type) {
  switch (type) {
    case ServiceStartType::Boot:
      return SERVICE_BOOT_START;
    case ServiceStartType::System:
      return SERVICE_SYSTEM_START;
    case ServiceStartType::Automatic:
      return SERVICE_AUTO_START;
    case ServiceStartType::Manual:
      return SERVICE_DEMAND_START;
    case ServiceStartType::Disabled:
      break;
  }
  return SERVICE_DISABLED;
}

// SERVICE_STOPPED and any code not listed map to Stopped.
ServiceState stateOf(DWORD state) {
  switch (state) {
    case SERVICE_START_PENDING:
      return ServiceState::StartPending;
    case SERVICE_STOP_PENDING:
      return ServiceState::StopPending;
    case SERVICE_RUNNING:
      return ServiceState::Running;
    case SERVICE_CONTINUE_PENDING:
      return ServiceState::ContinuePending;
    case SERVICE_PAUSE_PENDING:
      return ServiceState::PausePending;
    case SERVICE_PAUSED:
      return ServiceState::Paused;
    default:
      return ServiceState::Stopped;
  }
}

RecoveryAction::Kind kindOf(SC_ACTION_TYPE type) {
  switch (type) {
    case SC_ACTION_RESTART:
      return RecoveryAction::Kind::Restart;
    case SC_ACTION_REBOOT:
      return RecoveryAction::Kind::Reboot;
    case SC_ACTION_RUN_COMMAND:
      return RecoveryAction::Kind::RunCommand;
    default:
      return RecoveryAction::Kind::None;
  }
}

SC_ACTION_TYPE typeOf(RecoveryAction::Kind kind) {
  switch (kind) {
    case RecoveryAction::Kind::Restart:
      return SC_ACTION_RESTART;
    case RecoveryAction::Kind::Reboot:
      return SC_ACTION_REBOOT;
    case RecoveryAction::Kind::RunCommand:
      return SC_ACTION_RUN_COMMAND;
    case RecoveryAction::Kind::None:
      break;
  }
  return SC_ACTION_NONE;
}

// QueryServiceConfig2W into a buffer of the size it asks for; empty on failure.
std::vector<BYTE> config2(SC_HANDLE service, DWORD level, ServiceError& error) {
  // The first call only learns the size into needed, and its failure is expected. If it reports 0,
  // 64 bytes are tried so the second call still has a buffer. error is written only on failure, so
  // callers pass a cleared ServiceError and test it afterwards.
  DWORD needed = 0;
  ::QueryServiceConfig2W(service, level, nullptr, 0, &needed);
  std::vector<BYTE> buffer(needed > 0 ? needed : 64);
  if (!::QueryServiceConfig2W(service, level, buffer.data(), static_cast<DWORD>(buffer.size()),
                              &needed)) {
    error = lastError("QueryServiceConfig2W");
    buffer.clear();
  }
  return buffer;
}

// Same two-call sizing as config2. The string pointers in the structure point into buffer, so they
// are narrowed here, before buffer is freed; a null string becomes empty.
ServiceError readConfig(SC_HANDLE service, InstalledService& info) {
  DWORD needed = 0;
  ::QueryServiceConfigW(service, nullptr, 0, &needed);
  std::vector<BYTE> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!::QueryServiceConfigW(service, config, needed, &needed)) {
    return lastError("QueryServiceConfigW");
  }
  info.displayName = config->lpDisplayName ? win32::Narrow(config->lpDisplayName) : "";
  info.binaryPath = config->lpBinaryPathName ? win32::Narrow(config->lpBinaryPathName) : "";
  info.account = config->lpServiceStartName ? win32::Narrow(config->lpServiceStartName) : "";
  info.startType = startTypeOf(config->dwStartType);
  info.ownProcess = (config->dwServiceType & SERVICE_WIN32_OWN_PROCESS) != 0;
  info.interactive = (config->dwServiceType & SERVICE_INTERACTIVE_PROCESS) != 0;
  info.normalErrorControl = config->dwErrorControl == SERVICE_ERROR_NORMAL;
  return {};
}

// A failed description query is returned as an error. ERROR_INVALID_LEVEL on either recovery level
// instead ends the read successfully, leaving the remaining recovery fields unset.
ServiceError readConfig2(SC_HANDLE service, InstalledService& info) {
  ServiceError error;
  auto description = config2(service, SERVICE_CONFIG_DESCRIPTION, error);
  if (error) return error;
  const auto* d = reinterpret_cast<const SERVICE_DESCRIPTIONW*>(description.data());
  info.description = d->lpDescription ? win32::Narrow(d->lpDescription) : "";

  // Wine's service manager takes recovery settings without keeping them, and answers their
  // query with an unknown level: they stay unset then.
  auto failure = config2(service, SERVICE_CONFIG_FAILURE_ACTIONS, error);
  if (error.code == ERROR_INVALID_LEVEL) return {};
  if (error) return error;
  const auto* f = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(failure.data());
  // The reset period is in seconds and each action's delay in milliseconds, the units
  // SERVICE_FAILURE_ACTIONSW and SC_ACTION use.
  info.recoveryResetPeriod = std::chrono::seconds(f->dwResetPeriod);
  // Emplaced even when cActions is 0, so "read, with no actions" stays distinct from "never read".
  info.recovery.emplace();
  for (DWORD i = 0; i < f->cActions; ++i) {
    info.recovery->push_back(
        {kindOf(f->lpsaActions[i].Type), std::chrono::milliseconds(f->lpsaActions[i].Delay)});
  }

  auto flag = config2(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, error);
  if (error.code == ERROR_INVALID_LEVEL) return {};
  if (error) return error;
  info.recoveryOnErrorExit = reinterpret_cast<const SERVICE_FAILURE_ACTIONS_FLAG*>(flag.data())
                                 ->fFailureActionsOnNonCrashFailures != FALSE;
  return {};
}

// exitCode takes the service-specific code when the service reported one, so Serve's body code 3
// reads back as 3; otherwise it takes the Win32 code.
ServiceError readStatus(SC_HANDLE service, InstalledService& info) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                              sizeof status, &needed)) {
    return lastError("QueryServiceStatusEx");
  }
  info.state = stateOf(status.dwCurrentState);
  info.acceptsStop = (status.dwControlsAccepted & SERVICE_ACCEPT_STOP) != 0;
  info.acceptsPauseContinue = (status.dwControlsAccepted & SERVICE_ACCEPT_PAUSE_CONTINUE) != 0;
  info.acceptsShutdown = (status.dwControlsAccepted & SERVICE_ACCEPT_SHUTDOWN) != 0;
  info.acceptsSessionChange = (status.dwControlsAccepted & SERVICE_ACCEPT_SESSIONCHANGE) != 0;
  info.pid = status.dwProcessId;
  info.waitHintMs = status.dwWaitHint;
  info.exitCode = status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR
                      ? status.dwServiceSpecificExitCode
                      : status.dwWin32ExitCode;
  return {};
}

// --- Registration ---

ServiceError configure(SC_HANDLE service, const ServiceDefinition& d) {
  // The wide copy must outlive the call, because SERVICE_DESCRIPTIONW only points at it.
  std::wstring description = win32::Widen(d.description);
  SERVICE_DESCRIPTIONW text{description.data()};
  if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &text)) {
    return lastError("description");
  }
  std::vector<SC_ACTION> actions;
  for (const auto& a : d.recovery) {
    actions.push_back({typeOf(a.kind), static_cast<DWORD>(a.delay.count())});
  }
  SERVICE_FAILURE_ACTIONSW failure{};
  // The reset period is written as seconds, and each delay.count() is cast straight to DWORD for
  // SC_ACTION's Delay.
  failure.dwResetPeriod = static_cast<DWORD>(d.recoveryResetPeriod.count());
  failure.cActions = static_cast<DWORD>(actions.size());
  // actions stays alive until the call below. An empty recovery list gives cActions 0.
  failure.lpsaActions = actions.data();
  if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
    return lastError("recovery actions");
  }
  // A service manager that does not know the setting (Wine's) restarts only after crashes.
  SERVICE_FAILURE_ACTIONS_FLAG flag{d.recoveryOnErrorExit ? TRUE : FALSE};
  // ERROR_INVALID_LEVEL is tolerated here; every other failure is returned.
  if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag) &&
      ::GetLastError() != ERROR_INVALID_LEVEL) {
    return lastError("recovery on error exit");
  }
  return {};
}

// The source's entry: the program holds the message table the entries' texts are formatted by.
ServiceError registerEventSource(const std::string& source, const std::string& programPath) {
  // RegCreateKeyExW creates the key or opens an existing one. The size counts the terminating
  // zero, so a 10-character path gives 22 bytes. TypesSupported is written only if
  // EventMessageFile was. The key is closed on both paths, and the error returned comes from
  // whichever call failed.
  HKEY key = nullptr;
  LSTATUS status = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, eventSourceKey(source).c_str(), 0, nullptr,
                                     0, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return errorOf(static_cast<DWORD>(status));
  const std::wstring file = win32::Widen(programPath);
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  status = ::RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ,
                            reinterpret_cast<const BYTE*>(file.c_str()),
                            static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
  if (status == ERROR_SUCCESS) {
    status = ::RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD,
                              reinterpret_cast<const BYTE*>(&types), sizeof types);
  }
  ::RegCloseKey(key);
  return status == ERROR_SUCCESS ? ServiceError{} : errorOf(static_cast<DWORD>(status));
}

// The result is ignored. RegDeleteKeyW removes only a key that has no subkeys.
void removeEventSource(const std::string& source) {
  ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, eventSourceKey(source).c_str());
}

}  // namespace

// exitCode starts at 1, so any failure before the body returns leaves 1. The Session lives on this
// stack, which is why current is cleared on every exit once the dispatcher has been joined.
ServiceError RunAsService(const std::string& name, const ServiceBody& body, int& exitCode) {
  exitCode = 1;
  Session session(name);
  Session* none = nullptr;
  // A second concurrent call fails with ERROR_SERVICE_ALREADY_RUNNING without touching the running
  // session.
  if (!current.compare_exchange_strong(none, &session)) {
    return errorOf(ERROR_SERVICE_ALREADY_RUNNING);
  }
  // A mutable copy, because SERVICE_TABLE_ENTRYW takes a non-const name pointer.
  std::wstring serviceName = session.name();
  Event dispatcherEnded;
  DWORD dispatcherError = 0;
  // StartServiceCtrlDispatcherW blocks until the service has reported stopped. It can only return
  // after BodyEnded lets Serve finish, so the join must come after that call.
  std::thread dispatcher([&] {
    SERVICE_TABLE_ENTRYW table[] = {{serviceName.data(), &ServiceMain}, {nullptr, nullptr}};
    if (!::StartServiceCtrlDispatcherW(table)) dispatcherError = ::GetLastError();
    dispatcherEnded.set();
  });
  // Either the service manager calls ServiceMain, or the dispatcher fails at once (a program
  // started from a desktop or a console).
  HANDLE waits[] = {session.registered().handle(), dispatcherEnded.handle()};
  ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
  // The body runs only when ServiceMain registered successfully. If the dispatcher ended without
  // calling ServiceMain, for example when the program was started from a console, no body runs and
  // the error comes from dispatcherError.
  ServiceError error;
  if (session.registered().isSet() && session.registerError() == 0) {
    try {
      exitCode = body(session);
    } catch (...) {
      session.BodyEnded(1);
      dispatcher.join();
      current = nullptr;
      throw;
    }
    session.BodyEnded(exitCode);
  } else if (session.registered().isSet()) {
    error = errorOf(session.registerError());
  }
  dispatcher.join();
  current = nullptr;
  // A registration error takes precedence over the dispatcher's error.
  if (!error && dispatcherError != 0) error = errorOf(dispatcherError);
  return error;
}

// May be called before or while the service runs. An empty handler silences session changes.
void SetSessionChangeHandler(SessionChangeHandler handler) {
  std::lock_guard lock(sessionHandlerMutex);
  sessionHandler = std::move(handler);
}

// Does nothing when not running as a service. Once stop is pending, setState ignores this.
void NotifyReady() {
  if (Session* s = current.load()) s->Report(SERVICE_RUNNING);
}

void NotifyStopping() {
  if (Session* s = current.load()) s->Report(SERVICE_STOP_PENDING);
}

// Trailing CR and LF are stripped and one CRLF is added. A stdout of known type, such as a
// console, file or pipe, receives the line. Without one, the text goes to the error log if silent,
// and otherwise to a message box.
void ShowProgramMessage(std::string_view text, bool silent) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out && out != INVALID_HANDLE_VALUE && ::GetFileType(out) != FILE_TYPE_UNKNOWN) {
    const std::string line = std::string(text) + "\r\n";
    DWORD written = 0;
    ::WriteFile(out, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    return;
  }
  if (silent) return LogError(text);
  // Titled with the program's name, as the framework's message boxes are.
  std::string title = OwnExecutablePath();
  // When no separator is found, npos + 1 wraps to 0 and the whole path is kept.
  title = title.substr(title.find_last_of("\\/") + 1);
  ::MessageBoxW(nullptr, win32::Widen(text).c_str(), win32::Widen(title).c_str(),
                MB_OK | MB_ICONINFORMATION);
}

// Creates the service, or updates it in place when it already exists. Description, recovery
// settings and the event source are applied in both cases.
ServiceError InstallService(const ServiceDefinition& d) {
  ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return lastError(nullptr);
  // Quoted always: a path with a blank, unquoted, would let the service manager start a
  // program named by the path's first word.
  const std::wstring binaryPath = L"\"" + win32::Widen(d.programPath) + L"\"";
  const std::wstring name = win32::Widen(d.name);
  const std::wstring displayName = win32::Widen(d.displayName);
  ScHandle service(
      ::CreateServiceW(manager.get(), name.c_str(), displayName.c_str(), SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, startTypeCode(d.startType), SERVICE_ERROR_NORMAL,
                       binaryPath.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  const bool created = static_cast<bool>(service);
  if (!created) {
    // Any failure other than ERROR_SERVICE_EXISTS ends the install.
    if (::GetLastError() != ERROR_SERVICE_EXISTS) return lastError(nullptr);
    // An update changes the registration in place. Deleting it instead would only mark it
    // while anyone (a services console, a monitoring tool) holds a handle to it, and
    // registering it again would then fail, leaving no service at all.
    service.reset(::OpenServiceW(manager.get(), name.c_str(), SERVICE_ALL_ACCESS));
    if (!service) return lastError(nullptr);
    // The empty group, the empty dependency list (L"\0") and LocalSystem with an empty password
    // reset these settings to what CreateServiceW gave with its null arguments.
    if (!::ChangeServiceConfigW(service.get(), SERVICE_WIN32_OWN_PROCESS,
                                startTypeCode(d.startType), SERVICE_ERROR_NORMAL,
                                binaryPath.c_str(), L"", nullptr, L"\0", L"LocalSystem", L"",
                                displayName.c_str())) {
      return lastError("update");
    }
  }
  ServiceError error = configure(service.get(), d);
  if (!error && !d.eventSource.empty()) error = registerEventSource(d.eventSource, d.programPath);
  // Rollback only for a service created by this call. An updated service keeps whatever settings
  // were applied before the failure.
  if (error && created) {
    ::DeleteService(service.get());
    if (!d.eventSource.empty()) removeEventSource(d.eventSource);
  }
  return error;
}

// Only DELETE access is requested. The event source is removed only after DeleteService succeeds.
ServiceError RemoveService(const std::string& name, const std::string& eventSource) {
  ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return lastError(nullptr);
  ScHandle service(::OpenServiceW(manager.get(), win32::Widen(name).c_str(), DELETE));
  if (!service) return lastError(nullptr);
  if (!::DeleteService(service.get())) return lastError(nullptr);
  if (!eventSource.empty()) removeEventSource(eventSource);
  return {};
}

// Opens with query rights only. It stops at the first failing step, so info may be partly filled
// on error.
ServiceError QueryService(const std::string& name, InstalledService& info) {
  ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return lastError(nullptr);
  ScHandle service(::OpenServiceW(manager.get(), win32::Widen(name).c_str(),
                                  SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS));
  if (!service) return lastError(nullptr);
  if (auto e = readConfig(service.get(), info)) return e;
  if (auto e = readConfig2(service.get(), info)) return e;
  return readStatus(service.get(), info);
}

// Only checks that the key opens for reading; its values are not examined.
bool EventSourceRegistered(const std::string& eventSource) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, eventSourceKey(eventSource).c_str(), 0, KEY_READ, &key) !=
      ERROR_SUCCESS) {
    return false;
  }
  ::RegCloseKey(key);
  return true;
}

}  // namespace tarnwick::platform
