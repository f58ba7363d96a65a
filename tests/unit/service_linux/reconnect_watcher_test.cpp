#include "service/linux/reconnect_watcher.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/event_loop.h"
#include "tests/support/test_support.h"

namespace tarnwick::service::linux_system {
namespace {

using namespace std::chrono_literals;

// One connection to the private bus; with the name, it stands in for logind (this machine's
// logind cannot be made to announce a resume, and a test must not put the machine to sleep).
class BusPeer {
 public:
  BusPeer(const std::string& address, bool ownLogindName) {
    if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 ||
        sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0) {
      return;
    }
    if (ownLogindName && sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0) return;
    ready_ = true;
  }
  ~BusPeer() { sd_bus_flush_close_unref(bus_); }
  bool ready() const { return ready_; }
  void PrepareForSleep(bool start) {
    ASSERT_GE(sd_bus_emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                 "PrepareForSleep", "b", static_cast<int>(start)),
              0);
    ASSERT_GE(sd_bus_flush(bus_), 0);
  }

 private:
  sd_bus* bus_ = nullptr;
  bool ready_ = false;
};

struct Restarted {
  ReconnectWatcher::RunId run;
  std::string reason;
};

class ReconnectWatcherTest : public ::testing::Test {
 protected:
  // A private dbus-daemon (the real one) with a stand-in logind on it.
  void StartBus() {
    address_ = "unix:path=" + dir_.file("bus");
    daemon_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{
        "dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_});
    ASSERT_TRUE(test::WaitFor([&] { return test::SocketAnswers(dir_.file("bus")); }, 10s));
    logind_ = std::make_unique<BusPeer>(address_, true);
    ASSERT_TRUE(logind_->ready());
  }

  void Watch(std::string busAddress) {
    ReconnectWatcher::Settings settings;
    settings.busAddress = std::move(busAddress);
    settings.quiet = 200ms;
    settings.longest = 1000ms;
    watcher_ = std::make_unique<ReconnectWatcher>(loop_, settings,
                                                  [this](auto run, const std::string& reason) {
                                                    restarted_.push_back({run, reason});
                                                  });
  }

  // Serves the loop for a while: what was to come has come.
  void Settle(std::chrono::milliseconds time = 500ms) {
    loop_.processUntil([] { return false; }, time);
  }
  bool WaitForRestarts(std::size_t count) {
    return loop_.processUntil([&] { return restarted_.size() >= count; }, 10s);
  }

  test::TempDir dir_;
  std::string address_;
  std::unique_ptr<test::ChildProcess> daemon_;
  std::unique_ptr<BusPeer> logind_;
  platform::EventLoop loop_;
  std::vector<Restarted> restarted_;
  std::unique_ptr<ReconnectWatcher> watcher_;
};

TEST_F(ReconnectWatcherTest, AResumeRestartsEveryRunAndGoingToSleepNone) {
  StartBus();
  Watch(address_);
  ASSERT_TRUE(test::WaitFor([&] { return watcher_->WatchingSleep(); }, 10s));
  watcher_->AddRun(1);
  watcher_->AddRun(2);

  logind_->PrepareForSleep(true);
  Settle();
  EXPECT_TRUE(restarted_.empty());

  logind_->PrepareForSleep(false);
  ASSERT_TRUE(WaitForRestarts(2));
  EXPECT_EQ(restarted_[0].run, 1u);
  EXPECT_EQ(restarted_[1].run, 2u);
  EXPECT_EQ(restarted_[0].reason, "the system resumed from sleep");

  // A run that has ended is not restarted.
  watcher_->RemoveRun(2);
  restarted_.clear();
  logind_->PrepareForSleep(false);
  ASSERT_TRUE(WaitForRestarts(1));
  Settle(200ms);
  ASSERT_EQ(restarted_.size(), 1u);
  EXPECT_EQ(restarted_[0].run, 1u);
}

// Anyone on the system bus may send a signal; only logind's own name says the machine resumed.
// Otherwise any local user could have every user's tunnel restart over and over.
TEST_F(ReconnectWatcherTest, AResumeSignalFromAnyoneButLogindIsIgnored) {
  StartBus();
  Watch(address_);
  ASSERT_TRUE(test::WaitFor([&] { return watcher_->WatchingSleep(); }, 10s));
  watcher_->AddRun(7);
  BusPeer stranger(address_, false);
  ASSERT_TRUE(stranger.ready());
  stranger.PrepareForSleep(false);
  Settle();
  EXPECT_TRUE(restarted_.empty());
  logind_->PrepareForSleep(false);
  EXPECT_TRUE(WaitForRestarts(1));
}

// Without a bus the watcher says so once and still stops cleanly; a bus that goes away is
// survived the same way.
TEST_F(ReconnectWatcherTest, NoBusOrALostBusLeavesTheWatcherRunning) {
  Watch("unix:path=" + dir_.file("no-such-bus"));
  watcher_->AddRun(1);
  Settle(300ms);
  EXPECT_FALSE(watcher_->WatchingSleep());
  watcher_.reset();

  StartBus();
  Watch(address_);
  ASSERT_TRUE(test::WaitFor([&] { return watcher_->WatchingSleep(); }, 10s));
  logind_.reset();
  daemon_.reset();
  EXPECT_TRUE(test::WaitFor([&] { return !watcher_->WatchingSleep(); }, 10s));
  watcher_->AddRun(3);
  watcher_->NoteOutput(3, "UDPv4 link remote: [AF_INET]127.0.0.1:1194");
  Settle(300ms);
  EXPECT_TRUE(restarted_.empty());
}

// Route changes in a network namespace of the test's own (needs root): a change of the path to
// the run's server restarts it once, OpenVPN's own changes and others that leave the path as it
// was do not.
class ReconnectRouteTest : public ReconnectWatcherTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "needs root for a network namespace";
    // This test's process alone (each test runs in a process of its own); the watcher's
    // thread and the `ip` commands inherit it.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
    Ip("link set lo up");
    // Veth pairs stand for the uplinks and the tunnel: this kernel has no dummy devices, and
    // only the device index and the routes over it matter here.
    for (const std::string dev : {"uplink0", "uplink1", "tun9"}) {
      Ip("link add " + dev + " type veth peer name " + dev + "p");
      Ip("link set " + dev + "p up");
      Ip("link set " + dev + " up");
    }
    Ip("addr add 198.51.100.2/24 dev uplink0");
    Ip("addr add 203.0.113.2/24 dev uplink1");
    Ip("route add default via 198.51.100.1 dev uplink0");
  }

  void Ip(const std::string& arguments) {
    std::vector<std::string> argv{"ip"};
    std::size_t start = 0;
    while (start < arguments.size()) {
      const auto end = arguments.find(' ', start);
      argv.push_back(arguments.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    test::ChildProcess ip(argv);
    ASSERT_EQ(ip.wait(10s), 0) << arguments;
  }
};

TEST_F(ReconnectRouteTest, AChangedPathToTheServerRestartsTheRunOnce) {
  Watch("unix:path=" + dir_.file("no-bus"));
  watcher_->AddRun(4);
  watcher_->NoteOutput(4, "TUN/TAP device tun9 opened");
  watcher_->NoteOutput(4, "UDPv4 link remote: [AF_INET]192.0.2.10:1194");
  // OpenVPN's own doings as it comes up (redirect-gateway def1: the server's host route over
  // the uplink first, then the halves of the default over the tunnel), and a route elsewhere.
  Ip("addr add 10.8.0.2/24 dev tun9");
  Ip("route add 192.0.2.10/32 via 198.51.100.1 dev uplink0");
  Ip("route add 0.0.0.0/1 via 10.8.0.1 dev tun9");
  Ip("route add 128.0.0.0/1 via 10.8.0.1 dev tun9");
  Ip("route add 172.16.0.0/12 via 203.0.113.1 dev uplink1");
  watcher_->NoteOutput(4, "Initialization Sequence Completed");
  Settle(1500ms);
  EXPECT_TRUE(restarted_.empty()) << restarted_.front().reason;

  // The uplink goes (another Wi-Fi): its routes, the server's host route among them, go with
  // it; the path to the server now leads into the tunnel itself.
  Ip("link set uplink0 down");
  Ip("route add default via 203.0.113.1 dev uplink1");
  ASSERT_TRUE(WaitForRestarts(1));
  EXPECT_EQ(restarted_[0].run, 4u);
  EXPECT_EQ(restarted_[0].reason, "the route to the VPN server 192.0.2.10 changed");

  // OpenVPN reconnecting takes its routes down and puts them up over the new uplink: it is not
  // asked again.
  Ip("route del 0.0.0.0/1");
  Ip("route del 128.0.0.0/1");
  Settle(1000ms);
  watcher_->NoteOutput(4, "UDPv4 link remote: [AF_INET]192.0.2.10:1194");
  Ip("route add 192.0.2.10/32 via 203.0.113.1 dev uplink1");
  Ip("route add 0.0.0.0/1 via 10.8.0.1 dev tun9");
  Ip("route add 128.0.0.0/1 via 10.8.0.1 dev tun9");
  watcher_->NoteOutput(4, "Initialization Sequence Completed");
  Settle(1500ms);
  EXPECT_EQ(restarted_.size(), 1u);

  // Up again: a new address on the uplink changes no path; the uplink going does.
  Ip("addr add 203.0.113.9/24 dev uplink1");
  Settle(1500ms);
  EXPECT_EQ(restarted_.size(), 1u);
  Ip("link set uplink1 down");
  Ip("link set uplink0 up");
  Ip("route add default via 198.51.100.1 dev uplink0");
  EXPECT_TRUE(WaitForRestarts(2));
}

}  // namespace
}  // namespace tarnwick::service::linux_system
