#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "service/linux/remote_pin.h"

namespace tarnwick::service::linux_system {

// The name servers the service's own lookups ask: those of resolv.conf, or systemd-resolved's
// upstream ones when resolv.conf names its local stub (whose own queries carry no mark and
// would be held back by a kill switch). IP literals.
std::vector<std::string> LookupResolvers();

// Resolves a host name (or checks a literal) from /etc/hosts and those name servers, with every
// packet carrying mark, so that a kill switch that lets marked lookups through need not come
// down while the next run's servers are looked up. The addresses, most preferred first, or none
// when the name cannot be resolved within the time-out. Blocking.
std::vector<std::string> MarkedLookup(const std::string& host, AddressFamily family,
                                      std::uint32_t mark,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace tarnwick::service::linux_system
