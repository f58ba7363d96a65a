#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/main_loop.h"
#include "service/linux/leak_guard.h"

namespace tarnwick::service::linux_system {

// The mark OpenVPN puts on its own packets (its --mark); only these reach the VPN server
// outside the tunnel.
inline constexpr std::uint32_t kOpenVpnMark = 0x54564e31;

struct ProtectionSettings {
  // False leaves the nftables table out (a service run inside a developer's own network
  // namespace, where it would cut that machine off); DNS is still applied.
  bool leakGuard = true;
  // Root-only, on /run: says across a restart of the service that a user still wants the
  // tunnel, and what to undo.
  std::string stateFile;
  std::string resolvConf = "/etc/resolv.conf";
  std::string resolvConfBackup = "/var/lib/tarnwick/resolv.conf.backup";
  // The resolvconf program, used when present and resolved does not manage resolv.conf.
  std::string resolvconfProgram = "/sbin/resolvconf";
};

// Who wants the tunnel: the user and the client process that asked.
struct TunnelWanter {
  uid_t uid = 0;
  pid_t pid = 0;
};

// What the system's network and resolver look like while a user wants the tunnel.
//
// The leak guard goes in before OpenVPN starts (Begin) and is widened to the tunnel once it is
// up (TunnelUp), which also points the system's resolver at the pushed DNS servers. It stays
// while the user wants the tunnel: when OpenVPN dies or the run ends on its own after the
// tunnel was up, nothing may leave outside it until the user disconnects, connects again, or
// the client that asked ends. A connect that never came up (refused, unreachable server)
// takes the guard with it. DNS goes back when the run ends in every case, and at start-up
// whatever a crashed service left is undone, unless that client still runs (the guard stays).
//
// One run is protected at a time, the newest; Begin replaces the guard of any earlier one.
// Begin and TunnelUp may be called from any thread; the rest on the main thread.
class Protection {
 public:
  Protection(platform::MainLoop& loop, ProtectionSettings settings);
  // Undoes everything: the service is being stopped on purpose.
  ~Protection();
  Protection(const Protection&) = delete;
  Protection& operator=(const Protection&) = delete;

  // Before OpenVPN starts. Empty on success, else why the leak protection could not be
  // installed.
  std::string Begin(std::uint64_t run, TunnelWanter who,
                    const std::vector<ServerEndpoint>& servers);
  // The up helper's report. On success, summary says what is in place for the run's log.
  // Otherwise which of the two failed and why.
  std::string TunnelUp(std::uint64_t run, const std::map<std::string, std::string>& environment,
                       std::string& summary);
  // OpenVPN has gone. userAsked: a disconnect request ended it.
  void RunEnded(std::uint64_t run, bool userAsked);
  // A disconnect request from a user with no run: the kill switch that user's tunnel left is
  // lifted.
  void UserDisconnected(uid_t uid);

  bool GuardInstalled() const;

 private:
  enum class DnsWay { None, Resolved, Resolvconf, File };
  struct Current {
    std::uint64_t run = 0;
    TunnelWanter who;
    LeakGuardRun guard;
    bool up = false;
    DnsWay dns = DnsWay::None;
    std::string device;
    int deviceIndex = 0;
  };

  void Recover();
  std::string ApplyDns(Current& current, const std::map<std::string, std::string>& environment,
                       std::string& summary);
  void RevertDns(Current& current);
  void Lift();
  void WriteState() const;
  void WatchClient(pid_t pid);
  void ClientEnded(pid_t pid);

  platform::MainLoop& loop_;
  const ProtectionSettings settings_;
  mutable std::mutex mutex_;
  std::optional<Current> current_;
  bool guardInstalled_ = false;
  platform::Lifetime lifetime_;
  std::jthread watcher_;
};

}  // namespace tarnwick::service::linux_system
