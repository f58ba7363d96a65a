#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "service/linux/leak_guard.h"

namespace tarnwick::service::linux_system {

// Which addresses a name may resolve to for a remote: the protocol's family ("udp4", "tcp6")
// or either.
enum class AddressFamily { Any, V4, V6 };

// Resolves a host name (or checks a literal); the addresses, most preferred first, or none.
using HostResolver =
    std::function<std::vector<std::string>(const std::string& host, AddressFamily)>;

struct PinnedProfile {
  bool ok = false;
  // Which name could not be resolved.
  std::string error;
  // The profile with every server and proxy host replaced by the address it resolved to.
  // Each line stays where it was, so OpenVPN's messages keep the user's line numbers.
  std::string copy;
  // What OpenVPN may reach outside the tunnel: each pinned address with its port and protocol.
  std::vector<ServerEndpoint> servers;
};

// Pins the servers of a checked profile for one run: each `remote` (top level and in
// <connection> blocks) and `http-proxy` host is resolved once, now, before the leak guard
// goes in, and the copy names the address instead, so OpenVPN cannot reach a
// different one outside the guard. `remote-random-hostname` (which would send OpenVPN to look
// up a name of its own making) is left out of the copy. Ports and protocols follow OpenVPN's
// rules: a remote's own words, else the block's or the profile's `rport`/`port`/`proto`, else
// 1194/udp.
PinnedProfile PinRemotes(std::string_view copy, const HostResolver& resolve);

}  // namespace tarnwick::service::linux_system
