// What the up plugin may carry from OpenVPN's environment to the service, and how the service
// reads it.
#include "service/linux/up_message.h"

#include <gtest/gtest.h>

namespace tarnwick::service::linux_system {
namespace {

// The refused names show that matching is case sensitive, that a bare prefix or a name with '=' or
// a trailing newline fails, and that close names such as dev_type do not pass.
TEST(UpMessage, ForwardsOnlyTheTunnelsSettings) {
  for (const char* name :
       {"dev", "ifconfig_local", "ifconfig_ipv6_local", "route_vpn_gateway", "route_network_1",
        "dns_server_0_address_1", "dns_search_domain_1", "foreign_option_3"}) {
    EXPECT_TRUE(IsForwardedName(name)) << name;
  }
  for (const char* name : {"", "PATH", "LD_PRELOAD", "script_type", "dev_type", "DEV", "route_",
                           "ifconfig_", "foreign_option_", "common_name", "password", "username",
                           "route_net=x", "dns_server_0_address_1\n", "X509_0_CN", "config"}) {
    EXPECT_FALSE(IsForwardedName(name)) << name;
  }
}

// Encoding drops names that are not forwarded and values longer than kUpValueMaxBytes, so only the
// first three entries survive the round trip.
TEST(UpMessage, CarriesTheForwardedEntriesAndDropsTheRest) {
  const std::map<std::string, std::string> environment = {
      {"dev", "tun3"},
      {"ifconfig_local", "10.8.0.2"},
      {"foreign_option_1", "dhcp-option DNS 10.8.0.1"},
      {"PATH", "/tmp"},
      {"password", "secret"},
      {"route_x", std::string(kUpValueMaxBytes + 1, 'a')},
  };
  const auto decoded = DecodeUpMessage(EncodeUpMessage(environment));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded,
            (std::map<std::string, std::string>{{"dev", "tun3"},
                                                {"ifconfig_local", "10.8.0.2"},
                                                {"foreign_option_1", "dhcp-option DNS 10.8.0.1"}}));
}

TEST(UpMessage, StaysWithinItsBounds) {
  std::map<std::string, std::string> many;
  // kUpMessageMaxEntries + 50 entries of 200 bytes exceed the bounds; encoding must stop short of
  // them yet still carry some entries.
  for (std::size_t i = 0; i < kUpMessageMaxEntries + 50; ++i) {
    many["route_network_" + std::to_string(i)] = std::string(200, '1');
  }
  const std::string message = EncodeUpMessage(many);
  EXPECT_LE(message.size(), kUpMessageMaxBytes);
  const auto decoded = DecodeUpMessage(message);
  ASSERT_TRUE(decoded);
  EXPECT_LE(decoded->size(), kUpMessageMaxEntries);
  EXPECT_FALSE(decoded->empty());
}

TEST(UpMessage, RefusesWhatTheHelperNeverSends) {
  using namespace std::string_literals;
  // kUpMessageMaxEntries + 1 otherwise valid entries, one past the limit.
  std::string tooMany;
  for (std::size_t i = 0; i <= kUpMessageMaxEntries; ++i) {
    // Each entry is name=value followed by a NUL terminator.
    tooMany += "route_" + std::to_string(i) + "=1" + '\0';
  }
  const std::string cases[] = {
      "dev=tun0"s,                                                 // no terminating NUL
      "PATH=/tmp\0"s,                                              // a name not forwarded
      "dev\0"s,                                                    // no '='
      "dev=tun0\0dev=tun1\0"s,                                     // the same name twice
      "route_x=" + std::string(kUpValueMaxBytes + 1, 'a') + '\0',  // a value too long
      std::string(kUpMessageMaxBytes + 1, 'a'),                    // too large
      tooMany,                                                     // too many entries
  };
  for (const auto& message : cases) {
    EXPECT_FALSE(DecodeUpMessage(message)) << message.substr(0, 40);
  }
  // The empty message decodes to an empty map, not a refusal.
  EXPECT_TRUE(DecodeUpMessage(""));
}

}  // namespace
}  // namespace tarnwick::service::linux_system
