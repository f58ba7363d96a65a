#pragma once

#include <memory>
#include <string>

#include "service/linux/pushed_dns.h"

struct sd_bus;

namespace tarnwick::service::linux_system {

// Hands pushed DNS to systemd-resolved for the tunnel's link over its D-Bus API
// (org.freedesktop.resolve1.Manager), so that resolved sends every lookup through the tunnel:
// the routing domain "~." plus the pushed domains, the link as default route, DNS over TLS off
// (the pushed servers speak plain DNS inside the tunnel), then the servers, then its caches
// are flushed so no answer from the local network's resolver is served afterwards. The
// servers come last so that the link never has servers without its routing. Revert() hands
// the link back to resolved's defaults. Calls are blocking method calls on the bus given;
// one thread at a time.
class ResolvedDns {
 public:
  // Takes its own reference to the bus: the system bus, or any other connection to a bus
  // where org.freedesktop.resolve1 answers.
  explicit ResolvedDns(sd_bus* bus);
  ~ResolvedDns();
  ResolvedDns(const ResolvedDns&) = delete;
  ResolvedDns& operator=(const ResolvedDns&) = delete;

  // Connects to the system bus; null with the reason in error when it cannot.
  static std::unique_ptr<ResolvedDns> OnSystemBus(std::string& error);

  // Empty on success, else which call failed and resolved's reason. Nothing is called when
  // no server was pushed.
  std::string Apply(int interface_index, const PushedDns& dns);
  std::string Revert(int interface_index);

 private:
  sd_bus* bus_;
};

}  // namespace tarnwick::service::linux_system
