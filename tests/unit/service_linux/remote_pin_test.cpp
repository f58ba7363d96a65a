// The servers of a run pinned to the addresses looked up before the leak guard goes in.
#include "service/linux/remote_pin.h"
#include "service/linux/marked_lookup.h"

#include <gtest/gtest.h>

#include <map>

namespace tarnwick::service::linux_system {
namespace {

// The names of the example profiles and what they resolve to; the family asked for is noted.
struct Names {
  std::map<std::string, std::vector<std::string>> addresses = {
      {"vpn.example.net", {"192.0.2.10", "192.0.2.11"}},
      {"v6.example.net", {"2001:db8::10"}},
      {"proxy.example.net", {"192.0.2.99"}},
      {"192.0.2.7", {"192.0.2.7"}},
  };
  std::vector<AddressFamily> asked;
  HostResolver resolver() {
    return [this](const std::string& host, AddressFamily family) {
      asked.push_back(family);
      const auto it = addresses.find(host);
      return it == addresses.end() ? std::vector<std::string>{} : it->second;
    };
  }
};

TEST(RemotePin, ReplacesEveryServerNameLineForLine) {
  const std::string profile =
      "client\n"
      "remote vpn.example.net\n"
      "remote 192.0.2.7 443 tcp-client\n"
      "remote-random-hostname\n"
      "<ca>\nremote not.a.directive.example\n</ca>\n"
      "<connection>\nremote v6.example.net 1195 udp6\n</connection>\n"
      "<connection>\nremote vpn.example.net\nport 8443\nproto tcp-client\n"
      "http-proxy proxy.example.net 3128\n</connection>\n"
      "proto udp\n"
      "rport 1200\n";
  Names names;
  const auto pinned = PinRemotes(profile, names.resolver());
  ASSERT_TRUE(pinned.ok) << pinned.error;
  EXPECT_EQ(pinned.copy,
            "client\n"
            "remote 192.0.2.10\n"
            "remote 192.0.2.7 443 tcp-client\n"
            "\n"
            "<ca>\nremote not.a.directive.example\n</ca>\n"
            "<connection>\nremote 2001:db8::10 1195 udp6\n</connection>\n"
            "<connection>\nremote 192.0.2.10\nport 8443\nproto tcp-client\n"
            "http-proxy 192.0.2.99 3128\n</connection>\n"
            "proto udp\n"
            "rport 1200\n");
  // A remote's own words first, then its block's settings, then the profile's (wherever in
  // the profile they stand).
  const std::vector<ServerEndpoint> expected = {
      {"192.0.2.10", 1200, TransportProtocol::Udp},   {"192.0.2.7", 443, TransportProtocol::Tcp},
      {"2001:db8::10", 1195, TransportProtocol::Udp}, {"192.0.2.10", 8443, TransportProtocol::Tcp},
      {"192.0.2.99", 3128, TransportProtocol::Tcp},
  };
  EXPECT_EQ(pinned.servers, expected);
  ASSERT_EQ(names.asked.size(), 5u);
  EXPECT_EQ(names.asked[2], AddressFamily::V6);
}

TEST(RemotePin, ANameThatDoesNotResolveFailsTheRunNamingIt) {
  Names names;
  const auto pinned = PinRemotes("client\nremote nowhere.invalid 1194\n", names.resolver());
  EXPECT_FALSE(pinned.ok);
  EXPECT_NE(pinned.error.find("nowhere.invalid"), std::string::npos) << pinned.error;
}

// The lookup the service really uses: literals are checked, /etc/hosts answers before any name
// server is asked (no name here reaches one).
TEST(RemotePin, MarkedLookupTakesLiteralsAndTheHostsFile) {
  const std::uint32_t mark = 0x54564e31;
  EXPECT_EQ(MarkedLookup("127.0.0.1", AddressFamily::Any, mark),
            std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(MarkedLookup("::1", AddressFamily::V6, mark), std::vector<std::string>{"::1"});
  EXPECT_TRUE(MarkedLookup("127.0.0.1", AddressFamily::V6, mark).empty());
  const auto local = MarkedLookup("localhost", AddressFamily::V4, mark);
  ASSERT_FALSE(local.empty());
  EXPECT_EQ(local.front(), "127.0.0.1");
}

}  // namespace
}  // namespace tarnwick::service::linux_system
