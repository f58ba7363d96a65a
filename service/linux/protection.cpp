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

#include "platform/event.h"
#include "platform/system_log.h"
#include "protocol/ovpn_protocol.h"
#include "service/linux/marked_lookup.h"
#include "service/linux/pushed_dns.h"
#include "service/linux/resolv_conf.h"
#include "service/linux/resolved_dns.h"

extern char** environ;

namespace tarnwick::service::linux_system {
namespace {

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

Protection::Protection(platform::MainLoop& loop, ProtectionSettings settings, ClientGone clientGone)
    : loop_(loop),
      settings_(std::move(settings)),
      clientGone_(std::move(clientGone)),
      guard_(settings_.guard) {
  Recover();
}

Protection::~Protection() {
  lifetime_.revoke();
  watcher_ = std::jthread();
}

bool Protection::GuardInstalled() const {
  std::lock_guard lock(mutex_);
  return guardInstalled_;
}

bool Protection::OwnedByOther(uid_t uid) const {
  std::lock_guard lock(mutex_);
  return owner_ && owner_->who.uid != uid;
}

// What a service that ended without cleaning up left behind: DNS always goes back (the tunnel
// it named is gone); the kill switch stays only while the client that wanted the tunnel still
// runs, narrowed to the servers (the tunnel device's name is free for anyone now).
void Protection::Recover() {
  std::ifstream in(settings_.stateFile);
  std::string word;
  Owner kept;
  std::string started;
  std::string resolvconfDevice;
  while (in >> word) {
    if (word == "wanted") in >> kept.who.uid >> kept.who.pid >> started;
    if (word == "armed") kept.armed = true;
    if (word == "resolvconf") in >> resolvconfDevice;
    if (word == "server") {
      ServerEndpoint server;
      std::string transport;
      in >> server.address >> server.port >> transport;
      server.protocol = transport == "tcp" ? TransportProtocol::Tcp : TransportProtocol::Udp;
      kept.guard.endpoints.push_back(server);
    }
  }
  if (!resolvconfDevice.empty()) {
    RunWithInput({settings_.resolvconfProgram, "-d", resolvconfDevice + ".tarnwick", "-f"}, "");
  }
  if (auto error = ResolvConf(settings_.resolvConf, settings_.resolvConfBackup).Restore();
      !error.empty()) {
    platform::LogError("restoring " + settings_.resolvConf + " failed: " + error);
  }
  const bool clientRuns =
      kept.who.pid > 0 && !started.empty() && StartTime(kept.who.pid) == started;
  std::lock_guard lock(mutex_);
  if (clientRuns && kept.armed && Readopt(kept)) return;
  // A table an earlier service left may be there, whatever this one knows.
  NoTunnelWanted(true);
  ::unlink(settings_.stateFile.c_str());
}

// Mutex held. Takes over the kill switch of a client that still runs.
bool Protection::Readopt(Owner& kept) {
  kept.guard.openvpn_mark = kOpenVpnMark;
  kept.guard.lookup_resolvers = LookupResolvers();
  owner_ = kept;
  if (auto error = Install(*owner_); !error.empty()) {
    // Better the old table than none: it still holds everything but the servers back.
    platform::LogError("the kept leak protection could not be narrowed: " + error);
    guardInstalled_ = settings_.leakGuard;
  }
  platform::LogNotice("keeping the leak protection: the client (pid " +
                      std::to_string(kept.who.pid) + ") still wants its tunnel");
  WriteState();
  WatchClient(kept.who.pid);
  return true;
}

std::string Protection::Begin(std::uint64_t run, TunnelWanter who,
                              const std::vector<ServerEndpoint>& servers) {
  std::lock_guard lock(mutex_);
  if (owner_ && owner_->who.uid != who.uid) {
    return std::string(protocol::kAnotherUsersTunnel);
  }
  if (!owner_) owner_ = Owner{};
  Owner& owner = *owner_;
  // An earlier run of the same user (root may have several) gives way to this one.
  RevertDns(owner);
  owner.who = who;
  owner.run = run;
  owner.device.clear();
  owner.deviceIndex = 0;
  owner.guard = LeakGuardRun{};
  owner.guard.endpoints = servers;
  owner.guard.openvpn_mark = kOpenVpnMark;
  owner.guard.lookup_resolvers = LookupResolvers();
  if (watched_ != who.pid) WatchClient(who.pid);
  if (auto error = Install(owner); !error.empty()) {
    // A kill switch already held stays as it was; a first attempt leaves nothing behind.
    if (!owner.armed) Lift();
    return "the leak protection could not be installed: " + error;
  }
  WriteState();
  return {};
}

// Mutex held. Puts the owner's guard in place, replacing any earlier table in one step.
std::string Protection::Install(Owner& owner) {
  if (!settings_.leakGuard) return {};
  owner.guard.allow_local_network = guard_.allowLocalNetwork;
  if (auto error = InstallLeakGuard(owner.guard); !error.empty()) return error;
  guardInstalled_ = true;
  return {};
}

std::string Protection::TunnelUp(std::uint64_t run,
                                 const std::map<std::string, std::string>& environment,
                                 std::string& summary) {
  std::lock_guard lock(mutex_);
  if (!owner_ || owner_->run != run) return "the run is no longer the one protected";
  Owner& owner = *owner_;
  const auto dev = environment.find("dev");
  if (dev == environment.end()) return "OpenVPN named no tunnel device";
  owner.device = dev->second;
  owner.deviceIndex = static_cast<int>(if_nametoindex(owner.device.c_str()));
  const PushedDns dns = ParsePushedDns(environment);
  owner.guard.tunnel_device = owner.device;
  owner.guard.dns_servers = dns.servers;
  owner.guard.tunnel_carries_ipv6 = environment.contains("ifconfig_ipv6_local");
  if (auto error = Install(owner); !error.empty()) {
    return "the leak protection could not be installed: " + error;
  }
  std::string dnsSummary;
  if (auto error = ApplyDns(owner, environment, dnsSummary); !error.empty()) {
    return "the VPN's DNS servers could not be applied: " + error;
  }
  owner.armed = true;
  WriteState();
  summary = std::string(settings_.leakGuard ? "leak protection on" : "leak protection off") +
            " (tunnel " + owner.device + "); " + dnsSummary;
  return {};
}

std::string Protection::ApplyDns(Owner& owner,
                                 const std::map<std::string, std::string>& environment,
                                 std::string& summary) {
  const PushedDns dns = ParsePushedDns(environment);
  if (dns.empty()) {
    summary = "the VPN server pushed no DNS servers; the system's resolver is unchanged";
    return {};
  }
  const std::string servers = Joined(dns.servers);
  if (ResolvedManagesResolvConf(settings_.resolvConf)) {
    if (owner.deviceIndex == 0) return "the tunnel device " + owner.device + " is gone";
    std::string error;
    auto resolved = ResolvedDns::OnSystemBus(error);
    if (!resolved) return error;
    if (error = resolved->Apply(owner.deviceIndex, dns); !error.empty()) return error;
    owner.dns = DnsWay::Resolved;
    summary = "DNS through the tunnel: " + servers + " (systemd-resolved)";
    return {};
  }
  if (::access(settings_.resolvconfProgram.c_str(), X_OK) == 0) {
    const int code = RunWithInput({settings_.resolvconfProgram, "-a", owner.device + ".tarnwick"},
                                  ResolvConfText(dns));
    if (code != 0) return "resolvconf failed (exit code " + std::to_string(code) + ")";
    owner.dns = DnsWay::Resolvconf;
    summary = "DNS through the tunnel: " + servers + " (resolvconf)";
    return {};
  }
  ResolvConf file(settings_.resolvConf, settings_.resolvConfBackup);
  if (auto error = file.Apply(dns); !error.empty()) return error;
  owner.dns = DnsWay::File;
  summary = "DNS through the tunnel: " + servers + " (" + settings_.resolvConf + ")";
  return {};
}

void Protection::RevertDns(Owner& owner) {
  std::string error;
  switch (owner.dns) {
    case DnsWay::None:
      return;
    case DnsWay::Resolved:
      // A tunnel device that has gone took its link settings with it.
      if (if_nametoindex(owner.device.c_str()) == static_cast<unsigned>(owner.deviceIndex)) {
        if (auto resolved = ResolvedDns::OnSystemBus(error))
          error = resolved->Revert(owner.deviceIndex);
      }
      break;
    case DnsWay::Resolvconf:
      if (RunWithInput({settings_.resolvconfProgram, "-d", owner.device + ".tarnwick", "-f"}, "") !=
          0) {
        error = "resolvconf -d failed";
      }
      break;
    case DnsWay::File:
      error = ResolvConf(settings_.resolvConf, settings_.resolvConfBackup).Restore();
      break;
  }
  if (!error.empty()) platform::LogError("reverting the VPN's DNS settings failed: " + error);
  owner.dns = DnsWay::None;
  WriteState();
}

void Protection::RunEnded(std::uint64_t run, RunEnd end) {
  std::lock_guard lock(mutex_);
  if (!owner_ || owner_->run != run) return;
  RevertDns(*owner_);
  // A first attempt that never came up had nothing to protect; a switch holds in any case,
  // as the next run follows at once.
  if (end == RunEnd::Disconnect || (end == RunEnd::Unasked && !owner_->armed)) {
    Lift();
    return;
  }
  Hold(*owner_, end == RunEnd::Unasked ? "OpenVPN ended unasked" : "switching servers");
}

// Mutex held. Between two runs: only the servers (for the next run) and the service's own
// lookups of their names pass, without the tunnel device, whose name another program could
// take.
void Protection::Hold(Owner& owner, const std::string& why) {
  owner.run = 0;
  owner.device.clear();
  owner.deviceIndex = 0;
  owner.guard.tunnel_device.clear();
  owner.guard.dns_servers.clear();
  // The resolver is the system's own again.
  owner.guard.lookup_resolvers = LookupResolvers();
  if (auto error = Install(owner); !error.empty()) {
    platform::LogError("narrowing the leak protection failed: " + error);
  }
  WriteState();
  platform::LogNotice(why + "; nothing leaves outside the tunnel until uid " +
                      std::to_string(owner.who.uid) + " disconnects or connects again");
}

void Protection::UserDisconnected(uid_t uid) {
  std::lock_guard lock(mutex_);
  // Only a kill switch held between runs; a running one ends with its run.
  if (!owner_ || owner_->run != 0 || (uid != 0 && uid != owner_->who.uid)) return;
  RevertDns(*owner_);
  Lift();
}

// Mutex held.
void Protection::Lift() {
  NoTunnelWanted(guardInstalled_);
  owner_.reset();
  watched_ = 0;
  // The watcher is not joined here: it may be the thread that told of the client's end.
  watcher_.request_stop();
  ::unlink(settings_.stateFile.c_str());
}

// Mutex held. Nobody wants the tunnel: the lockdown's base table replaces whatever table
// there is in one step, or with the lockdown off the table comes out. A base table that cannot
// go in leaves the earlier table as it was: better that than none.
std::string Protection::NoTunnelWanted(bool tableMayExist) {
  if (!settings_.leakGuard) return {};
  if (guard_.lockdown) {
    if (auto error = InstallLeakGuard(BaseGuardRun(guard_)); !error.empty()) {
      platform::LogError("the lockdown could not be put in place: " + error);
      return error;
    }
    guardInstalled_ = true;
    return {};
  }
  if (!tableMayExist) return {};
  if (auto error = RemoveLeakGuard(); !error.empty()) {
    platform::LogError("removing the leak protection failed: " + error);
    return error;
  }
  guardInstalled_ = false;
  return {};
}

std::string Protection::SetGuardSettings(const GuardSettings& guard) {
  std::lock_guard lock(mutex_);
  guard_ = guard;
  if (owner_) return Install(*owner_);
  return NoTunnelWanted(guardInstalled_);
}

// Mutex held. Replaced by a rename, so a start after a crash reads the old state or the new.
void Protection::WriteState() const {
  if (settings_.stateFile.empty() || !owner_) return;
  std::ostringstream text;
  const Owner& owner = *owner_;
  text << "wanted " << owner.who.uid << " " << owner.who.pid << " " << StartTime(owner.who.pid)
       << "\n";
  if (owner.armed) text << "armed\n";
  for (const auto& server : owner.guard.endpoints) {
    text << "server " << server.address << " " << server.port << " "
         << (server.protocol == TransportProtocol::Tcp ? "tcp" : "udp") << "\n";
  }
  if (owner.dns == DnsWay::Resolvconf) text << "resolvconf " << owner.device << "\n";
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

// Mutex held. The client's end (its exit or crash) ends its run and lifts its guard, in every
// state from Begin on.
void Protection::WatchClient(pid_t pid) {
  watcher_ = std::jthread();
  watched_ = pid;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    // Already gone.
    loop_.post(lifetime_.token(), [this, pid] { ClientEnded(pid); });
    return;
  }
  watcher_ = std::jthread([this, fd, pid, token = lifetime_.token()](std::stop_token stop) {
    // A stop wakes the wait at once: the next Begin, which replaces the watcher, joins it.
    platform::Event stopped;
    std::stop_callback wake(stop, [&stopped] { stopped.set(); });
    while (!stop.stop_requested()) {
      pollfd waiting[2] = {{fd, POLLIN, 0}, {stopped.handle(), POLLIN, 0}};
      if (poll(waiting, 2, -1) > 0 && (waiting[0].revents & POLLIN)) {
        loop_.post(token, [this, pid] { ClientEnded(pid); });
        break;
      }
    }
    ::close(fd);
  });
}

void Protection::ClientEnded(pid_t pid) {
  std::uint64_t run = 0;
  {
    std::lock_guard lock(mutex_);
    if (!owner_ || owner_->who.pid != pid) return;
    run = owner_->run;
    platform::LogNotice("the client (pid " + std::to_string(pid) +
                        ") has ended; lifting the leak protection");
    RevertDns(*owner_);
    Lift();
  }
  // Outside the lock: ending the run comes back here through RunEnded.
  if (run != 0 && clientGone_) clientGone_(run);
}

}  // namespace tarnwick::service::linux_system
