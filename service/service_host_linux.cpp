#include "service/service_host.h"

#include <ostream>
#include <string_view>

#include "platform/checked_files.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "protocol/ovpn_protocol.h"
#include "service/linux/leak_guard.h"
#include "service/linux/lockdown.h"
#include "service/linux/memory_arenas.h"
#include "service/unit_template.h"

// The host's Linux part: the systemd unit, and the control module's settings.

namespace tarnwick::service {

namespace {

std::string environment(const char* name, const std::string& fallback) {
  return ServiceHost::Environment(name, fallback);
}

constexpr const char* kDefaultUnitDir = "/etc/systemd/system";

std::string unitPath() {
  return ServiceHost::UnitDirectory() + "/" + ServiceHost::kServiceName + ".service";
}

constexpr const char* kLockdownUnit = "tarnwick-lockdown.service";

std::string lockdownUnitPath() {
  return ServiceHost::UnitDirectory() + "/" + kLockdownUnit;
}

// One argument of ExecStart, quoted so that blanks, quotes, '\', '%' and '$' stay literal.
std::string execArgument(const std::string& path) {
  std::string quoted = "\"";
  for (const char c : path) {
    if (c == '"' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    if (c == '$') quoted += '$';
    quoted += c;
  }
  return quoted + "\"";
}

// The template's ExecStart placeholder replaced by this program's path.
std::string withExecStart(std::string text, const std::string& exePath) {
  constexpr std::string_view kExecStart = "@TARNWICK_EXEC_START@";
  const auto at = text.find(kExecStart);
  if (at != std::string::npos) text.replace(at, kExecStart.size(), execArgument(exePath));
  return text;
}

std::string failure(const char* verb, const std::string& error) {
  return ServiceHost::FailureMessage(verb, error);
}

// The systemctl to run; TARNWICK_SYSTEMCTL lets tests watch what would be run.
std::string systemctl() {
  return environment("TARNWICK_SYSTEMCTL", "");
}

}  // namespace

std::string ServiceHost::UnitDirectory() {
  return environment("TARNWICK_UNIT_DIR", kDefaultUnitDir);
}

// The packaged unit's text (its sandbox included) with this program's path in ExecStart.
std::string ServiceHost::UnitText(const std::string& exePath) {
  return withExecStart(kUnitTemplate, exePath);
}

std::string ServiceHost::LockdownUnitText(const std::string& exePath) {
  return withExecStart(kLockdownUnitTemplate, exePath);
}

int ServiceHost::Install(bool silent, std::ostream& out) {
  const std::string path = unitPath();
  if (platform::PathExists(path)) {
    out << failure("install", "the unit file " + path + " already exists") << std::endl;
    return 1;
  }
  // Members of this group may use the service on machines without a login manager.
  if (const auto error =
          platform::EnsureSystemGroup(kAllowedGroup, environment("TARNWICK_GROUPADD", ""));
      !error.empty()) {
    out << failure("install",
                   "cannot create the group " + std::string(kAllowedGroup) + ": " + error)
        << std::endl;
    return 1;
  }
  if (const auto error =
          platform::WriteNewFile(path, UnitText(platform::OwnExecutablePath()), 0644);
      !error.empty()) {
    out << failure("install", error) << std::endl;
    return 1;
  }
  // Left by an earlier install whose service unit was removed by hand: replaced.
  platform::RemoveFile(lockdownUnitPath());
  if (const auto error = platform::WriteNewFile(
          lockdownUnitPath(), LockdownUnitText(platform::OwnExecutablePath()), 0644);
      !error.empty()) {
    platform::RemoveFile(path);
    out << failure("install", error) << std::endl;
    return 1;
  }
  if (!platform::ServiceManagerRunning()) {
    if (!silent) {
      out << "systemd is not running: " << kServiceName
          << ".service was written, enabling it was skipped" << std::endl;
    }
  } else {
    std::string error = platform::RunSystemctl({"daemon-reload"}, systemctl());
    if (error.empty()) error = platform::RunSystemctl({"enable", path}, systemctl());
    if (error.empty()) error = platform::RunSystemctl({"enable", lockdownUnitPath()}, systemctl());
    if (!error.empty()) {
      platform::RemoveFile(path);
      platform::RemoveFile(lockdownUnitPath());
      out << failure("install", error) << std::endl;
      return 1;
    }
  }
  if (!silent) out << "Service installed successfully" << std::endl;
  return 0;
}

int ServiceHost::Uninstall(bool silent, std::ostream& out) {
  const std::string path = unitPath();
  if (!platform::PathExists(path)) {
    out << failure("uninstall", "the unit file " + path + " does not exist") << std::endl;
    return 1;
  }
  if (platform::ServiceManagerRunning()) {
    if (const auto error = platform::RunSystemctl(
            {"disable", std::string(kServiceName) + ".service", kLockdownUnit}, systemctl());
        !error.empty()) {
      out << failure("uninstall", error) << std::endl;
      return 1;
    }
  }
  if (const auto error = platform::RemoveFile(path); !error.empty()) {
    out << failure("uninstall", error) << std::endl;
    return 1;
  }
  if (platform::PathExists(lockdownUnitPath())) platform::RemoveFile(lockdownUnitPath());
  // Nothing would ever lift a lockdown whose program is gone: it ends with the program.
  const std::string guardSettings = ControlSettings().guardSettings;
  if (auto kept = linux_system::ReadGuardSettings(guardSettings); kept.lockdown) {
    kept.lockdown = false;
    std::string error = linux_system::WriteGuardSettings(guardSettings, kept);
    if (error.empty()) error = linux_system::RemoveLeakGuard();
    if (!error.empty()) {
      out << failure("uninstall", "the lockdown could not be ended: " + error) << std::endl;
      return 1;
    }
  }
  if (platform::ServiceManagerRunning()) platform::RunSystemctl({"daemon-reload"}, systemctl());
  if (!silent) out << "Service uninstalled successfully" << std::endl;
  return 0;
}

// The Debian package's scripts stop the client's users' sessions themselves; nothing asks here.
int ServiceHost::CloseClients(const std::string&, std::ostream& out) {
  out << "closing clients is not available on this system" << std::endl;
  return 1;
}

int ServiceHost::Lockdown(std::ostream& out) {
  const std::string path = ControlSettings().guardSettings;
  const auto guard = linux_system::ReadGuardSettings(path);
  if (!guard.lockdown) {
    out << "the lockdown is off (" << path << ")" << std::endl;
    return 0;
  }
  // A table already there is the service's (a user's kill switch or the base table itself).
  if (linux_system::RunNftScript(std::string("list table ") + linux_system::kLeakGuardTable)
          .empty()) {
    out << "the lockdown is on; the leak protection is already in place" << std::endl;
    return 0;
  }
  if (const auto error = linux_system::InstallLeakGuard(linux_system::BaseGuardRun(guard));
      !error.empty()) {
    out << "the lockdown could not be put in place: " << error << std::endl;
    return 1;
  }
  out << "the lockdown is on: nothing leaves outside a tunnel" << std::endl;
  return 0;
}

void ServiceHost::PrepareService() {
  linux_system::BoundMemoryArenas();
}

std::string ServiceHost::PipeAddress(const std::string& name) {
  return protocol::PipePath(name);
}

ServiceControl::Settings ServiceHost::ControlSettings() {
  ServiceControl::Settings settings;
  settings.programDir = platform::OwnExecutableDirectory();
  settings.profileDir = DefaultProfileDirectory();
  if (const std::string grace = environment("TARNWICK_STOP_GRACE_MS", ""); !grace.empty()) {
    settings.grace = std::chrono::milliseconds(std::stol(grace));
  }
  // For tests: a throwaway group, and a short wait for connections that never ask anything.
  settings.leakGuard = environment("TARNWICK_LEAK_GUARD", "on") != "off";
  settings.allowedGroup = environment("TARNWICK_ALLOWED_GROUP", kAllowedGroup);
  settings.sleepBus = environment("TARNWICK_SLEEP_BUS", "");
  if (const std::string idle = environment("TARNWICK_IDLE_LIMIT_MS", ""); !idle.empty()) {
    settings.idleLimit = std::chrono::milliseconds(std::stol(idle));
  }
  // systemd names the unit's StateDirectory here (the first of a list): unlike the runtime
  // directory it outlives a stop, a crash and a restart, and so does a kill switch kept there.
  if (const std::string state = environment("STATE_DIRECTORY", ""); !state.empty()) {
    settings.protectionState = state.substr(0, state.find(':')) + "/protection.state";
    settings.guardSettings = state.substr(0, state.find(':')) + "/settings";
  }
  return settings;
}

}  // namespace tarnwick::service
