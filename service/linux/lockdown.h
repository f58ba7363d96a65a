#pragma once

#include <string>

#include "service/linux/leak_guard.h"

namespace tarnwick::service::linux_system {

// The settings of the guard that the service keeps for the machine, root-owned, in its state
// directory: they hold for every user and outlive the service and a reboot.
struct GuardSettings {
  // "Block all traffic when the VPN is not connected": the base table stays while no tunnel
  // is up, from boot on.
  bool lockdown = false;
  // The attached local subnets pass every guard (never their DNS).
  bool allowLocalNetwork = true;
  bool operator==(const GuardSettings&) const = default;
};

// The settings in the file; the defaults where it is missing or a line is not one of ours
// ("lockdown on|off", "allow-local-network on|off").
GuardSettings ReadGuardSettings(const std::string& path);
// Replaces the file in one step (mode 0600), so a crash or a reboot leaves the old settings or
// the new. Empty on success, else why not.
std::string WriteGuardSettings(const std::string& path, const GuardSettings& settings);

// What the lockdown lets through with no tunnel wanted: loopback, DHCP and neighbour
// discovery, the service's own marked lookups to the system's resolvers, and the attached
// subnets when allowed.
LeakGuardRun BaseGuardRun(const GuardSettings& settings);

}  // namespace tarnwick::service::linux_system
