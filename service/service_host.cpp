/*
 * Runs the service program: Main reads the switches and sends install, uninstall, CLOSECLIENTS or
 * LOCKDOWN to the system's own handler, and shows whatever message that handler wrote. With none
 * of those switches, it prepares the process and runs as a service. RunService opens the system
 * log under the program's own name and hands serve to the service manager. serve builds the event
 * loop, the stop watch and the control module, and forwards session changes onto the loop. It runs
 * until a stop request, then unhooks the session handler before it destroys the control.
 */
#include "service/service_host.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "platform/event_loop.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "platform/system_log.h"
#include "service/service_control.h"

// What the host does on every system; service_host_linux.cpp and service_host_win32.cpp hold
// what differs (registration, the control module's settings).

namespace tarnwick::service {

namespace {

// Each char goes through unsigned char so that tolower never gets a negative value for bytes above
// 127.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The control module on the main loop until a stop request; the service's body.
int serve(platform::ServiceStop& stop) {
  platform::EventLoop loop;
  // Errors that escape a handler are logged, and the service goes on.
  loop.setErrorHandler([](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      platform::LogError(e.what());
    } catch (...) {
      platform::LogError("unknown error in the main loop");
    }
  });
  // An empty reason from take means no stop request is pending, so the loop keeps running.
  loop.watch(stop.handle(), platform::kReadable, [&](platform::Readiness) {
    if (const std::string why = stop.take(); !why.empty()) {
      platform::LogNotice("stopping on " + why);
      platform::NotifyStopping();
      loop.quit(0);
    }
  });
  std::unique_ptr<ServiceControl> control;
  try {
    // If construction throws, serve returns 1 before NotifyReady, so the service is never reported
    // ready.
    control = std::make_unique<ServiceControl>(loop, ServiceHost::ControlSettings());
  } catch (const std::exception& e) {
    platform::LogError(std::string("cannot serve: ") + e.what());
    return 1;
  }
  platform::LogNotice("serving " + ServiceHost::PipeAddress(control->PipeServer1.PipeName()));
  // Heard on the service manager's thread, handled on the loop's while the control lives.
  platform::Lifetime sessions;
  platform::SetSessionChangeHandler(
      [&loop, &control, token = sessions.token()](const platform::SessionChange& change) {
        loop.post(token, [&control, change] { control->SessionChanged(change); });
      });
  platform::NotifyReady();
  loop.run();
  // The handler is cleared and the token revoked before control.reset(), so a later session change
  // cannot reach a destroyed control.
  platform::SetSessionChangeHandler({});
  sessions.revoke();
  // Ends the OpenVPN runs first, then the pipe server.
  control.reset();
  platform::LogNotice("stopped");
  return 0;
}

}  // namespace

std::string ServiceHost::Environment(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : fallback;
}

ServiceHost::Switches ServiceHost::ParseSwitches(const std::vector<std::string>& args) {
  Switches s;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Arguments such as "-" or "folder" are ignored here, though CLOSECLIENTS may take one as its
    // folder.
    if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-')) continue;
    // "--lockdown" becomes "-lockdown", which is why that name is also accepted below.
    const std::string name = lower(arg.substr(1));
    if (name == "closeclients") {
      s.closeClients = true;
      // The next argument is always taken as the folder and skipped, even when it starts with '/'.
      // With no next argument, the folder stays empty.
      if (i + 1 < args.size()) s.folder = args[++i];
      continue;
    }
    if (name == "install")
      s.install = true;
    else if (name == "uninstall")
      s.uninstall = true;
    else if (name == "silent")
      s.silent = true;
    else if (name == "lockdown" || name == "-lockdown")
      s.lockdown = true;
  }
  return s;
}

std::string ServiceHost::FailureMessage(const char* verb, const std::string& error) {
  return std::string("Service \"") + kDisplayName + "\" failed to " + verb + " with error: \"" +
         error + "\"";
}

std::string ServiceHost::EventSource() {
  std::string name = platform::OwnExecutablePath();
  // With no separator, npos + 1 is 0 and the whole path is kept. For example,
  // "C:\x\tarnwicksvc.exe" gives "tarnwicksvc.exe", then "tarnwicksvc".
  name = name.substr(name.find_last_of("/\\") + 1);
  // The check dot > 0 keeps a name such as ".svc" whole rather than emptying it.
  if (const auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

int ServiceHost::RunService() {
  // Only the exact value "1" mirrors the log to standard error.
  platform::OpenSystemLog(EventSource(), Environment("TARNWICK_LOG_STDERR", "") == "1");
  int code = 1;
  if (const auto error = platform::RunAsService(kServiceName, serve, code)) {
    // Started by hand rather than by the service manager, for one.
    platform::LogError(error.text);
    return 1;
  }
  return code;
}

int ServiceHost::Main(int argc, char** argv) {
  // argv + 1 skips the program's own name.
  const Switches s = ParseSwitches(std::vector<std::string>(argv + 1, argv + argc));
  // Install and uninstall win over the other switches. If both are given, install runs.
  if (s.install || s.uninstall) {
    std::ostringstream message;
    const int code = s.install ? Install(s.silent, message) : Uninstall(s.silent, message);
    // A silent success leaves the message empty, so nothing is shown.
    if (!message.str().empty()) platform::ShowProgramMessage(message.str(), s.silent);
    return code;
  }
  if (s.closeClients) {
    std::ostringstream message;
    const int code = CloseClients(s.folder, message);
    if (!message.str().empty()) platform::ShowProgramMessage(message.str(), s.silent);
    return code;
  }
  if (s.lockdown) {
    std::ostringstream message;
    const int code = Lockdown(message);
    if (!message.str().empty()) platform::ShowProgramMessage(message.str(), s.silent);
    return code;
  }
  PrepareService();
  return RunService();
}

}  // namespace tarnwick::service
