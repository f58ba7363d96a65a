#include "service/service_host.h"

#include <chrono>
#include <ostream>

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

int ServiceHost::Uninstall(bool silent, std::ostream& out) {
  if (const auto error = platform::RemoveService(kServiceName, EventSource())) {
    out << FailureMessage("uninstall", error.text) << std::endl;
    return exitCodeOf(error);
  }
  if (!silent) out << "Service uninstalled successfully" << std::endl;
  return 0;
}

void ServiceHost::PrepareService() {}

ServiceControl::Settings ServiceHost::ControlSettings() {
  ServiceControl::Settings settings;
  settings.programDir = platform::OwnExecutableDirectory();
  settings.profileDir = DefaultProfileDirectory();
  return settings;
}

}  // namespace tarnwick::service
