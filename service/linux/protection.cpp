#include "service/linux/protection.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/system_log.h"
#include "service/linux/pushed_dns.h"
#include "service/linux/resolv_conf.h"
#include "service/linux/resolved_dns.h"

extern char** environ;

namespace tarnwick::service::linux_system {
namespace {

// How often the client watcher looks at its stop token.
constexpr int kWatchPollMs = 200;

// The kernel's start time of a process (field 22 of /proc/PID/stat): with the pid it names
// one process, never a later one that got the same number.
std::string StartTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto paren = text.rfind(')');
  if (paren == std::string::npos) return {};
  std::istringstream fields(text.substr(paren + 1));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) return field;
  }
  return {};
}

// Runs a program with text on its standard input; its exit code, or -1.
int RunWithInput(const std::vector<std::string>& argv, const std::string& input) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[0]);
  if (spawned == 0) (void)!write(fds[1], input.data(), input.size());
  close(fds[1]);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Joined(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

}  // namespace

Protection::Protection(platform::MainLoop& loop, ProtectionSettings settings)
    : loop_(loop), settings_(std::move(settings)) {
  Recover();
}

Protection::~Protection() {
  lifetime_.revoke();
  // The guard and the state stay: the next start of the service decides, and until then
  // nothing leaves outside the tunnel the user still wants.
  watcher_ = std::jthread();
}

bool Protection::GuardInstalled() const {
  std::lock_guard lock(mutex_);
  return guardInstalled_;
}

// What a service that ended without cleaning up left behind: DNS always goes back (the tunnel
// it named is gone); the guard stays only while the client that wanted the tunnel still runs.
void Protection::Recover() {
  std::ifstream in(settings_.stateFile);
  std::string word;
  TunnelWanter who;
  std::string started;
  std::string resolvconfDevice;
  while (in >> word) {
    if (word == "wanted") in >> who.uid >> who.pid >> started;
    if (word == "resolvconf") in >> resolvconfDevice;
  }
  if (!resolvconfDevice.empty()) {
    RunWithInput({settings_.resolvconfProgram, "-d", resolvconfDevice + ".tarnwick", "-f"}, "");
  }
  if (auto error = ResolvConf(settings_.resolvConf, settings_.resolvConfBackup).Restore();
      !error.empty()) {
    platform::LogError("restoring " + settings_.resolvConf + " failed: " + error);
  }
  if (who.pid > 0 && !started.empty() && StartTime(who.pid) == started) {
    platform::LogNotice("keeping the leak protection: the client (pid " + std::to_string(who.pid) +
                        ") still wants its tunnel");
    Current kept;
    kept.who = who;
    kept.up = true;
    current_ = kept;
    guardInstalled_ = settings_.leakGuard;
    WriteState();
    WatchClient(who.pid);
    return;
  }
  if (settings_.leakGuard) {
    if (auto error = RemoveLeakGuard(); !error.empty()) {
      platform::LogError("removing the leak protection failed: " + error);
    }
  }
  ::unlink(settings_.stateFile.c_str());
}

std::string Protection::Begin(std::uint64_t run, TunnelWanter who,
                              const std::vector<ServerEndpoint>& servers) {
  std::lock_guard lock(mutex_);
  if (current_) RevertDns(*current_);
  watcher_ = std::jthread();
  Current next;
  next.run = run;
  next.who = who;
  next.guard.endpoints = servers;
  next.guard.openvpn_mark = kOpenVpnMark;
  current_ = next;
  if (settings_.leakGuard) {
    if (auto error = InstallLeakGuard(next.guard); !error.empty()) {
      Lift();
      return "the leak protection could not be installed: " + error;
    }
    guardInstalled_ = true;
  }
  WriteState();
  return {};
}

std::string Protection::TunnelUp(std::uint64_t run,
                                 const std::map<std::string, std::string>& environment,
                                 std::string& summary) {
  std::lock_guard lock(mutex_);
  if (!current_ || current_->run != run) return "the run is no longer the one protected";
  Current& current = *current_;
  const auto dev = environment.find("dev");
  if (dev == environment.end()) return "OpenVPN named no tunnel device";
  current.device = dev->second;
  current.deviceIndex = static_cast<int>(if_nametoindex(current.device.c_str()));
  const PushedDns dns = ParsePushedDns(environment);
  current.guard.tunnel_device = current.device;
  current.guard.dns_servers = dns.servers;
  current.guard.tunnel_carries_ipv6 = environment.contains("ifconfig_ipv6_local");
  if (settings_.leakGuard) {
    if (auto error = InstallLeakGuard(current.guard); !error.empty()) {
      return "the leak protection could not be installed: " + error;
    }
  }
  std::string dnsSummary;
  if (auto error = ApplyDns(current, environment, dnsSummary); !error.empty()) {
    return "the VPN's DNS servers could not be applied: " + error;
  }
  current.up = true;
  WriteState();
  summary = std::string(settings_.leakGuard ? "leak protection on" : "leak protection off") +
            " (tunnel " + current.device + "); " + dnsSummary;
  return {};
}

std::string Protection::ApplyDns(Current& current,
                                 const std::map<std::string, std::string>& environment,
                                 std::string& summary) {
  const PushedDns dns = ParsePushedDns(environment);
  if (dns.empty()) {
    summary = "the VPN server pushed no DNS servers; the system's resolver is unchanged";
    return {};
  }
  const std::string servers = Joined(dns.servers);
  if (ResolvedManagesResolvConf(settings_.resolvConf)) {
    if (current.deviceIndex == 0) return "the tunnel device " + current.device + " is gone";
    std::string error;
    auto resolved = ResolvedDns::OnSystemBus(error);
    if (!resolved) return error;
    if (error = resolved->Apply(current.deviceIndex, dns); !error.empty()) return error;
    current.dns = DnsWay::Resolved;
    summary = "DNS through the tunnel: " + servers + " (systemd-resolved)";
    return {};
  }
  if (::access(settings_.resolvconfProgram.c_str(), X_OK) == 0) {
    const int code = RunWithInput({settings_.resolvconfProgram, "-a", current.device + ".tarnwick"},
                                  ResolvConfText(dns));
    if (code != 0) return "resolvconf failed (exit code " + std::to_string(code) + ")";
    current.dns = DnsWay::Resolvconf;
    summary = "DNS through the tunnel: " + servers + " (resolvconf)";
    return {};
  }
  ResolvConf file(settings_.resolvConf, settings_.resolvConfBackup);
  if (auto error = file.Apply(dns); !error.empty()) return error;
  current.dns = DnsWay::File;
  summary = "DNS through the tunnel: " + servers + " (" + settings_.resolvConf + ")";
  return {};
}

void Protection::RevertDns(Current& current) {
  std::string error;
  switch (current.dns) {
    case DnsWay::None:
      return;
    case DnsWay::Resolved:
      // A tunnel device that has gone took its link settings with it.
      if (if_nametoindex(current.device.c_str()) == static_cast<unsigned>(current.deviceIndex)) {
        if (auto resolved = ResolvedDns::OnSystemBus(error))
          error = resolved->Revert(current.deviceIndex);
      }
      break;
    case DnsWay::Resolvconf:
      if (RunWithInput({settings_.resolvconfProgram, "-d", current.device + ".tarnwick", "-f"},
                       "") != 0) {
        error = "resolvconf -d failed";
      }
      break;
    case DnsWay::File:
      error = ResolvConf(settings_.resolvConf, settings_.resolvConfBackup).Restore();
      break;
  }
  if (!error.empty()) platform::LogError("reverting the VPN's DNS settings failed: " + error);
  current.dns = DnsWay::None;
  WriteState();
}

void Protection::RunEnded(std::uint64_t run, bool userAsked) {
  std::lock_guard lock(mutex_);
  if (!current_ || current_->run != run) return;
  RevertDns(*current_);
  if (userAsked || !current_->up) {
    Lift();
    return;
  }
  // OpenVPN went without being asked: the kill switch holds, now without the tunnel device,
  // whose name another program could take.
  current_->guard.tunnel_device.clear();
  current_->guard.dns_servers.clear();
  if (settings_.leakGuard) {
    if (auto error = InstallLeakGuard(current_->guard); !error.empty()) {
      platform::LogError("narrowing the leak protection failed: " + error);
    }
  }
  platform::LogNotice("OpenVPN ended unasked; nothing leaves outside the tunnel until uid " +
                      std::to_string(current_->who.uid) + " disconnects or connects again");
  current_->run = 0;
  WatchClient(current_->who.pid);
}

void Protection::UserDisconnected(uid_t uid) {
  std::lock_guard lock(mutex_);
  // Only a kill switch left by a run that has ended; a running one ends with its run.
  if (!current_ || current_->run != 0 || (uid != 0 && uid != current_->who.uid)) return;
  RevertDns(*current_);
  Lift();
}

// Mutex held.
void Protection::Lift() {
  if (guardInstalled_) {
    if (auto error = RemoveLeakGuard(); !error.empty()) {
      platform::LogError("removing the leak protection failed: " + error);
    } else {
      guardInstalled_ = false;
    }
  }
  current_.reset();
  ::unlink(settings_.stateFile.c_str());
}

// Mutex held. Replaced by a rename, so a start after a crash reads the old state or the new.
void Protection::WriteState() const {
  if (settings_.stateFile.empty()) return;
  std::ostringstream text;
  if (current_) {
    text << "wanted " << current_->who.uid << " " << current_->who.pid << " "
         << StartTime(current_->who.pid) << "\n";
    if (current_->dns == DnsWay::Resolvconf) text << "resolvconf " << current_->device << "\n";
  }
  const std::string temporary = settings_.stateFile + ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    platform::LogError("cannot write " + temporary);
    return;
  }
  const std::string content = text.str();
  const bool written =
      ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), settings_.stateFile.c_str()) != 0) {
    platform::LogError("cannot write " + settings_.stateFile);
  }
}

// Mutex held. The client's end (its exit or crash) lifts a kill switch left for it.
void Protection::WatchClient(pid_t pid) {
  watcher_ = std::jthread();
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    // Already gone.
    loop_.post(lifetime_.token(), [this, pid] { ClientEnded(pid); });
    return;
  }
  watcher_ = std::jthread([this, fd, pid, token = lifetime_.token()](std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd exited{fd, POLLIN, 0};
      if (poll(&exited, 1, kWatchPollMs) == 1) {
        loop_.post(token, [this, pid] { ClientEnded(pid); });
        break;
      }
    }
    ::close(fd);
  });
}

void Protection::ClientEnded(pid_t pid) {
  std::lock_guard lock(mutex_);
  if (!current_ || current_->who.pid != pid || current_->run != 0) return;
  platform::LogNotice("the client (pid " + std::to_string(pid) +
                      ") has ended; lifting the leak protection");
  RevertDns(*current_);
  Lift();
}

}  // namespace tarnwick::service::linux_system
