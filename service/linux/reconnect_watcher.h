#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "platform/event.h"
#include "platform/main_loop.h"
#include "service/linux/reconnect_rules.h"

struct sd_bus;
struct sd_bus_slot;
struct sd_bus_message;

namespace tarnwick::service::linux_system {

// Tells the service when its runs' OpenVPN should reconnect at once rather than wait for its
// ping time-out: after the machine resumes from sleep (logind's PrepareForSleep(false) on the
// system bus), and when the route to a run's VPN server has changed (rtnetlink route and
// address notifications, debounced, changes on the runs' own tunnel devices left out).
//
// A path to the server that now leads through the run's own tunnel counts as changed: the
// uplink it went over is gone, and OpenVPN only takes a new one when it reconnects. A run asked
// to reconnect is not asked again for route changes until it is up ("Initialization Sequence
// Completed"), when its path is taken anew: OpenVPN's own route changes while it reconnects
// are no reason.
//
// One thread of its own watches both; decisions reach the main loop as Restart(run, reason)
// posts. Runs are added, fed their OpenVPN output lines (from which the watcher learns the
// tunnel device and the server's address) and removed on the main thread. Without a system
// bus (a container, an early boot) it logs that once and watches the network alone.
class ReconnectWatcher {
 public:
  using RunId = std::uint64_t;
  using Restart = std::function<void(RunId run, const std::string& reason)>;

  struct Settings {
    // The bus where logind answers; empty: the system bus.
    std::string busAddress;
    // Debounce of network changes (see ChangeDebounce).
    std::chrono::milliseconds quiet{700};
    std::chrono::milliseconds longest{3000};
  };

  // Starts the thread. restart runs on loop's main thread.
  ReconnectWatcher(platform::MainLoop& loop, Settings settings, Restart restart);
  // Stops and joins the thread; no restart is posted afterwards.
  ~ReconnectWatcher();
  ReconnectWatcher(const ReconnectWatcher&) = delete;
  ReconnectWatcher& operator=(const ReconnectWatcher&) = delete;

  void AddRun(RunId run);
  void RemoveRun(RunId run);
  // One line of the run's OpenVPN output.
  void NoteOutput(RunId run, std::string_view line);

  // True once the thread has subscribed to logind's signal (for tests and the log).
  bool WatchingSleep() const;

 private:
  struct RunInfo {
    std::set<int> ownDevices;
    std::optional<std::string> server;
    // The path to the server when the run was last up: what later paths are compared with.
    RoutePath route;
    // Asked to reconnect and not up again yet: its own route changes meanwhile ask nothing.
    bool reconnecting = false;
  };

  void Watch(std::stop_token stop);
  void ConnectBus();
  // Reads every waiting netlink datagram; true when one of them counts as a change.
  bool ReadNetworkChanges(int socket);
  void CheckRoutes();
  void Resumed();
  void Post(RunId run, std::string reason);
  void Rebase(RunId run, std::optional<std::string> server);
  static int OnPrepareForSleep(sd_bus_message* message, void* self);

  platform::MainLoop& loop_;
  const Settings settings_;
  const Restart restart_;
  platform::Lifetime lifetime_;
  platform::ReceiverToken receiver_;

  mutable std::mutex mutex_;
  std::map<RunId, RunInfo> runs_;  // guarded by mutex_
  bool watchingSleep_ = false;     // guarded by mutex_

  // Thread only.
  sd_bus* bus_ = nullptr;
  sd_bus_slot* sleepSlot_ = nullptr;

  platform::Event stopRequest_;
  std::jthread thread_;
};

}  // namespace tarnwick::service::linux_system
