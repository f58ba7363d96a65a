/*
 * Drives ResolvedDns against a fake resolver Manager object on a private dbus-daemon, then
 * compares the ordered call lines the fake recorded with what each test expects. ResolvedDnsTest
 * starts the daemon and waits for its socket to answer. It then registers FakeResolved under the
 * resolver's well-known name and opens a separate client connection for the code under test.
 * FakeResolved serves its bus on its own thread, so calls() and FailWith() take the mutex it
 * shares with the handlers. A failure set with FailWith must come before the call it should
 * refuse, and it holds for every later call of that method until replaced.
 */
#include "service/linux/resolved_dns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace tarnwick::service::linux_system {
namespace {

using namespace std::chrono_literals;

// A stand-in for systemd-resolved's Manager object on a private bus: this machine's resolved
// cannot be asked to record calls, and the test must not change the host's DNS. It records
// each call as one line ("SetLinkDomains 7 ~. corp.example"), and answers one chosen method
// with a chosen error.
class FakeResolved {
 public:
  // Connects as a bus client to the daemon at address; any failing step returns early with ready_
  // still false, which the fixture asserts on, and then no serving thread is started.
  explicit FakeResolved(const std::string& address) {
    if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 ||
        sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0) {
      return;
    }
    // Exports the vtable on the resolver's object path and interface and takes its well-known
    // name, so calls addressed to the real service reach this object; this is the userdata every
    // static handler receives.
    if (sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/resolve1",
                                 "org.freedesktop.resolve1.Manager", kVtable, this) < 0 ||
        sd_bus_request_name(bus_, "org.freedesktop.resolve1", 0) < 0) {
      return;
    }
    // ready_ is set before the thread starts and is never written by it, so the fixture reads it
    // without a lock once construction returns.
    ready_ = true;
    thread_ = std::thread([this] { Serve(); });
  }
  // Stops the loop and joins before closing the bus, so no handler runs on a closed connection;
  // Serve notices stop_ within one wait of at most 50 ms.
  ~FakeResolved() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    sd_bus_flush_close_unref(bus_);
  }

  bool ready() const { return ready_; }
  // Returns a copy taken under the lock, so a test can compare it while the serving thread may
  // still append.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Sets the member to refuse and the D-Bus error name to reply with; the message text is always
  // "refused by the fake", which tests search for.
  void FailWith(std::string method, std::string error_name) {
    std::lock_guard lock(mutex_);
    fail_method_ = std::move(method);
    fail_error_ = std::move(error_name);
  }

 private:
  // sd_bus_process handles one pending item per call and returns 0 when nothing is left, and only
  // then does the loop block in sd_bus_wait, capped at 50 000 µs so stop_ is rechecked; a negative
  // result ends the thread.
  void Serve() {
    while (!stop_) {
      int r = sd_bus_process(bus_, nullptr);
      if (r < 0) return;
      if (r == 0) sd_bus_wait(bus_, 50'000);
    }
  }

  // Records the call; a negative result is the error reply.
  int Record(sd_bus_message* m, const std::string& line, sd_bus_error* error) {
    // A call is recorded even when it is then refused, so a test's call count includes the failing
    // call.
    std::lock_guard lock(mutex_);
    calls_.push_back(line);
    // Matches by member name against the method set with FailWith.
    if (sd_bus_message_get_member(m) == fail_method_) {
      // sd_bus_error_set fills error with fail_error_ as its name and returns a negative errno,
      // which sd-bus sends back as the error reply.
      return sd_bus_error_set(error, fail_error_.c_str(), "refused by the fake");
    }
    // Every method here replies with no values, hence the empty signature.
    return sd_bus_reply_method_return(m, "");
  }

  static FakeResolved* Self(void* data) { return static_cast<FakeResolved*>(data); }

  // Writes the index, then each (name, routing) pair with '~' before routing domains: index 7 with
  // (".", true) and ("corp.example", false) gives "SetLinkDomains 7 ~. corp.example".
  static int OnSetDomains(sd_bus_message* m, void* data, sd_bus_error* error) {
    int index = 0;
    std::string line = "SetLinkDomains";
    // A malformed body returns -EINVAL before Record, so such a call never appears in calls().
    if (sd_bus_message_read(m, "i", &index) < 0) return -EINVAL;
    line += " " + std::to_string(index);
    if (sd_bus_message_enter_container(m, 'a', "(sb)") < 0) return -EINVAL;
    const char* name = nullptr;
    int routing = 0;
    // Reads entries until the array is exhausted, when read returns 0.
    while (sd_bus_message_read(m, "(sb)", &name, &routing) > 0) {
      line += std::string(" ") + (routing ? "~" : "") + name;
    }
    return Self(data)->Record(m, line, error);
  }

  static int OnSetDns(sd_bus_message* m, void* data, sd_bus_error* error) {
    int index = 0;
    std::string line = "SetLinkDNS";
    if (sd_bus_message_read(m, "i", &index) < 0) return -EINVAL;
    line += " " + std::to_string(index);
    if (sd_bus_message_enter_container(m, 'a', "(iay)") < 0) return -EINVAL;
    // Enters each struct by hand because the byte array inside it is read with read_array; the
    // loop ends when no struct remains.
    while (sd_bus_message_enter_container(m, 'r', "iay") > 0) {
      int family = 0;
      const void* bytes = nullptr;
      size_t size = 0;
      if (sd_bus_message_read(m, "i", &family) < 0 ||
          sd_bus_message_read_array(m, 'y', &bytes, &size) < 0) {
        return -EINVAL;
      }
      // Any family and length other than 4-byte IPv4 or 16-byte IPv6 is recorded as "?", so a
      // malformed address still shows in the line.
      char text[INET6_ADDRSTRLEN] = "?";
      if ((family == AF_INET && size == 4) || (family == AF_INET6 && size == 16)) {
        inet_ntop(family, bytes, text, sizeof text);
      }
      line += std::string(" ") + text;
      // Leaving the struct moves the reader on to the next array element.
      sd_bus_message_exit_container(m);
    }
    return Self(data)->Record(m, line, error);
  }

  // Serves the "ib" method; the member name is taken from the message and the bool written as yes
  // or no, e.g. "SetLinkDefaultRoute 7 yes".
  static int OnIndexAndBool(sd_bus_message* m, void* data, sd_bus_error* error) {
    int index = 0, value = 0;
    if (sd_bus_message_read(m, "ib", &index, &value) < 0) return -EINVAL;
    return Self(data)->Record(m,
                              std::string(sd_bus_message_get_member(m)) + " " +
                                  std::to_string(index) + (value ? " yes" : " no"),
                              error);
  }

  // Serves the "is" method, e.g. "SetLinkDNSOverTLS 7 no" when the string is "no".
  static int OnIndexAndString(sd_bus_message* m, void* data, sd_bus_error* error) {
    int index = 0;
    const char* value = nullptr;
    if (sd_bus_message_read(m, "is", &index, &value) < 0) return -EINVAL;
    return Self(data)->Record(
        m, std::string(sd_bus_message_get_member(m)) + " " + std::to_string(index) + " " + value,
        error);
  }

  static int OnIndex(sd_bus_message* m, void* data, sd_bus_error* error) {
    int index = 0;
    if (sd_bus_message_read(m, "i", &index) < 0) return -EINVAL;
    return Self(data)->Record(
        m, std::string(sd_bus_message_get_member(m)) + " " + std::to_string(index), error);
  }

  // With no arguments to read, the line is the member name alone.
  static int OnNoArguments(sd_bus_message* m, void* data, sd_bus_error* error) {
    return Self(data)->Record(m, sd_bus_message_get_member(m), error);
  }

  // Each signature must match what ResolvedDns sends; sd-bus refuses a call with another signature
  // before any handler records it.
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("SetLinkDomains", "ia(sb)", "", OnSetDomains, 0),
      SD_BUS_METHOD("SetLinkDNS", "ia(iay)", "", OnSetDns, 0),
      SD_BUS_METHOD("SetLinkDefaultRoute", "ib", "", OnIndexAndBool, 0),
      SD_BUS_METHOD("SetLinkDNSOverTLS", "is", "", OnIndexAndString, 0),
      SD_BUS_METHOD("RevertLink", "i", "", OnIndex, 0),
      SD_BUS_METHOD("FlushCaches", "", "", OnNoArguments, 0),
      SD_BUS_VTABLE_END,
  };

  sd_bus* bus_ = nullptr;
  bool ready_ = false;
  // Atomic because the destructor writes it on the test thread while Serve reads it on the serving
  // thread.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards calls_ and both failure fields, which handlers use on the serving thread and tests use
  // through calls() and FailWith().
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::string fail_method_, fail_error_;
};

// A private message bus (the real dbus-daemon), the fake on it, and a client connection of
// the kind the service would hand to ResolvedDns.
class ResolvedDnsTest : public ::testing::Test {
 protected:
  // Order matters: the daemon must answer on its socket before the fake connects, and the fake
  // must own the resolver name before any test calls through client_.
  void SetUp() override {
    // The socket sits in the test's temporary directory, so each test gets its own bus and the
    // host's buses are never touched.
    address_ = "unix:path=" + dir_.file("bus");
    daemon_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{
        "dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_});
    ASSERT_TRUE(test::WaitFor([&] { return test::SocketAnswers(dir_.file("bus")); }, 10s))
        << "dbus-daemon did not start";
    fake_ = std::make_unique<FakeResolved>(address_);
    ASSERT_TRUE(fake_->ready());
    ASSERT_GE(sd_bus_new(&client_), 0);
    ASSERT_GE(sd_bus_set_address(client_, address_.c_str()), 0);
    ASSERT_GE(sd_bus_set_bus_client(client_, 1), 0);
    ASSERT_GE(sd_bus_start(client_), 0);
  }
  // Closes the client, then the fake (joining its thread), then the daemon, so no connection
  // outlives the bus it is on.
  void TearDown() override {
    sd_bus_flush_close_unref(client_);
    fake_.reset();
    daemon_.reset();
  }

  test::TempDir dir_;
  std::string address_;
  std::unique_ptr<test::ChildProcess> daemon_;
  std::unique_ptr<FakeResolved> fake_;
  sd_bus* client_ = nullptr;
};

// Two servers, one of each family, plus one search and one routing domain, so the expected lines
// cover each kind of entry.
PushedDns TunnelDns() {
  PushedDns dns;
  dns.servers = {"10.8.0.1", "fd00:8::1"};
  dns.search_domains = {"corp.example"};
  dns.routing_domains = {"intra.example"};
  return dns;
}

// Expected order: domains with "~." first, default route, DNS over TLS off, then servers and a
// cache flush; Revert resets the link and flushes again.
TEST_F(ResolvedDnsTest, AppliesRoutingBeforeServersThenFlushesAndReverts) {
  ResolvedDns resolved(client_);
  ASSERT_EQ(resolved.Apply(7, TunnelDns()), "");
  ASSERT_EQ(resolved.Revert(7), "");
  EXPECT_EQ(fake_->calls(), (std::vector<std::string>{
                                "SetLinkDomains 7 ~. corp.example ~intra.example",
                                "SetLinkDefaultRoute 7 yes",
                                "SetLinkDNSOverTLS 7 no",
                                "SetLinkDNS 7 10.8.0.1 fd00:8::1",
                                "FlushCaches",
                                "RevertLink 7",
                                "FlushCaches",
                            }));
}

// Search domains with no server: Apply reports success and sends nothing.
TEST_F(ResolvedDnsTest, NoPushedServersCallsNothing) {
  ResolvedDns resolved(client_);
  PushedDns domains_only;
  domains_only.search_domains = {"corp.example"};
  EXPECT_EQ(resolved.Apply(7, domains_only), "");
  EXPECT_TRUE(fake_->calls().empty());
}

// A refusal stops the sequence where it happened and names the call, so the connect can fail
// with a plain reason instead of leaving half-applied servers unflushed.
TEST_F(ResolvedDnsTest, RefusalStopsAndIsNamed) {
  ResolvedDns resolved(client_);
  fake_->FailWith("SetLinkDefaultRoute", "org.freedesktop.DBus.Error.AccessDenied");
  std::string error = resolved.Apply(7, TunnelDns());
  EXPECT_NE(error.find("SetLinkDefaultRoute"), std::string::npos) << error;
  EXPECT_NE(error.find("refused by the fake"), std::string::npos) << error;
  // Two lines: SetLinkDomains succeeded and the refused SetLinkDefaultRoute was still recorded;
  // nothing after it was sent.
  EXPECT_EQ(fake_->calls().size(), 2u);
}

// A tunnel device that is already gone has no settings left to revert: not an error. Any
// other refusal is one.
TEST_F(ResolvedDnsTest, RevertOfAVanishedLinkSucceeds) {
  ResolvedDns resolved(client_);
  fake_->FailWith("RevertLink", "org.freedesktop.resolve1.NoSuchLink");
  // Link 9 need not exist on the fake; only the error name set with FailWith decides the outcome.
  EXPECT_EQ(resolved.Revert(9), "");
  fake_->FailWith("RevertLink", "org.freedesktop.DBus.Error.AccessDenied");
  EXPECT_NE(resolved.Revert(9), "");
}

// No fake owns the resolver name on this bus, so the daemon cannot route the first call Apply
// makes, and the error must name the resolver and SetLinkDomains.
TEST(ResolvedDnsNoService, MissingResolvedIsAnError) {
  test::TempDir dir;
  const std::string address = "unix:path=" + dir.file("bus");
  test::ChildProcess daemon(
      {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address});
  ASSERT_TRUE(test::WaitFor([&] { return test::SocketAnswers(dir.file("bus")); }, 10s));
  sd_bus* bus = nullptr;
  ASSERT_GE(sd_bus_new(&bus), 0);
  sd_bus_set_address(bus, address.c_str());
  sd_bus_set_bus_client(bus, 1);
  ASSERT_GE(sd_bus_start(bus), 0);
  ResolvedDns resolved(bus);
  sd_bus_unref(bus);
  std::string error = resolved.Apply(3, TunnelDns());
  EXPECT_NE(error.find("systemd-resolved SetLinkDomains"), std::string::npos) << error;
}

}  // namespace
}  // namespace tarnwick::service::linux_system
