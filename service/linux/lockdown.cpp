/*
 * Reads and writes the machine-wide guard settings as a two-line text file, and builds the leak
 * guard run used when no tunnel is wanted. Reading starts from the defaults and lets each
 * recognised line override them. Writing goes through a synced temporary file that is renamed over
 * the target.
 */
#include "service/linux/lockdown.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "service/linux/marked_lookup.h"
#include "service/linux/protection.h"

namespace tarnwick::service::linux_system {

GuardSettings ReadGuardSettings(const std::string& path) {
  GuardSettings settings;
  std::ifstream in(path);
  std::string line;
  // A missing file ends the loop at once, so the defaults come back. A line with a trailing space
  // or carriage return matches nothing, and a later line overrides an earlier one.
  while (std::getline(in, line)) {
    if (line == "lockdown on") settings.lockdown = true;
    if (line == "lockdown off") settings.lockdown = false;
    if (line == "allow-local-network on") settings.allowLocalNetwork = true;
    if (line == "allow-local-network off") settings.allowLocalNetwork = false;
  }
  return settings;
}

std::string WriteGuardSettings(const std::string& path, const GuardSettings& settings) {
  const std::string text = std::string("lockdown ") + (settings.lockdown ? "on" : "off") +
                           "\nallow-local-network " + (settings.allowLocalNetwork ? "on" : "off") +
                           "\n";
  // The temporary sits in the same directory, so the rename replaces the target in one step. The
  // fsync before it keeps a crash from leaving an empty file in place.
  const std::string temporary = path + ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return "cannot write " + temporary;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  // On any failure the temporary is removed and the old file stays as it was.
  if (!written || !synced || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return "cannot write " + path;
  }
  return {};
}

LeakGuardRun BaseGuardRun(const GuardSettings& settings) {
  LeakGuardRun run;
  run.base = true;
  run.openvpn_mark = kOpenVpnMark;
  run.lookup_resolvers = LookupResolvers();
  run.allow_local_network = settings.allowLocalNetwork;
  return run;
}

}  // namespace tarnwick::service::linux_system
