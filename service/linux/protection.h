#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/main_loop.h"
#include "service/linux/client_watch.h"
#include "service/linux/leak_guard.h"
#include "service/linux/lockdown.h"

namespace tarnwick::service::linux_system {

// The mark OpenVPN puts on its own packets (its --mark); only these reach the VPN server
// outside the tunnel.
inline constexpr std::uint32_t kOpenVpnMark = 0x54564e31;

struct ProtectionSettings {
  // False leaves the nftables table out (a service run inside a developer's own network
  // namespace, where it would cut that machine off); DNS is still applied.
  bool leakGuard = true;
  // Root-only, where the system keeps the service's state across a stop, crash or restart
  // (systemd's StateDirectory): says that a user still wants the tunnel, and what to undo.
  std::string stateFile;
  std::string resolvConf = "/etc/resolv.conf";
  std::string resolvConfBackup = "/var/lib/tarnwick/resolv.conf.backup";
  // The resolvconf program, used when present and resolved does not manage resolv.conf.
  std::string resolvconfProgram = "/sbin/resolvconf";
  // The lockdown and the local network's exception as the service starts.
  GuardSettings guard;
};

// Who wants the tunnel: the user and the client process that asked.
struct TunnelWanter {
  uid_t uid = 0;
  pid_t pid = 0;
};

// How a run came to its end.
enum class RunEnd {
  Unasked,     // OpenVPN ended by itself, or the service is stopping
  Disconnect,  // the user disconnected
  Switching,   // the user connects again at once (another country)
};

// What the system's network and resolver look like while a user wants the tunnel.
//
// The machine has one routing table and one resolver, so one user owns its tunnel at a time:
// from the first Begin until that user disconnects, that user's client ends, or a run that never
// came up fails. Another user's Begin is refused and touches nothing of the owner's.
//
// The leak guard goes in before OpenVPN starts (Begin) and is widened to the tunnel once it is
// up (TunnelUp), which also points the system's resolver at the pushed DNS servers. Once a
// tunnel has been up, the guard is a kill switch: when OpenVPN dies, the service stops, or the
// user switches to another country, it is narrowed to the servers and held, and the next run of
// the same user replaces it in one step; it never comes down in between. DNS goes back at each
// run's end. The client that asked is watched from Begin: when it ends, its run is ended and
// the guard lifted. The state lives in a file that survives a restart of the service, and a
// service that starts again keeps a kill switch whose client still runs.
//
// With the lockdown on, wherever the guard would come down (no owner is left, or a service
// that starts finds none) the base table takes its place instead, replacing it in one step.
//
// Begin and TunnelUp may be called from any thread; the rest on the main thread.
class Protection {
 public:
  // Told, on the main thread, that the client of a run that has not ended yet has gone.
  using ClientGone = std::function<void(std::uint64_t run)>;

  Protection(platform::MainLoop& loop, ProtectionSettings settings, ClientGone clientGone);
  // Leaves the guard and the state: the next start of the service decides, and until then
  // nothing leaves outside the tunnel the user still wants.
  ~Protection();
  Protection(const Protection&) = delete;
  Protection& operator=(const Protection&) = delete;

  // Whether a user other than uid owns the machine's tunnel now.
  bool OwnedByOther(uid_t uid) const;
  // Before OpenVPN starts. Empty on success, else why the run may not go on.
  std::string Begin(std::uint64_t run, TunnelWanter who,
                    const std::vector<ServerEndpoint>& servers);
  // The up plugin's report. On success, summary says what is in place for the run's log.
  // Otherwise which of the two failed and why.
  std::string TunnelUp(std::uint64_t run, const std::map<std::string, std::string>& environment,
                       std::string& summary);
  void RunEnded(std::uint64_t run, RunEnd end);
  // A disconnect request from a user with no run: the kill switch that user's tunnel left is
  // lifted (root's lifts anyone's).
  void UserDisconnected(uid_t uid);

  bool GuardInstalled() const;
  // New settings of the guard: the owner's guard is put in place again with them, or, with no
  // owner, the base table goes in (lockdown on) or the table comes out (off). Empty on
  // success, else why the guard could not follow.
  std::string SetGuardSettings(const GuardSettings& guard);

 private:
  enum class DnsWay { None, Resolved, Resolvconf, File };
  struct Owner {
    TunnelWanter who;
    // The run being protected; 0 while a kill switch is held between runs.
    std::uint64_t run = 0;
    // A tunnel of this owner has been up: the guard is a kill switch from then on.
    bool armed = false;
    LeakGuardRun guard;
    DnsWay dns = DnsWay::None;
    std::string device;
    int deviceIndex = 0;
  };

  void Recover();
  bool Readopt(Owner& kept);
  std::string Install(Owner& owner);
  std::string ApplyDns(Owner& owner, const std::map<std::string, std::string>& environment,
                       std::string& summary);
  void RevertDns(Owner& owner);
  void Hold(Owner& owner, const std::string& why);
  void Lift();
  std::string NoTunnelWanted(bool tableMayExist);
  void WriteState() const;
  void WatchClient(pid_t pid);
  void ClientEnded(pid_t pid, const std::string& why);

  platform::MainLoop& loop_;
  const ProtectionSettings settings_;
  const ClientGone clientGone_;
  mutable std::mutex mutex_;
  std::optional<Owner> owner_;
  bool guardInstalled_ = false;
  GuardSettings guard_;
  pid_t watched_ = 0;
  platform::Lifetime lifetime_;
  ClientWatch watch_;
};

}  // namespace tarnwick::service::linux_system
