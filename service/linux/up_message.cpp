/*
 * Turns a name-to-value map into the up message and back. Encoding keeps forwarded names with
 * bounded, NUL-free values, as "name=value" plus a NUL in map order, until a bound is reached.
 * Decoding checks every entry with the same IsForwardedName and PlainValue, and refuses the whole
 * message on the first entry that breaks a rule.
 */
#include "service/linux/up_message.h"

namespace tarnwick::service::linux_system {
namespace {

// The name must be longer than the prefix: "route_" alone is not forwarded, "route_1" is.
bool HasPrefix(std::string_view name, std::string_view prefix) {
  return name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix;
}

bool PlainName(std::string_view name) {
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return !name.empty();
}

// An empty value is allowed. A NUL would end the entry early.
bool PlainValue(std::string_view value) {
  return value.size() <= kUpValueMaxBytes && value.find('\0') == std::string_view::npos;
}

}  // namespace

bool IsForwardedName(std::string_view name) {
  if (!PlainName(name)) return false;
  return name == "dev" || HasPrefix(name, "ifconfig_") || HasPrefix(name, "route_") ||
         HasPrefix(name, "dns_") || HasPrefix(name, "foreign_option_");
}

std::string EncodeUpMessage(const std::map<std::string, std::string>& environment) {
  std::string message;
  std::size_t entries = 0;
  for (const auto& [name, value] : environment) {
    if (!IsForwardedName(name) || !PlainValue(value)) continue;
    // The '=' and the closing NUL count too: dev=tun0 takes 3+1+4+1 = 9 bytes.
    const std::size_t size = name.size() + 1 + value.size() + 1;
    // Stops at the first entry that would not fit, so later, smaller entries are left out too.
    if (entries == kUpMessageMaxEntries || message.size() + size > kUpMessageMaxBytes) break;
    message += name + "=" + value;
    message += '\0';
    ++entries;
  }
  return message;
}

std::optional<std::map<std::string, std::string>> DecodeUpMessage(std::string_view message) {
  if (message.size() > kUpMessageMaxBytes) return std::nullopt;
  std::map<std::string, std::string> entries;
  while (!message.empty()) {
    const auto end = message.find('\0');
    // Every entry must end in a NUL, so a message without a final NUL is refused. An empty message
    // gives an empty map.
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view entry = message.substr(0, end);
    message.remove_prefix(end + 1);
    const auto equals = entry.find('=');
    // Splits at the first '=', so a value may itself contain '='.
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view name = entry.substr(0, equals);
    const std::string_view value = entry.substr(equals + 1);
    if (!IsForwardedName(name) || !PlainValue(value)) return std::nullopt;
    if (entries.size() == kUpMessageMaxEntries) return std::nullopt;
    // A repeated name refuses the message.
    if (!entries.emplace(name, value).second) return std::nullopt;
  }
  return entries;
}

}  // namespace tarnwick::service::linux_system
