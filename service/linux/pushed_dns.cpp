/*
 * Turns the environment OpenVPN gives its programs into pushed DNS servers, search domains and
 * routing domains. Variables are picked by name pattern, and their numeric parts are parsed.
 * Values are sorted by those numbers, then each is checked as an IP literal or a plain domain, and
 * only the first copy of any value is kept. The newer `dns` variables win whenever they yield a
 * server; otherwise the `foreign_option_` dhcp-option lines are read instead.
 */
#include "service/linux/pushed_dns.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <sstream>
#include <utility>

namespace tarnwick::service::linux_system {
namespace {

// inet_pton writes the parsed address here and it is thrown away; 16 bytes is room enough for the
// larger family, IPv6.
bool IsAddress(const std::string& text) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// Letters, digits, '-' and '_' in dot-separated labels of 1 to 63 characters.
bool IsDomain(const std::string& text) {
  // 253 characters is the longest name DNS carries in text form, so longer input is refused before
  // any label is counted.
  if (text.empty() || text.size() > 253) return false;
  std::size_t label = 0;
  for (char c : text) {
    if (c == '.') {
      // An empty label, from a leading dot or two dots in a row, refuses the whole name.
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_';
    if (!plain || ++label > 63) return false;
  }
  // A trailing dot is accepted: "corp.example." ends with label 0 but is longer than one
  // character.
  return label > 0 || text.size() > 1;
}

void AddOnce(std::vector<std::string>& list, const std::string& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

// Only the whole text as a number counts: "12" gives 12, while "1a", "" and a value too large for
// int give nothing.
std::optional<int> ParseNumber(std::string_view text) {
  int value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

// "prefix{n}suffix{m}" with both numbers, e.g. dns_server_{n}_address_{m}; the numbers or
// nothing.
std::optional<std::pair<int, int>> TwoNumbers(const std::string& name, std::string_view prefix,
                                              std::string_view middle) {
  // For "dns_server_2_address_1", rest is "2_address_1", the middle is found at 1 and the result
  // is (2, 1); a name without both numbers is skipped.
  if (name.rfind(prefix, 0) != 0) return std::nullopt;
  std::string_view rest = std::string_view(name).substr(prefix.size());
  std::size_t at = rest.find(middle);
  if (at == std::string_view::npos) return std::nullopt;
  auto first = ParseNumber(rest.substr(0, at));
  auto second = ParseNumber(rest.substr(at + middle.size()));
  if (!first || !second) return std::nullopt;
  return std::pair{*first, *second};
}

std::optional<int> OneNumber(const std::string& name, std::string_view prefix) {
  if (name.rfind(prefix, 0) != 0) return std::nullopt;
  return ParseNumber(std::string_view(name).substr(prefix.size()));
}

// The values of the variables that match, ordered by their numbers rather than by name, so
// that _10 comes after _9.
template <typename Key, typename Match>
std::vector<std::string> Ordered(const std::map<std::string, std::string>& environment,
                                 Match match) {
  // The map hands names over in text order, where "_10" sorts before "_9". Sorting by the parsed
  // key (server number, then address number for pairs) fixes that. The stable sort keeps text
  // order between names that parse to the same key, such as "_01" and "_1".
  std::vector<std::pair<Key, std::string>> found;
  for (const auto& [name, value] : environment) {
    if (auto key = match(name)) found.emplace_back(*key, value);
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> values;
  for (auto& entry : found) values.push_back(std::move(entry.second));
  return values;
}

PushedDns FromDnsOption(const std::map<std::string, std::string>& environment) {
  PushedDns dns;
  for (const auto& value : Ordered<std::pair<int, int>>(environment, [](const std::string& n) {
         return TwoNumbers(n, "dns_server_", "_address_");
       })) {
    if (IsAddress(value)) AddOnce(dns.servers, value);
  }
  for (const auto& value : Ordered<std::pair<int, int>>(environment, [](const std::string& n) {
         return TwoNumbers(n, "dns_server_", "_resolve_domain_");
       })) {
    if (IsDomain(value)) AddOnce(dns.routing_domains, value);
  }
  for (const auto& value : Ordered<int>(
           environment, [](const std::string& n) { return OneNumber(n, "dns_search_domain_"); })) {
    if (IsDomain(value)) AddOnce(dns.search_domains, value);
  }
  return dns;
}

PushedDns FromDhcpOptions(const std::map<std::string, std::string>& environment) {
  PushedDns dns;
  for (const auto& value : Ordered<int>(
           environment, [](const std::string& n) { return OneNumber(n, "foreign_option_"); })) {
    std::istringstream words(value);
    std::string directive, kind, argument, extra;
    if (!(words >> directive >> kind >> argument) || (words >> extra)) continue;
    if (directive != "dhcp-option") continue;
    if (kind == "DNS" || kind == "DNS6") {
      if (IsAddress(argument)) AddOnce(dns.servers, argument);
    } else if (kind == "DOMAIN" || kind == "DOMAIN-SEARCH") {
      if (IsDomain(argument)) AddOnce(dns.search_domains, argument);
    } else if (kind == "DOMAIN-ROUTE") {
      if (IsDomain(argument)) AddOnce(dns.routing_domains, argument);
    }
  }
  return dns;
}

}  // namespace

PushedDns ParsePushedDns(const std::map<std::string, std::string>& environment) {
  PushedDns dns = FromDnsOption(environment);
  // When the `dns` variables name any server, they are used alone with their own routing and
  // search domains, and the dhcp-option lines are not read.
  if (!dns.servers.empty()) return dns;
  PushedDns legacy = FromDhcpOptions(environment);
  // A `dns search-domains` without servers still names the domains to search.
  for (const auto& domain : dns.search_domains) AddOnce(legacy.search_domains, domain);
  // Here the dhcp-option servers and domains come first and the `dns` search domains follow unless
  // already present; `dns` routing domains are not included.
  return legacy;
}

}  // namespace tarnwick::service::linux_system
