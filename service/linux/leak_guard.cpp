#include "service/linux/leak_guard.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <nftables/libnftables.h>

#include <cstdio>
#include <memory>
#include <sstream>

namespace tarnwick::service::linux_system {
namespace {

enum class Family { None, V4, V6 };

Family FamilyOf(const std::string& address) {
  unsigned char buffer[16];
  if (inet_pton(AF_INET, address.c_str(), buffer) == 1) return Family::V4;
  if (inet_pton(AF_INET6, address.c_str(), buffer) == 1) return Family::V6;
  return Family::None;
}

// Interface names go into the script in quotes: letters, digits and a few marks only, so a
// name can never end the quote.
bool IsDeviceName(const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..") return false;
  for (char c : name) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '_' || c == '-' || c == '.';
    if (!plain) return false;
  }
  return true;
}

// "{ a, b }" of the addresses of one family, or "" when there are none.
std::string SetOf(const std::vector<std::string>& addresses, Family family) {
  std::string set;
  for (const auto& address : addresses) {
    if (FamilyOf(address) != family) continue;
    set += set.empty() ? "{ " : ", ";
    set += address;
  }
  return set.empty() ? set : set + " }";
}

std::string CheckRun(const LeakGuardRun& run) {
  if (run.server_addresses.empty() && run.endpoints.empty()) {
    return "no address for the VPN server";
  }
  for (const auto& address : run.server_addresses) {
    if (FamilyOf(address) == Family::None) return "not an IP address for the VPN server";
  }
  for (const auto& endpoint : run.endpoints) {
    if (FamilyOf(endpoint.address) == Family::None) return "not an IP address for the VPN server";
    if (endpoint.port == 0) return "no port for the VPN server";
  }
  for (const auto& address : run.dns_servers) {
    if (FamilyOf(address) == Family::None) return "not an IP address for a DNS server";
  }
  for (const auto& address : run.lookup_resolvers) {
    if (FamilyOf(address) == Family::None) return "not an IP address for a name server";
  }
  if (!run.server_addresses.empty() && run.server_port == 0) return "no port for the VPN server";
  if (run.openvpn_mark == 0) return "no packet mark for OpenVPN";
  if (!run.tunnel_device.empty() && !IsDeviceName(run.tunnel_device)) {
    return "not a network device name for the tunnel";
  }
  return {};
}

void AddServerRule(std::ostringstream& out, const std::vector<std::string>& addresses,
                   std::uint16_t port, TransportProtocol transport, std::uint32_t packet_mark) {
  const char* protocol = transport == TransportProtocol::Udp ? "udp" : "tcp";
  char mark[16];
  std::snprintf(mark, sizeof mark, "0x%08x", packet_mark);
  for (auto [family, match] : {std::pair{Family::V4, "ip"}, std::pair{Family::V6, "ip6"}}) {
    std::string servers = SetOf(addresses, family);
    if (servers.empty()) continue;
    out << "\t\tmeta mark " << mark << " " << match << " daddr " << servers << " " << protocol
        << " dport " << port << " accept\n";
  }
}

void AddServerRules(std::ostringstream& out, const LeakGuardRun& run) {
  AddServerRule(out, run.server_addresses, run.server_port, run.protocol, run.openvpn_mark);
  char mark[16];
  std::snprintf(mark, sizeof mark, "0x%08x", run.openvpn_mark);
  for (auto [family, match] : {std::pair{Family::V4, "ip"}, std::pair{Family::V6, "ip6"}}) {
    std::string resolvers = SetOf(run.lookup_resolvers, family);
    if (resolvers.empty()) continue;
    out << "\t\tmeta mark " << mark << " " << match << " daddr " << resolvers
        << " meta l4proto { tcp, udp } th dport 53 accept\n";
  }
  for (const auto& endpoint : run.endpoints) {
    AddServerRule(out, {endpoint.address}, endpoint.port, endpoint.protocol, run.openvpn_mark);
  }
}

// DNS through the tunnel goes only to the pushed servers; when none were pushed the system's
// resolver is left as it was and its lookups, through the tunnel, are no leak.
void AddTunnelRules(std::ostringstream& out, const LeakGuardRun& run) {
  if (run.tunnel_device.empty()) return;
  const std::string device = "oifname \"" + run.tunnel_device + "\"";
  if (!run.dns_servers.empty()) {
    for (auto [family, match] : {std::pair{Family::V4, "ip"}, std::pair{Family::V6, "ip6"}}) {
      std::string servers = SetOf(run.dns_servers, family);
      if (servers.empty()) continue;
      out << "\t\t" << device << " " << match << " daddr " << servers
          << " meta l4proto { tcp, udp } th dport 53 accept\n";
    }
    out << "\t\t" << device << " meta l4proto { tcp, udp } th dport 53 jump refuse\n";
  }
  if (run.tunnel_carries_ipv6) {
    out << "\t\t" << device << " accept\n";
  } else {
    out << "\t\t" << device << " meta nfproto ipv4 accept\n";
  }
}

void AddLocalNetworkRules(std::ostringstream& out, const LeakGuardRun& run) {
  if (!run.allow_local_network) return;
  out << "\t\tmeta l4proto { tcp, udp } th dport 53 jump refuse\n";
  out << "\t\tip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16 } accept\n";
  out << "\t\tip6 daddr { fe80::/10, fc00::/7 } accept\n";
}

}  // namespace

LeakGuardScript BuildLeakGuardScript(const LeakGuardRun& run) {
  LeakGuardScript script;
  script.error = CheckRun(run);
  if (!script.error.empty()) return script;
  std::ostringstream out;
  // Adding the table before deleting it makes the delete succeed on a first run; all three
  // statements are one transaction, so the old table stays until the new one is whole.
  out << "add table " << kLeakGuardTable << "\n";
  out << "delete table " << kLeakGuardTable << "\n";
  out << "table " << kLeakGuardTable << " {\n";
  out << "\tchain refuse {\n";
  out << "\t\tcounter reject with icmpx admin-prohibited\n";
  out << "\t}\n\n";
  // The rules are one chain that both the host's own packets and those it forwards (virtual
  // machines, containers) pass through: either could otherwise leave outside the tunnel.
  out << "\tchain leave {\n";
  out << "\t\toifname \"lo\" accept\n";
  out << "\t\tudp sport 68 udp dport 67 accept\n";
  out << "\t\ticmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } "
         "accept\n";
  AddServerRules(out, run);
  AddTunnelRules(out, run);
  AddLocalNetworkRules(out, run);
  out << "\t\tjump refuse\n";
  out << "\t}\n\n";
  out << "\tchain output {\n";
  out << "\t\ttype filter hook output priority filter; policy drop;\n";
  out << "\t\tjump leave\n";
  out << "\t}\n\n";
  out << "\tchain forward {\n";
  out << "\t\ttype filter hook forward priority filter; policy drop;\n";
  out << "\t\tjump leave\n";
  out << "\t}\n";
  out << "}\n";
  script.ok = true;
  script.text = out.str();
  return script;
}

std::string RemoveLeakGuardScript() {
  return std::string("add table ") + kLeakGuardTable + "\ndelete table " + kLeakGuardTable + "\n";
}

std::string RunNftScript(const std::string& script) {
  std::unique_ptr<nft_ctx, decltype(&nft_ctx_free)> context(nft_ctx_new(NFT_CTX_DEFAULT),
                                                            &nft_ctx_free);
  if (!context) return "nftables could not be started";
  nft_ctx_buffer_output(context.get());
  nft_ctx_buffer_error(context.get());
  if (nft_run_cmd_from_buffer(context.get(), script.c_str()) == 0) return {};
  std::string message = nft_ctx_get_error_buffer(context.get());
  while (!message.empty() && message.back() == '\n') message.pop_back();
  return message.empty() ? "nftables refused the rules" : message;
}

std::string InstallLeakGuard(const LeakGuardRun& run) {
  LeakGuardScript script = BuildLeakGuardScript(run);
  if (!script.ok) return script.error;
  return RunNftScript(script.text);
}

std::string RemoveLeakGuard() {
  return RunNftScript(RemoveLeakGuardScript());
}

}  // namespace tarnwick::service::linux_system
