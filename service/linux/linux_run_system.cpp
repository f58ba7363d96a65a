#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/identity.h"
#include "platform/process_list.h"
#include "platform/system_log.h"
#include "platform/user_access.h"
#include "protocol/ovpn_protocol.h"
#include "service/linux/marked_lookup.h"
#include "service/linux/protection.h"
#include "service/linux/reconnect_watcher.h"
#include "service/linux/remote_pin.h"
#include "service/linux/up_listener.h"
#include "service/phase_marks.h"
#include "service/run_system.h"

namespace tarnwick::service {

namespace {

// The plugin OpenVPN loads to report the tunnel up; it lies beside the service.
constexpr const char* kUpPlugin = "tarnwick-up.so";

// One word of the plugin's arguments, which OpenVPN splits like a profile line.
std::string quotedWord(const std::string& word) {
  std::string quoted = "\"";
  for (const char c : word) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// Root's OpenVPN loads it: only root may change it, or (a build tree) the owner of the directory
// it lies in, who could replace it there anyway; never a group or everybody.
bool isTrustedFile(const std::string& path, const std::string& directory) {
  struct stat info {};
  struct stat dir {};
  if (::stat(path.c_str(), &info) != 0 || ::stat(directory.c_str(), &dir) != 0) return false;
  return S_ISREG(info.st_mode) && (info.st_uid == 0 || info.st_uid == dir.st_uid) &&
         (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

class LinuxRunSystem final : public RunSystem {
 public:
  LinuxRunSystem(platform::MainLoop& loop, const ServiceSettings& settings, Hooks hooks)
      : loop_(loop), settings_(settings), hooks_(std::move(hooks)) {}

  void EndLeftoverRuns() override;
  void Start() override;
  std::string Refusal(const Requester& who, std::string& logReason) const override;
  bool HeldByAnotherUser(const Requester& who) const override {
    return protection_->OwnedByOther(who.uid);
  }
  void RunAdded(std::uint64_t run) override { reconnect_->AddRun(run); }
  void NoteOutput(std::uint64_t run, const std::string& line) override {
    reconnect_->NoteOutput(run, line);
  }
  Launcher::Preparation Prepare(std::uint64_t run, const Requester& who,
                                std::string& copy) override;
  void RunEnded(std::uint64_t run, RunEnd end) override;
  void UserDisconnected(const Requester& who) override { protection_->UserDisconnected(who.uid); }
  protocol::SettingsInForce Settings(const std::optional<protocol::SettingChange>& change,
                                     std::string& error) override;

 private:
  std::string TunnelUp(std::uint64_t runId, const std::map<std::string, std::string>& environment);

  platform::MainLoop& loop_;
  const ServiceSettings settings_;
  const Hooks hooks_;
  std::unique_ptr<linux_system::Protection> protection_;
  // As kept in settings_.guardSettings. Main thread.
  linux_system::GuardSettings guard_;
  // Has the runs' OpenVPN reconnect at once after a resume or a route change.
  std::unique_ptr<linux_system::ReconnectWatcher> reconnect_;
  // Each run's listener for its up plugin, made on the run's launcher thread.
  std::mutex upMutex_;
  std::map<std::uint64_t, std::unique_ptr<linux_system::UpListener>> up_;
};

// An OpenVPN run of an earlier instance of this service that ended without stopping it (killed,
// crashed) still holds the management port; its command line names a copy in our profile
// directory. Ended before serving, so that the next connect does not run into it.
void LinuxRunSystem::EndLeftoverRuns() {
  const std::string copies = settings_.profileDir + "/";
  // Checked again, through the process itself, right before each signal: a pid number alone
  // may have been given to another process by then.
  const auto isLeftover = [&](const std::vector<std::string>& args) {
    const auto config = std::find(args.begin(), args.end(), "--config");
    return config != args.end() && std::next(config) != args.end() &&
           std::next(config)->rfind(copies, 0) == 0;
  };
  std::vector<int> leftovers;
  for (const auto& process : platform::ListProcesses()) {
    if (process.exeName != protocol::kOpenVpnExe) continue;
    if (platform::SignalIfStill(process.pid, SIGTERM, isLeftover)) {
      platform::LogNotice("ending OpenVPN left by an earlier run, pid " +
                          std::to_string(process.pid));
      leftovers.push_back(process.pid);
    }
  }
  const auto stillRunning = [&] {
    const auto now = platform::ListProcesses();
    return std::any_of(leftovers.begin(), leftovers.end(), [&](int pid) {
      return std::any_of(now.begin(), now.end(), [&](const auto& p) { return p.pid == pid; });
    });
  };
  const auto deadline = std::chrono::steady_clock::now() + settings_.grace;
  while (stillRunning() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (stillRunning()) {
    for (int pid : leftovers) platform::SignalIfStill(pid, SIGKILL, isLeftover);
  }
}

void LinuxRunSystem::Start() {
  linux_system::ReconnectWatcher::Settings watch;
  watch.busAddress = settings_.sleepBus;
  reconnect_ = std::make_unique<linux_system::ReconnectWatcher>(
      loop_, watch, [this](auto id, const auto& reason) { hooks_.restart(id, reason); });
  linux_system::ProtectionSettings protection;
  protection.leakGuard = settings_.leakGuard;
  protection.stateFile = settings_.protectionState.empty()
                             ? protocol::PipeDirectory() + "/protection.state"
                             : settings_.protectionState;
  guard_ = linux_system::ReadGuardSettings(settings_.guardSettings);
  protection.guard = guard_;
  if (guard_.lockdown) {
    platform::LogNotice("the lockdown is on: nothing leaves outside a tunnel");
  }
  protection_ = std::make_unique<linux_system::Protection>(
      loop_, protection, [this](std::uint64_t run) { hooks_.end(run); });
  if (!settings_.leakGuard) {
    platform::LogNotice("the leak guard is off (TARNWICK_LEAK_GUARD=off)");
  }
}

std::string LinuxRunSystem::Refusal(const Requester& who, std::string& logReason) const {
  if (who.privileged) return {};
  if (const auto group = platform::GroupId(settings_.allowedGroup)) {
    if (who.gid == *group ||
        std::find(who.groups.begin(), who.groups.end(), *group) != who.groups.end()) {
      return {};
    }
  }
  if (platform::InActiveLocalSession(who.pid, who.uid)) return {};
  logReason = "the user is not root, has no active local session and is not in the group " +
              settings_.allowedGroup;
  return "tarnwicksvc: this user is not allowed to use the Tarnwick service; ask an "
         "administrator to add you to the group " +
         settings_.allowedGroup + "\r";
}

// Kept first, so that what is in force is what the next start of the service (or the boot)
// puts in place.
protocol::SettingsInForce LinuxRunSystem::Settings(
    const std::optional<protocol::SettingChange>& change, std::string& error) {
  if (change) {
    linux_system::GuardSettings next = guard_;
    (change->name == protocol::SettingName::Lockdown ? next.lockdown : next.allowLocalNetwork) =
        change->on;
    error = linux_system::WriteGuardSettings(settings_.guardSettings, next);
    if (error.empty()) {
      guard_ = next;
      error = protection_->SetGuardSettings(guard_);
    }
  }
  return {guard_.lockdown, guard_.allowLocalNetwork};
}

// Launcher thread. The servers are looked up with marked packets, which a kill switch held
// for this user lets through to the system's name servers, then pinned; the guard is moved to
// them in one step while OpenVPN starts held (protect), before anything of the run reaches the
// client that could release the hold. OpenVPN reports the tunnel through the up plugin.
Launcher::Preparation LinuxRunSystem::Prepare(std::uint64_t run, const Requester& who,
                                              std::string& copy) {
  Launcher::Preparation prepared;
  const std::string plugin = settings_.programDir + "/" + kUpPlugin;
  if (!isTrustedFile(plugin, settings_.programDir)) {
    prepared.failure = "the leak protection could not be installed: " + plugin +
                       " is missing or others could change it";
    return prepared;
  }
  const auto lookup = [](const std::string& host, linux_system::AddressFamily family) {
    return linux_system::MarkedLookup(host, family, linux_system::kOpenVpnMark);
  };
  PhaseMarks lookedUp;
  auto pinned = linux_system::PinRemotes(copy, lookup);
  lookedUp.Mark("servers looked up");
  if (!pinned.ok) {
    prepared.failure = "the VPN server could not be reached: " + pinned.error;
    return prepared;
  }
  std::string upPath;
  try {
    const std::string managementDir = protocol::ManagementDirectory();
    platform::EnsureRootDirectory(managementDir, 0711);
    auto up = std::make_unique<linux_system::UpListener>(
        managementDir + "/" + platform::RandomHex(16) + ".up",
        [this, run](const auto& environment) { return TunnelUp(run, environment); });
    upPath = up->path();
    std::lock_guard lock(upMutex_);
    up_[run] = std::move(up);
  } catch (const std::exception& e) {
    prepared.failure = std::string("the leak protection could not be installed: ") + e.what();
    return prepared;
  }
  const linux_system::TunnelWanter wanter{who.uid, static_cast<pid_t>(who.pid)};
  prepared.protect = [this, run, wanter, servers = std::move(pinned.servers), lookedUp] {
    PhaseMarks installing;
    if (auto error = protection_->Begin(run, wanter, servers); !error.empty()) return error;
    installing.Mark("leak protection in place");
    platform::LogNotice("run " + std::to_string(run) + " prepared: " + lookedUp.Text() + ", " +
                        installing.Text() + " while OpenVPN started");
    return std::string();
  };
  copy = std::move(pinned.copy);
  // The plugin runs no program, so OpenVPN may run none but its own built-in ones.
  prepared.arguments = {"--script-security",
                        "1",
                        "--plugin",
                        plugin,
                        quotedWord(upPath),
                        "--up-restart",
                        "--mark",
                        std::to_string(linux_system::kOpenVpnMark)};
  return prepared;
}

// The up listener's thread, while OpenVPN waits for the plugin's answer.
std::string LinuxRunSystem::TunnelUp(std::uint64_t runId,
                                     const std::map<std::string, std::string>& environment) {
  std::string summary;
  PhaseMarks handled;
  const std::string error = protection_->TunnelUp(runId, environment, summary);
  handled.Mark("tunnel up handled in");
  hooks_.sendLine(runId, "tarnwicksvc: " + (error.empty() ? summary : error) + "\r");
  if (!error.empty()) {
    platform::LogError("run " + std::to_string(runId) + ": " + error);
  } else {
    platform::LogNotice("run " + std::to_string(runId) + ": " + summary + "; " + handled.Text());
  }
  return error;
}

void LinuxRunSystem::RunEnded(std::uint64_t run, RunEnd end) {
  reconnect_->RemoveRun(run);
  const auto how = end == RunEnd::Disconnect  ? linux_system::RunEnd::Disconnect
                   : end == RunEnd::Switching ? linux_system::RunEnd::Switching
                                              : linux_system::RunEnd::Unasked;
  protection_->RunEnded(run, how);
  std::unique_ptr<linux_system::UpListener> up;
  {
    std::lock_guard lock(upMutex_);
    if (const auto it = up_.find(run); it != up_.end()) {
      up = std::move(it->second);
      up_.erase(it);
    }
  }
  // Destroyed outside the lock: it joins the listener's thread.
}

}  // namespace

std::string SystemProfileDirectory() {
  return protocol::PipeDirectory() + "/profiles";
}

std::unique_ptr<RunSystem> MakeRunSystem(platform::MainLoop& loop, const ServiceSettings& settings,
                                         RunSystem::Hooks hooks) {
  return std::make_unique<LinuxRunSystem>(loop, settings, std::move(hooks));
}

}  // namespace tarnwick::service
