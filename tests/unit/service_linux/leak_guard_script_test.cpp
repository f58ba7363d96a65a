#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "service/linux/leak_guard.h"
#include "tests/support/test_support.h"

namespace tarnwick::service::linux_system {
namespace {

struct GoldenCase {
  std::string file;
  LeakGuardRun run;
};

// Runs as the service would describe them: while connecting (no tunnel yet), connected over
// UDP with an IPv4-only tunnel, over TCP with a tunnel that carries IPv6, one whose server
// pushed no DNS and whose user keeps the local network closed, a guard kept between two
// runs while the next server's name is looked up, and the lockdown's base table.
std::vector<GoldenCase> GoldenCases() {
  LeakGuardRun connecting;
  connecting.server_addresses = {"198.18.0.2"};
  connecting.server_port = 1194;
  connecting.protocol = TransportProtocol::Udp;
  connecting.openvpn_mark = 0x7461;
  connecting.local_subnets = {"192.168.1.0/24"};

  LeakGuardRun udp = connecting;
  udp.tunnel_device = "tun0";
  udp.dns_servers = {"10.8.0.1"};
  udp.local_subnets = {"192.168.1.0/24", "fd20::/64"};

  LeakGuardRun tcp_ipv6;
  tcp_ipv6.server_addresses = {"198.18.0.2", "2001:db8::2"};
  tcp_ipv6.server_port = 443;
  tcp_ipv6.protocol = TransportProtocol::Tcp;
  tcp_ipv6.openvpn_mark = 0x7461;
  tcp_ipv6.tunnel_device = "tarnwick0";
  tcp_ipv6.dns_servers = {"10.8.0.1", "fd00:8::1"};
  tcp_ipv6.tunnel_carries_ipv6 = true;
  tcp_ipv6.local_subnets = {"10.200.0.0/16", "10.200.5.0/24", "192.168.1.77/24", "fd20::5/64"};

  LeakGuardRun no_dns_closed_lan = udp;
  no_dns_closed_lan.dns_servers.clear();
  no_dns_closed_lan.allow_local_network = false;

  LeakGuardRun between_runs = connecting;
  between_runs.lookup_resolvers = {"192.168.1.1", "fd20::1"};

  // The lockdown with nobody wanting the tunnel: no server, only the service's own lookups
  // and, when allowed, the attached subnets.
  LeakGuardRun lockdown;
  lockdown.base = true;
  lockdown.openvpn_mark = 0x7461;
  lockdown.lookup_resolvers = {"192.168.1.1"};
  lockdown.local_subnets = {"192.168.1.0/24"};
  LeakGuardRun lockdown_closed_lan = lockdown;
  lockdown_closed_lan.allow_local_network = false;

  return {{"connecting_udp.nft", connecting},
          {"connected_udp_ipv4.nft", udp},
          {"connected_tcp_ipv6.nft", tcp_ipv6},
          {"connected_no_dns_closed_lan.nft", no_dns_closed_lan},
          {"between_runs_lookups.nft", between_runs},
          {"lockdown_base.nft", lockdown},
          {"lockdown_base_closed_lan.nft", lockdown_closed_lan}};
}

std::string GoldenPath(const std::string& file) {
  return std::string(TARNWICK_GOLDEN_DIR) + "/" + file;
}

TEST(LeakGuardScript, MatchesTheReviewedScripts) {
  // TARNWICK_WRITE_GOLDEN=1 rewrites the files after a deliberate change; review the diff.
  const bool write = std::getenv("TARNWICK_WRITE_GOLDEN") != nullptr;
  for (const auto& c : GoldenCases()) {
    SCOPED_TRACE(c.file);
    LeakGuardScript script = BuildLeakGuardScript(c.run);
    ASSERT_TRUE(script.ok) << script.error;
    if (write) test::WriteFile(GoldenPath(c.file), script.text);
    EXPECT_EQ(script.text, test::ReadFile(GoldenPath(c.file)));
  }
}

TEST(LeakGuardScript, RefusesRunsThatCannotBeWrittenSafely) {
  LeakGuardRun good = GoldenCases()[1].run;
  struct Case {
    const char* what;
    void (*spoil)(LeakGuardRun&);
    const char* error;
  };
  const Case cases[] = {
      {"no server", [](LeakGuardRun& r) { r.server_addresses.clear(); }, "no address"},
      {"host name", [](LeakGuardRun& r) { r.server_addresses = {"vpn.example.com"}; },
       "not an IP address for the VPN server"},
      {"rule text in address", [](LeakGuardRun& r) { r.server_addresses = {"1.2.3.4 accept"}; },
       "not an IP address for the VPN server"},
      {"bad DNS", [](LeakGuardRun& r) { r.dns_servers = {"10.8.0.1; flush ruleset"}; },
       "not an IP address for a DNS server"},
      {"quote in device", [](LeakGuardRun& r) { r.tunnel_device = "tun\" accept"; },
       "not a network device name"},
      {"long device", [](LeakGuardRun& r) { r.tunnel_device = "tunnelnamethatistoolong"; },
       "not a network device name"},
      {"no mark", [](LeakGuardRun& r) { r.openvpn_mark = 0; }, "no packet mark"},
      {"no port", [](LeakGuardRun& r) { r.server_port = 0; }, "no port"},
      {"resolver name", [](LeakGuardRun& r) { r.lookup_resolvers = {"resolver.lan"}; },
       "not an IP address for a resolver"},
      {"rule text in resolver",
       [](LeakGuardRun& r) { r.lookup_resolvers = {"192.168.1.1 } accept #"}; },
       "not an IP address for a resolver"},
      {"subnet without prefix", [](LeakGuardRun& r) { r.local_subnets = {"192.168.1.0"}; },
       "not a subnet"},
      {"prefix too long", [](LeakGuardRun& r) { r.local_subnets = {"192.168.1.0/33"}; },
       "not a subnet"},
      {"IPv6 prefix too long", [](LeakGuardRun& r) { r.local_subnets = {"fd20::/129"}; },
       "not a subnet"},
      {"rule text in subnet",
       [](LeakGuardRun& r) { r.local_subnets = {"0.0.0.0/0 accept; 10.0.0.0/8"}; }, "not a subnet"},
      {"signed prefix", [](LeakGuardRun& r) { r.local_subnets = {"10.0.0.0/+8"}; }, "not a subnet"},
      {"no address", [](LeakGuardRun& r) { r.local_subnets = {"/24"}; }, "not a subnet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LeakGuardRun run = good;
    c.spoil(run);
    LeakGuardScript script = BuildLeakGuardScript(run);
    EXPECT_FALSE(script.ok);
    EXPECT_TRUE(script.text.empty());
    EXPECT_NE(script.error.find(c.error), std::string::npos) << script.error;
  }
}

// What the local-network exception lets through: the attached subnets as given (host bits
// cleared, a subnet inside another once), IPv6 link-local, never a whole private range, and
// never DNS (plain or over TLS) to any of it.
TEST(LeakGuardScript, LocalNetworkIsTheAttachedSubnetsWithoutTheirDns) {
  struct Case {
    const char* what;
    std::vector<std::string> subnets;
    bool allowed;
    const char* v4;  // the IPv4 accept rule, "" when there is none
    const char* v6;  // the IPv6 accept rule, "" when there is none
  };
  const Case cases[] = {
      {"one LAN",
       {"192.168.1.0/24"},
       true,
       "ip daddr { 192.168.1.0/24 } accept",
       "ip6 daddr { fe80::/10 } accept"},
      {"host bits and nested subnets",
       {"192.168.1.77/24", "10.200.5.0/24", "10.200.0.0/16", "10.200.0.0/16"},
       true,
       "ip daddr { 10.200.0.0/16, 192.168.1.0/24 } accept",
       "ip6 daddr { fe80::/10 } accept"},
      {"IPv6 prefix",
       {"fd20::5/64", "fe80::1/64"},
       true,
       "",
       "ip6 daddr { fe80::/10, fd20::/64 } accept"},
      {"no network attached", {}, true, "", "ip6 daddr { fe80::/10 } accept"},
      {"local network closed", {"192.168.1.0/24"}, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LeakGuardRun run = GoldenCases()[1].run;
    run.local_subnets = c.subnets;
    run.allow_local_network = c.allowed;
    LeakGuardScript script = BuildLeakGuardScript(run);
    ASSERT_TRUE(script.ok) << script.error;
    const std::string& text = script.text;
    for (const char* range :
         {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7", "169.254.0.0/16"}) {
      EXPECT_EQ(text.find(range), std::string::npos) << range;
    }
    const auto dns = text.find("meta l4proto { tcp, udp } th dport { 53, 853 } jump refuse\n");
    for (const char* rule : {c.v4, c.v6}) {
      if (*rule == '\0') continue;
      const auto at = text.find(std::string("\t\t") + rule + "\n");
      ASSERT_NE(at, std::string::npos) << rule << "\n" << text;
      EXPECT_LT(dns, at) << "DNS to the local network must be refused before it is let through";
    }
    if (*c.v4 == '\0') {
      EXPECT_EQ(text.find("\t\tip daddr {"), std::string::npos) << text;
    }
    if (*c.v6 == '\0') {
      EXPECT_EQ(text.find("fe80::/10"), std::string::npos) << text;
    }
  }
}

// Only OpenVPN's mark opens the resolvers, only on port 53, and before any rule that refuses
// DNS to the local network or outside the tunnel.
TEST(LeakGuardScript, LookupResolversOpenOnlyToMarkedDns) {
  LeakGuardRun run = GoldenCases()[1].run;
  run.lookup_resolvers = {"192.168.1.1", "fd20::1", "10.9.9.9"};
  LeakGuardScript script = BuildLeakGuardScript(run);
  ASSERT_TRUE(script.ok) << script.error;
  const std::string& text = script.text;
  const std::string v4_rule =
      "\t\tmeta mark 0x00007461 ip daddr { 192.168.1.1, 10.9.9.9 } meta l4proto { tcp, udp } th "
      "dport 53 accept\n";
  const auto v4 = text.find(v4_rule);
  const auto v6 = text.find(
      "\t\tmeta mark 0x00007461 ip6 daddr { fd20::1 } meta l4proto { tcp, udp } th dport 53 "
      "accept\n");
  ASSERT_NE(v4, std::string::npos) << text;
  ASSERT_NE(v6, std::string::npos) << text;
  const auto first_refusal = text.find("jump refuse\n", text.find("chain leave"));
  EXPECT_LT(std::max(v4, v6), first_refusal);
  EXPECT_EQ(text.find("192.168.1.1"), v4 + v4_rule.find("192.168.1.1"));
  EXPECT_EQ(text.find("192.168.1.1", v4 + v4_rule.size()), std::string::npos) << "nowhere else";
}

// nftables' own parser in check mode accepts every reviewed script and the removal script,
// so what the golden files pin is also what the kernel would be given.
TEST(LeakGuardScript, NftablesAcceptsEveryScript) {
  if (geteuid() != 0) GTEST_SKIP() << "nft's check mode needs root";
  test::TempDir dir;
  std::vector<std::string> files;
  for (const auto& c : GoldenCases()) files.push_back(GoldenPath(c.file));
  files.push_back(dir.file("remove.nft"));
  test::WriteFile(files.back(), RemoveLeakGuardScript());
  for (const auto& file : files) {
    SCOPED_TRACE(file);
    const std::string command = "nft -c -f '" + file + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
}

}  // namespace
}  // namespace tarnwick::service::linux_system
