#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::service::linux_system {

// The product's own nftables table; nothing else on the system is touched.
inline constexpr const char* kLeakGuardTable = "inet tarnwick";

enum class TransportProtocol { Udp, Tcp };

// One address, port and protocol OpenVPN may reach outside the tunnel.
struct ServerEndpoint {
  std::string address;
  std::uint16_t port = 1194;
  TransportProtocol protocol = TransportProtocol::Udp;
  bool operator==(const ServerEndpoint&) const = default;
};

// What one run needs let through while everything else is held back.
struct LeakGuardRun {
  // The VPN server's addresses, IPv4 or IPv6 literals, resolved before the table goes in (a
  // name lookup could not pass it) and pinned for the whole run.
  std::vector<std::string> server_addresses;
  std::uint16_t server_port = 1194;
  TransportProtocol protocol = TransportProtocol::Udp;
  // Servers with ports or protocols of their own (a profile's further remote lines, a proxy);
  // open to marked packets like the ones above.
  std::vector<ServerEndpoint> endpoints;
  // The packet mark OpenVPN puts on its own sockets (its `--mark`): only marked packets reach
  // the server, so no other program can use the hole to leave outside the tunnel.
  std::uint32_t openvpn_mark = 0;
  // The tunnel device once it is up; empty while OpenVPN is still connecting.
  std::string tunnel_device;
  // The DNS servers the VPN server pushed, reachable on port 53 only through the tunnel.
  std::vector<std::string> dns_servers;
  // IPv6 leaves only through a tunnel that carries it; otherwise it is held back like the rest.
  bool tunnel_carries_ipv6 = false;
  // Printers and NAS on the networks the machine is attached to stay reachable (never their
  // DNS, on port 53 or 853).
  bool allow_local_network = true;
  // Those networks, as CIDR text ("192.168.1.0/24", "fd20::/64"), the tunnel's own never among
  // them (see AttachedSubnets; InstallLeakGuard reads them when none are given). IPv6
  // link-local (fe80::/10) is always local.
  std::vector<std::string> local_subnets;
  // The system's resolvers, IP literals: the service's own lookups of VPN server names, from a
  // socket with openvpn_mark, reach them on port 53 while everything else is held back.
  std::vector<std::string> lookup_resolvers;
  // The lockdown's table while no user wants the tunnel: no server need be named, since no
  // OpenVPN of the service runs then.
  bool base = false;
};

struct LeakGuardScript {
  bool ok = false;
  // Why the run could not be described (an address or device name that is not one); never
  // half a script.
  std::string error;
  std::string text;
};

// Builds the one nftables script that replaces the table in a single transaction: loopback,
// DHCP and IPv6 neighbour discovery pass; OpenVPN's marked packets reach the server's address,
// port and protocol, and the lookup resolvers' port 53; everything through the tunnel device
// passes once it is up, except DNS to servers that were not pushed; the attached local subnets
// and IPv6 link-local pass except DNS (53 and 853); every other packet the host sends or forwards
// is rejected as administratively prohibited, so programs fail at once instead of waiting for a
// time-out. Every address, subnet and name is checked before it goes into the script. Pure
// function; any thread.
LeakGuardScript BuildLeakGuardScript(const LeakGuardRun& run);

// The subnets of the interfaces that are up now, as CIDR text with the host bits cleared:
// IPv4 and IPv6, loopback, IPv6 link-local and the named device (the tunnel; may be empty) left
// out, each subnet once. Reads the calling thread's network namespace.
std::vector<std::string> AttachedSubnets(const std::string& excludeDevice);

// The script that removes the table; it succeeds also when the table is not there.
std::string RemoveLeakGuardScript();

// Runs an nftables script through libnftables as one transaction: all of it or nothing.
// Returns an empty string on success, nftables' own message otherwise. Needs CAP_NET_ADMIN in
// the calling thread's network namespace.
std::string RunNftScript(const std::string& script);

// Builds and applies the table for the run, replacing any earlier one atomically, so there is
// no moment without protection between two versions. A run that allows the local network but
// names no subnets gets those attached now (AttachedSubnets of its tunnel device). Empty on
// success, else why not.
std::string InstallLeakGuard(const LeakGuardRun& run);

// Removes the table; everything flows by the normal routes again. Empty on success.
std::string RemoveLeakGuard();

}  // namespace tarnwick::service::linux_system
