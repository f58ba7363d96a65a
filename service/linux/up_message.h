#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::service::linux_system {

// What the up plugin hands the service once OpenVPN has brought the tunnel up: the tunnel's
// device, addresses, routes and the DNS settings the server pushed, as OpenVPN put them in the
// plugin's environment. Nothing else of that environment leaves the plugin.

// Bounds on one message: the service reads no more, and the plugin sends no more.
inline constexpr std::size_t kUpMessageMaxBytes = 64 * 1024;
inline constexpr std::size_t kUpMessageMaxEntries = 512;
inline constexpr std::size_t kUpValueMaxBytes = 1024;

// The first byte of the service's answer: the tunnel may be used, or it may not (the reason
// follows).
inline constexpr char kUpAccepted = '+';
inline constexpr char kUpRefused = '-';

// `dev`, `ifconfig_*`, `route_*`, `dns_*` and `foreign_option_*`; names of lower-case letters,
// digits and '_' only.
bool IsForwardedName(std::string_view name);

// "name=value" entries separated by NUL bytes, forwarded names only, in name order; entries
// past the bounds and values too long are left out.
std::string EncodeUpMessage(const std::map<std::string, std::string>& environment);

// The entries of a message; nullopt when it breaks the format or a bound, or names anything
// that is not forwarded.
std::optional<std::map<std::string, std::string>> DecodeUpMessage(std::string_view message);

}  // namespace tarnwick::service::linux_system
