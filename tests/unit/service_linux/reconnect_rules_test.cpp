#include "service/linux/reconnect_rules.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

namespace tarnwick::service::linux_system {
namespace {

using namespace std::chrono_literals;
using Kind = NetChange::Kind;

// Appends one netlink message (header, fixed body, attributes) as the kernel lays it out.
class Datagram {
 public:
  template <typename Body>
  Datagram& Add(std::uint16_t type, const Body& body,
                std::vector<std::pair<std::uint16_t, int>> attributes = {}) {
    const std::size_t start = bytes_.size();
    bytes_.resize(start + NLMSG_HDRLEN);
    Append(&body, sizeof body);
    for (const auto& [kind, value] : attributes) {
      rtattr a{static_cast<unsigned short>(RTA_LENGTH(sizeof value)), kind};
      Append(&a, sizeof a);
      Append(&value, sizeof value);
    }
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(bytes_.size() - start);
    header.nlmsg_type = type;
    std::memcpy(bytes_.data() + start, &header, sizeof header);
    return *this;
  }
  std::vector<std::uint8_t> Bytes() const { return bytes_; }

 private:
  void Append(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + size);
    bytes_.resize(NLMSG_ALIGN(bytes_.size()));
  }
  std::vector<std::uint8_t> bytes_;
};

TEST(NetlinkChanges, RoutesAndAddressesWithTheirDevicesOthersSkipped) {
  ifaddrmsg address{};
  address.ifa_family = AF_INET;
  address.ifa_index = 7;
  rtmsg route{};
  route.rtm_family = AF_INET6;
  ifinfomsg link{};
  link.ifi_index = 3;
  const auto bytes = Datagram()
                         .Add(RTM_NEWADDR, address)
                         .Add(RTM_NEWLINK, link)  // not subscribed, never counted
                         .Add(RTM_DELROUTE, route, {{RTA_TABLE, 254}, {RTA_OIF, 4}})
                         .Add(RTM_NEWROUTE, route)  // no output device (unreachable)
                         .Bytes();
  EXPECT_EQ(ParseNetlinkChanges(bytes),
            (std::vector<NetChange>{{Kind::Address, 7}, {Kind::Route, 4}, {Kind::Route, 0}}));
}

TEST(NetlinkChanges, TruncatedOrLyingLengthsEndTheListWithoutReadingPastIt) {
  ifaddrmsg address{};
  address.ifa_index = 5;
  rtmsg route{};
  auto bytes =
      Datagram().Add(RTM_NEWADDR, address).Add(RTM_NEWROUTE, route, {{RTA_OIF, 9}}).Bytes();
  const std::size_t first = NLMSG_ALIGN(NLMSG_HDRLEN + sizeof(ifaddrmsg));
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    const auto changes = ParseNetlinkChanges({bytes.data(), cut});
    EXPECT_LE(changes.size(), cut >= first ? 1u : 0u) << cut;
  }
  // A header that claims more than there is.
  std::uint32_t huge = 1 << 20;
  std::memcpy(bytes.data(), &huge, sizeof huge);
  EXPECT_TRUE(ParseNetlinkChanges(bytes).empty());
  // An attribute that claims more than its message.
  auto lying = Datagram().Add(RTM_NEWROUTE, route, {{RTA_OIF, 9}}).Bytes();
  const std::uint16_t longAttribute = 200;
  std::memcpy(lying.data() + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(rtmsg)), &longAttribute, 2);
  EXPECT_EQ(ParseNetlinkChanges(lying), (std::vector<NetChange>{{Kind::Route, 0}}));
}

TEST(NetlinkChanges, OnlyChangesOffTheRunsOwnTunnelsCount) {
  const std::set<int> own{12, 15};
  struct Case {
    NetChange change;
    bool counts;
  };
  const Case cases[] = {
      {{Kind::Address, 12}, false},  // OpenVPN sets the tunnel's address
      {{Kind::Route, 15}, false},    // and its routes, on an older device of the run too
      {{Kind::Route, 2}, true},      // the uplink's default route
      {{Kind::Address, 3}, true},    // a new address on the Wi-Fi
      {{Kind::Route, 0}, true},      // a route without a device (unreachable, blackhole)
      {{Kind::Overflow, 12}, true},  // notifications were lost: anything may have changed
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CountsAsChange(c.change, own), c.counts) << c.change.interface_index;
  }
}

TEST(ChangeDebounce, ABurstIsCheckedOnceWhenQuietAndALongOneAtTheLatestBound) {
  using Clock = ChangeDebounce::Clock;
  const Clock::time_point t0{};
  ChangeDebounce d(700ms, 3000ms);
  EXPECT_FALSE(d.Due());
  EXPECT_FALSE(d.Take(t0 + 1h));

  // A burst: each change pushes the check on, and it comes once, 700 ms after the last.
  d.Note(t0);
  d.Note(t0 + 300ms);
  d.Note(t0 + 600ms);
  EXPECT_EQ(d.Due(), t0 + 1300ms);
  EXPECT_FALSE(d.Take(t0 + 1299ms));
  EXPECT_TRUE(d.Take(t0 + 1300ms));
  EXPECT_FALSE(d.Take(t0 + 1301ms)) << "once";
  EXPECT_FALSE(d.Due());

  // A network that never settles is still checked 3 s after the burst began.
  const auto t1 = t0 + 10s;
  for (auto at = t1; at < t1 + 5s; at += 500ms) {
    d.Note(at);
    if (d.Take(at)) {
      EXPECT_EQ(at, t1 + 3s);
      break;
    }
    ASSERT_LT(at, t1 + 3s);
  }
  // The next change starts a new burst.
  d.Note(t1 + 3500ms);
  EXPECT_EQ(d.Due(), t1 + 4200ms);
}

TEST(OpenVpnOutput, TunnelDeviceAndServerAddressAreLearnedFromTheirLinesOnly) {
  EXPECT_EQ(TunDeviceOfLine("2026-12-16 15:40:01 TUN/TAP device tun0 opened\r"), "tun0");
  EXPECT_EQ(TunDeviceOfLine("\nTUN/TAP device tnsrv7 opened"), "tnsrv7");
  EXPECT_FALSE(TunDeviceOfLine("TUN/TAP device tun0 exists previously, keep at program end"));
  EXPECT_FALSE(TunDeviceOfLine("TUN/TAP device  opened"));
  EXPECT_FALSE(TunDeviceOfLine("Initialization Sequence Completed"));

  struct Case {
    const char* line;
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {"2026-12-16 15:40:00 UDPv4 link remote: [AF_INET]127.0.0.1:11940\r", "127.0.0.1"},
      {"TCP_CLIENT link remote: [AF_INET]192.0.2.7:443", "192.0.2.7"},
      {"UDPv6 link remote: [AF_INET6]2001:db8::1:1194", "2001:db8::1"},
      {"UDPv4 link remote: [AF_INET]vpn.example.com:1194", std::nullopt},
      {"UDPv4 link remote: [undef]", std::nullopt},
      {"UDPv4 link local: [AF_INET]10.0.0.2:0", std::nullopt},
      {"Peer Connection Initiated with [AF_INET]127.0.0.1:11940", std::nullopt},
      {"2026-12-16 15:40:00 TCPv4_CLIENT link remote: [AF_INET]192.0.2.7:443", "192.0.2.7"},
      {"UDPv4 link remote: [AF_INET]192.0.2.7:", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ServerAddressOfLine(c.line), c.address) << c.line;
}

// The server chooses what OpenVPN logs of its PUSH_REPLY and of other control messages, and
// OpenVPN prints it in the middle of its own lines: none of it may name a device, a server or
// the end of the start-up.
TEST(OpenVpnOutput, TextTheServerChoseNeverMatches) {
  const char* hostile[] = {
      "2026-12-16 15:40:02 PUSH: Received control message: 'PUSH_REPLY,route 10.8.0.1,"
      "setenv-safe x TUN/TAP device eth0 opened,ifconfig 10.8.0.6 10.8.0.5'",
      "2026-12-16 15:40:02 PUSH: Received control message: 'PUSH_REPLY,setenv-safe x "
      "TUN/TAP device eth0 opened'",
      "2026-12-16 15:40:02 PUSH: Received control message: 'PUSH_REPLY,setenv-safe x UDPv4 "
      "link remote: [AF_INET]192.0.2.66:1194'",
      "2026-12-16 15:40:02 PUSH: Received control message: 'PUSH_REPLY,setenv-safe x "
      "Initialization Sequence Completed'",
      "2026-12-16 15:40:02 AUTH: Received control message: AUTH_FAILED,TUN/TAP device eth0 opened",
      "2026-12-16 15:40:02 Pushed option removed by filter: 'TUN/TAP device eth0 opened'",
      "2026-12-16 15:40:02 Options error: Unrecognized option or missing or extra parameter(s) "
      "in [PUSH-OPTIONS]:1: TUN/TAP (2.6.14)",
      "2026-12-16 15:40:02 Unrecognized option or missing parameter(s) in [PUSH-OPTIONS]:3: "
      "UDPv4 link remote: [AF_INET]192.0.2.66:1194",
      "2026-12-16 15:40:02 INFO: TUN/TAP device eth0 opened",
      " TUN/TAP device eth0 opened",
      "TUN/TAP device tun0 opened\nTUN/TAP device eth0 opened",
      "2026-12-16 15:40:02 TUN/TAP device tun0 opened by the server",
      "2026-12-16 15:40:02 UDPv4 link remote: [AF_INET]192.0.2.66:1194 [AF_INET]192.0.2.1:1",
      "2026-12-16 15:40:02 x UDPv4 link remote: [AF_INET]192.0.2.66:1194",
      "2026-12-16 15:40:02 PUSH: Received control message: 'PUSH_REPLY,echo UDPv4 link remote: "
      "[AF_INET6]2001:db8::66:1194'",
      "2026-12-16 15:40:02 Initialization Sequence ... Completed",
  };
  for (const char* line : hostile) {
    EXPECT_FALSE(TunDeviceOfLine(line)) << line;
    EXPECT_FALSE(ServerAddressOfLine(line)) << line;
    EXPECT_FALSE(IsInitializationCompletedLine(line)) << line;
  }
  // The same words as OpenVPN's own lines still count.
  EXPECT_EQ(TunDeviceOfLine("2026-12-16 15:40:01 TUN/TAP device eth0 opened"), "eth0");
  EXPECT_TRUE(
      IsInitializationCompletedLine("2026-12-16 15:40:03 Initialization Sequence "
                                    "Completed\r"));
  EXPECT_TRUE(IsInitializationCompletedLine("Initialization Sequence Completed With Errors"));
}

// The kernel's own answer for the loopback: a route through the loopback device, which this
// test can rely on; an address that is not numeric is never looked up.
TEST(RouteTo, LoopbackIsReachableAndANameIsNot) {
  const RoutePath loopback = RouteTo("127.0.0.1");
  EXPECT_TRUE(loopback.reachable);
  EXPECT_GT(loopback.interface_index, 0);
  EXPECT_EQ(RouteTo("127.0.0.1"), loopback) << "the same answer twice";
  EXPECT_FALSE(RouteTo("vpn.example.com").reachable);
}

}  // namespace
}  // namespace tarnwick::service::linux_system
