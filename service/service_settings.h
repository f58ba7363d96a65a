#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace tarnwick::service {

// What the service's host tells the control module. Settings a system has no use for are left
// alone there (the group, the sleep bus and the leak guard are Linux's).
struct ServiceSettings {
  // The directory of tarnwicksvc and its `openvpn`.
  std::string programDir;
  // Directory for validated profile copies that only the service's account (and, on Windows,
  // Administrators) can open; see DefaultProfileDirectory().
  std::string profileDir;
  std::chrono::milliseconds grace{10000};
  std::chrono::milliseconds killWait{5000};
  // How long destruction serves the loop while the runs end.
  std::chrono::milliseconds destroyWait{30000};
  // How long destruction lets records already queued leave before the pipe server stops.
  std::chrono::milliseconds flushWait{2000};
  // Members of this group may use the service without an active local session.
  std::string allowedGroup = "tarnwick";
  // Connections per user (root excepted), and how long one may stay without a request.
  int maxConnectionsPerUser = 8;
  std::chrono::milliseconds idleLimit{30000};
  // Records queued for one connection that does not read, before it is dropped.
  std::size_t maxQueuedBytes = 1 << 20;
  // Where logind announces a resume from sleep; empty: the system bus.
  std::string sleepBus;
  // False leaves the nftables leak guard out (a service inside a developer's own network
  // namespace); DNS from the VPN is applied either way.
  bool leakGuard = true;
  // Windows: the 127.0.0.1 port every run's OpenVPN is given for its management interface;
  // 0 (the default) picks a free one for each run. Whichever it is, a run whose port another
  // program listens on is refused.
  int managementPort = 0;
  // Root-only file that keeps a wanted tunnel's kill switch across a restart of the service:
  // under systemd, in the unit's StateDirectory; empty: <pipe directory>/protection.state.
  std::string protectionState;
  // Root-only file of the guard's settings (the lockdown, the local network's exception) that
  // users change through the settings request: in the unit's StateDirectory.
  std::string guardSettings = "/var/lib/tarnwick/settings";
};

// Environment variable that moves the profile copies' directory (tests).
inline constexpr const char* kProfileDirVariable = "TARNWICK_PROFILE_DIR";

// $TARNWICK_PROFILE_DIR, else <pipe directory>/profiles on Linux and
// %ProgramData%\Tarnwick\profiles on Windows.
std::string DefaultProfileDirectory();
// The system's own place for them, without the variable (linux/ and win32/ give it).
std::string SystemProfileDirectory();

}  // namespace tarnwick::service
