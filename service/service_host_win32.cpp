#include "service/service_host.h"

#include <chrono>
#include <cstdint>
#include <ostream>

#include "platform/checked_files.h"
#include "platform/instance_mutex.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "service/service_settings.h"

// The host's Windows part: registration with the service control manager, and the control
// module's settings.

namespace tarnwick::service {

namespace {

using namespace std::chrono_literals;

platform::ServiceDefinition definition() {
  platform::ServiceDefinition d;
  d.name = ServiceHost::kServiceName;
  d.displayName = ServiceHost::kDisplayName;
  d.description = ServiceHost::kDescription;
  d.programPath = platform::OwnExecutablePath();
  d.startType = platform::ServiceStartType::Automatic;
  // Restarted after a failure: soon at first, then less eagerly; the count starts again after
  // a day without one.
  using Kind = platform::RecoveryAction::Kind;
  d.recovery = {{Kind::Restart, 5s}, {Kind::Restart, 30s}, {Kind::Restart, 60s}};
  d.recoveryResetPeriod = 24h;
  d.recoveryOnErrorExit = true;
  d.eventSource = ServiceHost::EventSource();
  return d;
}

int exitCodeOf(const platform::ServiceError& error) {
  return error.code != 0 ? static_cast<int>(error.code) : 1;
}

// The data folder (%ProgramData%\Tarnwick and its profiles folder) is made by the installing
// administrator with the service's protected list, before the service is registered, so that
// no user can make it first; one made by another owner fails the install plainly.
constexpr int kAccessDenied = 5;  // ERROR_ACCESS_DENIED, the system's code as the exit code

std::string prepareDataFolder() {
  const std::string profiles = DefaultProfileDirectory();
  const auto parent = profiles.find_last_of("\\/");
  try {
    if (parent != std::string::npos && parent > 0) {
      platform::PrivateDirectory(profiles.substr(0, parent));
    }
    platform::PrivateDirectory{profiles};
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

}  // namespace

int ServiceHost::Install(bool silent, std::ostream& out) {
  if (const std::string refused = prepareDataFolder(); !refused.empty()) {
    out << FailureMessage("install", refused) << std::endl;
    return kAccessDenied;
  }
  if (const auto error = platform::InstallService(definition())) {
    out << FailureMessage("install", error.text) << std::endl;
    return exitCodeOf(error);
  }
  if (!silent) out << "Service installed successfully" << std::endl;
  return 0;
}

int ServiceHost::CloseClients(const std::string& folder, std::ostream& out) {
  using namespace std::chrono_literals;
  // The client's main window class and the close request that exits as its Exit command does.
  constexpr const char* kClientWindowClass = "TfrmMain";
  constexpr std::uintptr_t kClientExitWParam = 5473;
  if (folder.empty()) {
    out << "CLOSECLIENTS needs the install folder" << std::endl;
    return 87;  // ERROR_INVALID_PARAMETER
  }
  const std::string image = folder + "\\tarnwickvpn.exe";
  std::string left;
  for (const auto& program : platform::ProgramsRunning(image)) {
    const std::string which =
        "process " + std::to_string(program.pid) + " in session " + std::to_string(program.session);
    if (platform::AskWindowsToClose(program.pid, kClientWindowClass, kClientExitWParam) == 0) {
      left += "\n  " + which + ": its window is out of reach (another user's session)";
      continue;
    }
    // As long as a disconnect may take: OpenVPN's grace period and more.
    if (!platform::WaitForProcessEnd(program.pid, 60s)) {
      left += "\n  " + which + ": still running a minute after it was asked to exit";
    }
  }
  if (left.empty()) return 0;
  out << "Tarnwick VPN is still running from " << folder
      << ", so its files cannot be replaced:" << left
      << "\nExit it there (tray icon > Exit), then run the setup again." << std::endl;
  return 32;  // ERROR_SHARING_VIOLATION
}

// The lockdown's persistent filters are not built on Windows yet (see docs/protection.md).
int ServiceHost::Lockdown(std::ostream& out) {
  out << "the lockdown is not available on this system" << std::endl;
  return 1;
}

int ServiceHost::Uninstall(bool silent, std::ostream& out) {
  if (const auto error = platform::RemoveService(kServiceName, EventSource())) {
    out << FailureMessage("uninstall", error.text) << std::endl;
    return exitCodeOf(error);
  }
  if (!silent) out << "Service uninstalled successfully" << std::endl;
  return 0;
}

void ServiceHost::PrepareService() {}

std::string ServiceHost::PipeAddress(const std::string& name) {
  return "\\\\.\\pipe\\" + name;
}

ServiceControl::Settings ServiceHost::ControlSettings() {
  ServiceControl::Settings settings;
  settings.programDir = platform::OwnExecutableDirectory();
  settings.profileDir = DefaultProfileDirectory();
  // The copies' directory lies in one of our own (%ProgramData%\Tarnwick), made private first:
  // nobody else may place a link or a directory of the copies' name in it.
  const auto parent = settings.profileDir.find_last_of("\\/");
  if (parent != std::string::npos && parent > 0) {
    platform::PrivateDirectory(settings.profileDir.substr(0, parent));
  }
  return settings;
}

}  // namespace tarnwick::service
