#include "service/service_host.h"

#include <chrono>
#include <ostream>

#include "platform/checked_files.h"
#include "platform/process.h"
#include "platform/service_manager.h"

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

}  // namespace

int ServiceHost::Install(bool silent, std::ostream& out) {
  if (const auto error = platform::InstallService(definition())) {
    out << FailureMessage("install", error.text) << std::endl;
    return exitCodeOf(error);
  }
  if (!silent) out << "Service installed successfully" << std::endl;
  return 0;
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
