#pragma once

#include <map>
#include <string>
#include <vector>

namespace tarnwick::service::linux_system {

// The DNS settings a VPN server pushed, as OpenVPN puts them in the environment of the
// programs it runs (an --up program, for one).
struct PushedDns {
  // IPv4 and IPv6 literals, most preferred first.
  std::vector<std::string> servers;
  // Domains appended to short names (DOMAIN, DOMAIN-SEARCH, `dns search-domains`).
  std::vector<std::string> search_domains;
  // Domains whose lookups go to these servers without being search domains (`dns server n
  // resolve-domains`, DOMAIN-ROUTE).
  std::vector<std::string> routing_domains;

  // Nothing is changed on the system for a server that pushed no DNS servers.
  bool empty() const { return servers.empty(); }
};

// Reads OpenVPN 2.6's `dns_server_{n}_address_{m}`, `dns_server_{n}_resolve_domain_{m}` and
// `dns_search_domain_{n}` when the server used `dns`, else the older `foreign_option_{n}` =
// `dhcp-option DNS|DNS6|DOMAIN|DOMAIN-SEARCH|DOMAIN-ROUTE ...`. Servers of a lower `n` (higher
// priority) come first. Anything that is not an IP address or a plain domain name is left
// out, so nothing the server sends can add lines or options to a resolver's configuration.
// Pure function; any thread.
PushedDns ParsePushedDns(const std::map<std::string, std::string>& environment);

}  // namespace tarnwick::service::linux_system
