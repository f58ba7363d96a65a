/*
 * Checks ParsePushedDns against a table of OpenVPN environment maps, each paired with the server,
 * search and routing lists expected from it. The cases cover numeric option order, dns_server
 * entries taking over from dhcp-option servers, search domains that leave those servers in place,
 * and values that would inject resolver text and are dropped.
 */
#include "service/linux/pushed_dns.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tarnwick::service::linux_system {
namespace {

using Environment = std::map<std::string, std::string>;
using List = std::vector<std::string>;

TEST(PushedDns, ReadsOpenVpnEnvironment) {
  struct Case {
    const char* what;
    Environment environment;
    List servers, search, routing;
  };
  const std::vector<Case> cases = {
      {"nothing pushed", {{"dev", "tun0"}, {"ifconfig_local", "10.8.0.2"}}, {}, {}, {}},
      {"dhcp-option servers and domains in option order, _10 after _9",
       {{"foreign_option_9", "dhcp-option DNS 10.8.0.1"},
        {"foreign_option_10", "dhcp-option DNS6 fd00:8::1"},
        {"foreign_option_2", "dhcp-option DOMAIN corp.example"},
        {"foreign_option_11", "dhcp-option DOMAIN-SEARCH lab.example"},
        {"foreign_option_12", "dhcp-option DOMAIN-ROUTE intra.example"},
        {"foreign_option_13", "dhcp-option DNS 10.8.0.1"}},
       {"10.8.0.1", "fd00:8::1"},
       {"corp.example", "lab.example"},
       {"intra.example"}},
      {"2.6 dns option wins over dhcp-option, ordered by priority then index",
       {{"dns_server_1_address_1", "10.9.0.1"},
        {"dns_server_1_address_2", "fd00:9::1"},
        {"dns_server_-2_address_1", "10.9.0.53"},
        {"dns_server_1_resolve_domain_1", "vpn.example"},
        {"dns_search_domain_2", "b.example"},
        {"dns_search_domain_1", "a.example"},
        {"foreign_option_1", "dhcp-option DNS 10.8.0.1"}},
       {"10.9.0.53", "10.9.0.1", "fd00:9::1"},
       {"a.example", "b.example"},
       {"vpn.example"}},
      {"dns search-domains alone keep the dhcp-option servers",
       {{"dns_search_domain_1", "a.example"}, {"foreign_option_1", "dhcp-option DNS 10.8.0.1"}},
       {"10.8.0.1"},
       {"a.example"},
       {}},
      {"nothing that could add resolver lines or options",
       {{"foreign_option_1", "dhcp-option DNS 10.8.0.1\nnameserver 203.0.113.9"},
        {"foreign_option_2", "dhcp-option DNS 10.8.0.2 extra"},
        {"foreign_option_3", "dhcp-option DNS dns.example"},
        {"foreign_option_4", "dhcp-option DOMAIN a.example options ndots:15"},
        {"foreign_option_5", "dhcp-option DOMAIN bad..example"},
        {"foreign_option_6", "dhcp-option DOMAIN x;y"},
        {"foreign_option_7", "dhcp-option NTP 10.8.0.1"},
        {"foreign_option_8", "route 10.0.0.0 255.0.0.0"},
        {"foreign_option_x", "dhcp-option DNS 10.8.0.3"},
        {"dns_server_1_address_x", "10.9.0.1"},
        {"foreign_option_9", "dhcp-option DNS 10.8.0.4"}},
       {"10.8.0.4"},
       {},
       {}},
  };
  // In the last case, only foreign_option_9 passes: every other entry has a newline, an extra
  // word, a name, a bad domain, an unhandled option or a non-numeric suffix.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PushedDns dns = ParsePushedDns(c.environment);
    EXPECT_EQ(dns.servers, c.servers);
    EXPECT_EQ(dns.search_domains, c.search);
    EXPECT_EQ(dns.routing_domains, c.routing);
    // In every case, empty() is expected to be true exactly when the server list is empty, so a
    // run that pushes only domains would count as empty.
    EXPECT_EQ(dns.empty(), c.servers.empty());
  }
}

}  // namespace
}  // namespace tarnwick::service::linux_system
