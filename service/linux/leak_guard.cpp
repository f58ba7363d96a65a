#include "service/linux/leak_guard.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <nftables/libnftables.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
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

// One subnet with its host bits cleared, and the text nftables reads for it.
struct Subnet {
  Family family = Family::None;
  std::array<unsigned char, 16> network{};
  unsigned prefix = 0;
  std::string text;
};

std::size_t SizeOf(Family family) {
  return family == Family::V4 ? 4 : 16;
}

// Clears the bits after the first prefix bits of an address of size bytes.
void ClearHostBits(unsigned char* address, std::size_t size, unsigned prefix) {
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned kept = prefix >= 8 * (i + 1) ? 8 : (prefix > 8 * i ? prefix - 8 * i : 0);
    address[i] &= static_cast<unsigned char>(0xff00u >> kept);
  }
}

std::optional<Subnet> SubnetOf(const unsigned char* address, Family family, unsigned prefix) {
  const std::size_t size = SizeOf(family);
  if (prefix > 8 * size) return std::nullopt;
  Subnet subnet{family, {}, prefix, {}};
  std::memcpy(subnet.network.data(), address, size);
  ClearHostBits(subnet.network.data(), size, prefix);
  char text[INET6_ADDRSTRLEN];
  if (!inet_ntop(family == Family::V4 ? AF_INET : AF_INET6, subnet.network.data(), text,
                 sizeof text)) {
    return std::nullopt;
  }
  subnet.text = std::string(text) + "/" + std::to_string(prefix);
  return subnet;
}

// "address/prefix" with a decimal prefix that fits the address; nothing else.
std::optional<Subnet> ParseSubnet(const std::string& cidr) {
  const auto slash = cidr.find('/');
  if (slash == std::string::npos || slash + 1 == cidr.size() || cidr.size() - slash > 4) {
    return std::nullopt;
  }
  const std::string digits = cidr.substr(slash + 1);
  if (digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const std::string address = cidr.substr(0, slash);
  unsigned char buffer[16];
  const auto prefix = static_cast<unsigned>(std::stoul(digits));
  if (inet_pton(AF_INET, address.c_str(), buffer) == 1) return SubnetOf(buffer, Family::V4, prefix);
  if (inet_pton(AF_INET6, address.c_str(), buffer) == 1) {
    return SubnetOf(buffer, Family::V6, prefix);
  }
  return std::nullopt;
}

bool Covers(const Subnet& wide, const Subnet& narrow) {
  if (wide.family != narrow.family || wide.prefix > narrow.prefix) return false;
  auto masked = narrow.network;
  ClearHostBits(masked.data(), SizeOf(narrow.family), wide.prefix);
  return masked == wide.network;
}

// The subnets of one family, widest first, each left out that a wider one holds: nftables
// refuses overlapping intervals in one set.
std::vector<std::string> DisjointSubnets(const std::vector<std::string>& cidrs, Family family) {
  std::vector<Subnet> subnets;
  for (const auto& cidr : cidrs) {
    if (auto subnet = ParseSubnet(cidr); subnet && subnet->family == family) {
      subnets.push_back(std::move(*subnet));
    }
  }
  std::stable_sort(subnets.begin(), subnets.end(),
                   [](const Subnet& a, const Subnet& b) { return a.prefix < b.prefix; });
  std::vector<Subnet> kept;
  for (const auto& subnet : subnets) {
    const bool held = std::any_of(kept.begin(), kept.end(),
                                  [&](const Subnet& wide) { return Covers(wide, subnet); });
    if (!held) kept.push_back(subnet);
  }
  std::vector<std::string> texts;
  for (const auto& subnet : kept) texts.push_back(subnet.text);
  return texts;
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

// "{ a, b }", or "" when there is nothing.
std::string BracedSet(const std::vector<std::string>& items) {
  std::string set;
  for (const auto& item : items) {
    set += set.empty() ? "{ " : ", ";
    set += item;
  }
  return set.empty() ? set : set + " }";
}

// "{ a, b }" of the addresses of one family, or "" when there are none.
std::string SetOf(const std::vector<std::string>& addresses, Family family) {
  std::vector<std::string> ofFamily;
  for (const auto& address : addresses) {
    if (FamilyOf(address) == family) ofFamily.push_back(address);
  }
  return BracedSet(ofFamily);
}

std::string CheckRun(const LeakGuardRun& run) {
  if (!run.base && run.server_addresses.empty() && run.endpoints.empty()) {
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
    if (FamilyOf(address) == Family::None) return "not an IP address for a resolver";
  }
  for (const auto& subnet : run.local_subnets) {
    if (!ParseSubnet(subnet)) return "not a subnet for the local network";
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
  for (const auto& endpoint : run.endpoints) {
    AddServerRule(out, {endpoint.address}, endpoint.port, endpoint.protocol, run.openvpn_mark);
  }
}

// The service's own lookups of server names carry OpenVPN's mark, so a guard that stays up
// between two runs still lets the next server be found, and nothing unmarked uses the hole.
void AddLookupRules(std::ostringstream& out, const LeakGuardRun& run) {
  char mark[16];
  std::snprintf(mark, sizeof mark, "0x%08x", run.openvpn_mark);
  for (auto [family, match] : {std::pair{Family::V4, "ip"}, std::pair{Family::V6, "ip6"}}) {
    std::string resolvers = SetOf(run.lookup_resolvers, family);
    if (resolvers.empty()) continue;
    out << "\t\tmeta mark " << mark << " " << match << " daddr " << resolvers
        << " meta l4proto { tcp, udp } th dport 53 accept\n";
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

// DNS to the local network is refused, plain or over TLS, so a resolver there cannot answer
// for the tunnel's.
void AddLocalNetworkRules(std::ostringstream& out, const LeakGuardRun& run) {
  if (!run.allow_local_network) return;
  out << "\t\tmeta l4proto { tcp, udp } th dport { 53, 853 } jump refuse\n";
  const std::string v4 = BracedSet(DisjointSubnets(run.local_subnets, Family::V4));
  if (!v4.empty()) out << "\t\tip daddr " << v4 << " accept\n";
  std::vector<std::string> v6 = {"fe80::/10"};
  v6.insert(v6.end(), run.local_subnets.begin(), run.local_subnets.end());
  out << "\t\tip6 daddr " << BracedSet(DisjointSubnets(v6, Family::V6)) << " accept\n";
}

unsigned PrefixOfMask(const unsigned char* mask, std::size_t size) {
  unsigned prefix = 0;
  for (std::size_t i = 0; i < size; ++i) prefix += std::popcount(mask[i]);
  return prefix;
}

// The subnet of one interface address; nothing for other families and IPv6 link-local, which
// the guard lets through whole.
std::optional<std::string> SubnetOfInterface(const sockaddr& address, const sockaddr& netmask) {
  std::optional<Subnet> subnet;
  if (address.sa_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(address).sin_addr;
    const auto& m = reinterpret_cast<const sockaddr_in&>(netmask).sin_addr;
    subnet = SubnetOf(reinterpret_cast<const unsigned char*>(&a), Family::V4,
                      PrefixOfMask(reinterpret_cast<const unsigned char*>(&m), 4));
  } else if (address.sa_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    const auto& m = reinterpret_cast<const sockaddr_in6&>(netmask).sin6_addr;
    if (IN6_IS_ADDR_LINKLOCAL(&a)) return std::nullopt;
    subnet = SubnetOf(a.s6_addr, Family::V6, PrefixOfMask(m.s6_addr, 16));
  }
  if (!subnet) return std::nullopt;
  return subnet->text;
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
  AddLookupRules(out, run);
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

std::vector<std::string> AttachedSubnets(const std::string& excludeDevice) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, &freeifaddrs);
  std::vector<std::string> found;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || !entry->ifa_netmask || !(entry->ifa_flags & IFF_UP) ||
        (entry->ifa_flags & IFF_LOOPBACK) || excludeDevice == entry->ifa_name) {
      continue;
    }
    if (auto subnet = SubnetOfInterface(*entry->ifa_addr, *entry->ifa_netmask);
        subnet && std::find(found.begin(), found.end(), *subnet) == found.end()) {
      found.push_back(std::move(*subnet));
    }
  }
  return found;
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
  if (run.allow_local_network && run.local_subnets.empty()) {
    LeakGuardRun attached = run;
    attached.local_subnets = AttachedSubnets(run.tunnel_device);
    if (!attached.local_subnets.empty()) return InstallLeakGuard(attached);
  }
  LeakGuardScript script = BuildLeakGuardScript(run);
  if (!script.ok) return script.error;
  return RunNftScript(script.text);
}

std::string RemoveLeakGuard() {
  return RunNftScript(RemoveLeakGuardScript());
}

}  // namespace tarnwick::service::linux_system
