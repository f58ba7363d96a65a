/*
 * Watches, on a thread of its own, for what can move the path to a VPN server: rtnetlink route and
 * address changes, and logind's resume-from-sleep signal on the system bus. The thread polls a
 * stop event, the netlink socket and the bus together. Debounced changes make each run's current
 * route to its server be compared with the recorded one; a differing reachable route, or a resume,
 * posts the restart callback to the main loop. Per-run state (own devices, server, last route,
 * reconnecting flag) is shared under mutex_ with callers of AddRun, RemoveRun and NoteOutput.
 */
#include "service/linux/reconnect_watcher.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/system_log.h"
#include "platform/unique_fd.h"

namespace tarnwick::service::linux_system {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kLogind = "org.freedesktop.login1";

// Non-blocking, so that ReadNetworkChanges can drain the socket until recv fails; the groups cover
// IPv4 and IPv6 routes and addresses.
platform::UniqueFd OpenNetlink() {
  platform::UniqueFd socket(
      ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!socket) return {};
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return {};
  }
  return socket;
}

// Milliseconds from now until when, rounded up so that a wake-up never comes early.
int MillisecondsUntil(Clock::time_point when) {
  const auto left = when - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// sd-bus's own time-out (absolute, on the monotonic clock) as a poll() time-out; -1: none.
int BusTimeout(sd_bus* bus) {
  std::uint64_t at = 0;
  // sd-bus reports an absolute time in microseconds; a failure, no pending time-out or UINT64_MAX
  // all mean poll may wait without limit.
  if (sd_bus_get_timeout(bus, &at) <= 0 || at == UINT64_MAX) return -1;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t nowUsec = std::uint64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  // The result is rounded up to whole milliseconds: 1500 µs left gives 2.
  return at <= nowUsec ? 0 : static_cast<int>((at - nowUsec + 999) / 1000);
}

int EarlierTimeout(int a, int b) {
  // -1 stands for no time-out, so the other value wins; of two real time-outs, the sooner one is
  // taken.
  if (a < 0) return b;
  if (b < 0) return a;
  return std::min(a, b);
}

}  // namespace

ReconnectWatcher::ReconnectWatcher(platform::MainLoop& loop, Settings settings, Restart restart)
    : loop_(loop),
      settings_(std::move(settings)),
      restart_(std::move(restart)),
      receiver_(lifetime_.token()) {
  // Started in the body, so every member is initialised before Watch runs.
  thread_ = std::jthread([this](std::stop_token stop) { Watch(stop); });
}

ReconnectWatcher::~ReconnectWatcher() {
  // The receiver's lifetime is revoked before the thread stops. The stop event then wakes a poll
  // that may be waiting without a time-out, and the join waits for Watch to return.
  lifetime_.revoke();
  stopRequest_.set();
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void ReconnectWatcher::AddRun(RunId run) {
  std::lock_guard lock(mutex_);
  // Adding a run twice keeps its existing state.
  runs_.try_emplace(run);
}

void ReconnectWatcher::RemoveRun(RunId run) {
  std::lock_guard lock(mutex_);
  runs_.erase(run);
}

void ReconnectWatcher::NoteOutput(RunId run, std::string_view line) {
  if (auto device = TunDeviceOfLine(line)) {
    // Every device the run has had stays its own: the old one's removal is reported after
    // the new one has been opened.
    const int index = static_cast<int>(if_nametoindex(device->c_str()));
    std::lock_guard lock(mutex_);
    const auto it = runs_.find(run);
    if (it != runs_.end() && index > 0) it->second.ownDevices.insert(index);
  } else if (auto server = ServerAddressOfLine(line)) {
    // A link-remote line records the server and takes its current route as the baseline.
    Rebase(run, std::move(server));
  } else if (IsInitializationCompletedLine(line)) {
    // On initialization completed, the route is taken again and the run may be restarted on its
    // next change.
    Rebase(run, std::nullopt);
  }
}

// The path of the moment is the one later changes are compared with.
void ReconnectWatcher::Rebase(RunId run, std::optional<std::string> server) {
  std::unique_lock lock(mutex_);
  auto it = runs_.find(run);
  if (it == runs_.end()) return;
  if (server) it->second.server = std::move(*server);
  if (!it->second.server) return;
  const std::string address = *it->second.server;
  // RouteTo does netlink I/O, so the lock is dropped around it; the run is then looked up again
  // because RemoveRun may have erased it meanwhile.
  lock.unlock();
  RoutePath route = RouteTo(address);
  lock.lock();
  it = runs_.find(run);
  if (it == runs_.end()) return;
  it->second.route = std::move(route);
  // Only the completion line clears reconnecting; a new server address alone leaves a pending
  // restart in place.
  if (!server) it->second.reconnecting = false;
}

bool ReconnectWatcher::WatchingSleep() const {
  std::lock_guard lock(mutex_);
  return watchingSleep_;
}

void ReconnectWatcher::Watch(std::stop_token stop) {
  platform::UniqueFd netlink = OpenNetlink();
  if (!netlink) {
    // Without rtnetlink the loop still runs for the stop event and the bus.
    platform::LogError(std::string("cannot watch route changes (rtnetlink): ") +
                       std::strerror(errno) +
                       "; only a resume from sleep makes OpenVPN "
                       "reconnect early");
  }
  ConnectBus();
  ChangeDebounce debounce(settings_.quiet, settings_.longest);
  while (!stop.stop_requested() && !stopRequest_.isSet()) {
    // The stop event is always first and netlink, when open, is second, which fds[1] relies on.
    // The bus comes last, with the events sd-bus asks for on each pass.
    std::vector<pollfd> fds{{stopRequest_.handle(), POLLIN, 0}};
    if (netlink) fds.push_back({netlink.get(), POLLIN, 0});
    if (bus_) fds.push_back({sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0});
    int timeout = bus_ ? BusTimeout(bus_) : -1;
    // poll waits until the earlier of the bus's time-out and the debounce deadline; with neither,
    // it waits for input alone.
    if (const auto due = debounce.Due()) timeout = EarlierTimeout(timeout, MillisecondsUntil(*due));
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      platform::LogError(std::string("reconnect watcher: poll failed: ") + std::strerror(errno));
      // Any poll error other than EINTR ends the watching, with no further checks.
      return;
    }
    if (stopRequest_.isSet()) break;
    if (netlink && fds[1].revents != 0 && ReadNetworkChanges(netlink.get())) {
      debounce.Note(Clock::now());
    }
    if (bus_) {
      int r = 0;
      // Each call to sd_bus_process handles one message, so it is repeated until nothing is left;
      // a PrepareForSleep signal calls Resumed from here, on this thread.
      while ((r = sd_bus_process(bus_, nullptr)) > 0) {
      }
      if (r < 0) {
        platform::LogError(std::string("lost the connection to the system bus: ") +
                           std::strerror(-r) + "; a resume from sleep is no longer watched");
        // Once the bus is dropped, later passes watch only netlink and the stop event.
        sleepSlot_ = sd_bus_slot_unref(sleepSlot_);
        bus_ = sd_bus_flush_close_unref(bus_);
        std::lock_guard lock(mutex_);
        watchingSleep_ = false;
      }
    }
    // Take runs on every pass, so a due check is made even when poll woke only for its time-out.
    if (debounce.Take(Clock::now())) CheckRoutes();
  }
  sleepSlot_ = sd_bus_slot_unref(sleepSlot_);
  bus_ = sd_bus_flush_close_unref(bus_);
}

void ReconnectWatcher::ConnectBus() {
  int r = 0;
  // An empty address means the system bus; otherwise a client connection is made to the given
  // address.
  if (settings_.busAddress.empty()) {
    r = sd_bus_open_system(&bus_);
  } else if ((r = sd_bus_new(&bus_)) >= 0) {
    if ((r = sd_bus_set_address(bus_, settings_.busAddress.c_str())) >= 0 &&
        (r = sd_bus_set_bus_client(bus_, 1)) >= 0) {
      r = sd_bus_start(bus_);
    }
  }
  // Only logind's own name may say the machine resumed: the bus delivers the signal only when
  // its sender owns that name.
  if (r >= 0) {
    r = sd_bus_match_signal(
        bus_, &sleepSlot_, kLogind, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
        "PrepareForSleep",
        [](sd_bus_message* m, void* self, sd_bus_error*) { return OnPrepareForSleep(m, self); },
        this);
  }
  // A failure anywhere from opening the bus to adding the match leaves no bus and watchingSleep_
  // false; route changes are still watched.
  if (r < 0) {
    platform::LogNotice(std::string("no system bus (") + std::strerror(-r) +
                        "): a resume from sleep is not watched; route changes still are");
    sleepSlot_ = sd_bus_slot_unref(sleepSlot_);
    bus_ = sd_bus_flush_close_unref(bus_);
    return;
  }
  std::lock_guard lock(mutex_);
  watchingSleep_ = true;
}

int ReconnectWatcher::OnPrepareForSleep(sd_bus_message* message, void* self) {
  int start = 0;
  // A signal whose body cannot be read is ignored.
  if (sd_bus_message_read(message, "b", &start) < 0) return 0;
  // PrepareForSleep(true) comes before the sleep: nothing to do then.
  if (!start) static_cast<ReconnectWatcher*>(self)->Resumed();
  return 0;
}

bool ReconnectWatcher::ReadNetworkChanges(int socket) {
  // Own devices are copied under the lock, so parsing datagrams does not hold it.
  std::set<int> own;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, run] : runs_) own.insert(run.ownDevices.begin(), run.ownDevices.end());
  }
  bool counts = false;
  alignas(nlmsghdr) std::uint8_t buffer[16384];
  for (;;) {
    // Reads until the socket is empty, so one wake-up of poll consumes every queued notification.
    const ssize_t n = ::recv(socket, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) {
      // The kernel dropped notifications it could not queue: whatever they were, check.
      if (errno == ENOBUFS) counts = true;
      if (errno == EINTR || errno == ENOBUFS) continue;
      // Any other error, the empty socket's EAGAIN included, stops the drain and returns what was
      // counted so far.
      return counts;
    }
    // Every datagram is read even after one counts, so the next poll does not wake for old
    // notifications.
    for (const auto& change : ParseNetlinkChanges({buffer, static_cast<std::size_t>(n)})) {
      counts = counts || CountsAsChange(change, own);
    }
  }
}

void ReconnectWatcher::CheckRoutes() {
  // Servers are copied first so that RouteTo runs without the lock; runs whose server is not known
  // yet are skipped.
  std::map<RunId, std::string> servers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, run] : runs_) {
      if (run.server) servers.emplace(id, *run.server);
    }
  }
  for (const auto& [id, server] : servers) {
    RoutePath now = RouteTo(server);
    std::unique_lock lock(mutex_);
    const auto it = runs_.find(id);
    // The run may have gone while its route was looked up, and an unchanged route needs nothing.
    if (it == runs_.end() || it->second.route == now) continue;
    // The new route becomes the baseline even when no restart follows, so a loss and a return each
    // count once.
    it->second.route = now;
    // With no route at all a restart only makes OpenVPN fail sooner; the route's return is a
    // change of its own.
    if (!now.reachable || it->second.reconnecting) continue;
    // Set before posting, so that further changes post nothing until the completion line clears
    // it.
    it->second.reconnecting = true;
    lock.unlock();
    Post(id, "the route to the VPN server " + server + " changed");
  }
}

void ReconnectWatcher::Resumed() {
  std::vector<RunId> ids;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, run] : runs_) {
      // Every run is restarted after a resume, whether or not its server is known. Each is also
      // marked reconnecting, so route changes during the restart post nothing more.
      run.reconnecting = true;
      ids.push_back(id);
    }
  }
  for (const RunId id : ids) Post(id, "the system resumed from sleep");
}

void ReconnectWatcher::Post(RunId run, std::string reason) {
  // The restart runs on the main loop through receiver_, never on the watching thread.
  loop_.post(receiver_, [this, run, reason = std::move(reason)] { restart_(run, reason); });
}

}  // namespace tarnwick::service::linux_system
