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
// UDP with an IPv4-only tunnel, over TCP with a tunnel that carries IPv6, and one whose server
// pushed no DNS and whose user keeps the local network closed.
std::vector<GoldenCase> GoldenCases() {
  LeakGuardRun connecting;
  connecting.server_addresses = {"198.18.0.2"};
  connecting.server_port = 1194;
  connecting.protocol = TransportProtocol::Udp;
  connecting.openvpn_mark = 0x7461;

  LeakGuardRun udp = connecting;
  udp.tunnel_device = "tun0";
  udp.dns_servers = {"10.8.0.1"};

  LeakGuardRun tcp_ipv6;
  tcp_ipv6.server_addresses = {"198.18.0.2", "2001:db8::2"};
  tcp_ipv6.server_port = 443;
  tcp_ipv6.protocol = TransportProtocol::Tcp;
  tcp_ipv6.openvpn_mark = 0x7461;
  tcp_ipv6.tunnel_device = "tarnwick0";
  tcp_ipv6.dns_servers = {"10.8.0.1", "fd00:8::1"};
  tcp_ipv6.tunnel_carries_ipv6 = true;

  LeakGuardRun no_dns_closed_lan = udp;
  no_dns_closed_lan.dns_servers.clear();
  no_dns_closed_lan.allow_local_network = false;

  return {{"connecting_udp.nft", connecting},
          {"connected_udp_ipv4.nft", udp},
          {"connected_tcp_ipv6.nft", tcp_ipv6},
          {"connected_no_dns_closed_lan.nft", no_dns_closed_lan}};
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
