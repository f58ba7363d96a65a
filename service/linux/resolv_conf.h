#pragma once

#include <string>

#include "service/linux/pushed_dns.h"

namespace tarnwick::service::linux_system {

// The first line of every resolv.conf this module writes: how a later start knows the file is
// still its own.
inline constexpr const char* kResolvConfMarker =
    "# Written by Tarnwick VPN while connected; the previous file comes back on disconnect.";

// The resolv.conf text for pushed DNS: at most three name servers (the C library reads no
// more), then the search domains. Pure function.
std::string ResolvConfText(const PushedDns& dns);

// True when systemd-resolved answers the system's lookups: resolv.conf is a link to one of
// its files or names only its stub listener.
bool ResolvedManagesResolvConf(const std::string& resolv_conf_path);

// Points the system's resolver at pushed DNS servers by rewriting resolv.conf, for systems
// without systemd-resolved. (Systems that use the `resolvconf` program are served by this
// path too for now; handing the settings to that program instead is still to come.)
//
// What resolv.conf read as before is kept in a backup on persistent storage first. The file is
// written in place, a link into its target, never replaced by a rename: the service's sandbox
// makes only that one file (or the link's directory under /run) writable, not /etc. The new
// text is written over the old before the file is cut to size, so a crash leaves the old text
// or the new one at its start, and the backup tells which. Restore() puts the original back; it
// finds the backup on disk and needs nothing from the object that applied, so it also undoes
// what a process that crashed left behind. Not thread-safe; one per system.
class ResolvConf {
 public:
  ResolvConf(std::string resolv_conf_path = "/etc/resolv.conf",
             std::string backup_path = "/var/lib/tarnwick/resolv.conf.backup");

  // Writes the pushed settings; nothing at all is changed when no server was pushed. Applying
  // again (a reconnect with new settings) keeps the first backup. Empty on success, else why.
  std::string Apply(const PushedDns& dns);

  // Puts the backed-up file back, when there is a backup and resolv.conf is still the one this
  // module wrote; if something else has rewritten it since (a DHCP client on a new network),
  // that newer file stays and the backup is dropped. Empty on success, else why.
  std::string Restore();

 private:
  std::string path_;
  std::string backup_path_;
};

}  // namespace tarnwick::service::linux_system
