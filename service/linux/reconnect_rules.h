#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::service::linux_system {

// One route or address change as rtnetlink reports it.
struct NetChange {
  enum class Kind { Route, Address, Overflow };
  Kind kind = Kind::Route;
  // The device the change is on; 0 when the message names none (a route without an output
  // device, such as an unreachable one).
  int interface_index = 0;
  bool operator==(const NetChange&) const = default;
};

// The route and address changes in one datagram read from an rtnetlink socket subscribed to
// the route and address groups. Other messages are skipped; a malformed tail ends the list.
std::vector<NetChange> ParseNetlinkChanges(std::span<const std::uint8_t> datagram);

// Whether a change may have moved the path to a VPN server: changes on the runs' own tunnel
// devices are OpenVPN's own doing (it adds the tunnel's addresses and routes as it comes up
// and removes them as it restarts), so they never count. A lost notification (the socket's
// buffer ran over) always counts.
bool CountsAsChange(const NetChange& change, const std::set<int>& own_devices);

// Collects changes into one check: a burst of changes (a network switch brings a dozen) is
// checked once, when no change has come for `quiet`, and at the latest `longest` after the
// first change of the burst, so a network that never settles is still checked.
class ChangeDebounce {
 public:
  using Clock = std::chrono::steady_clock;
  ChangeDebounce(std::chrono::milliseconds quiet, std::chrono::milliseconds longest)
      : quiet_(quiet), longest_(longest) {}

  void Note(Clock::time_point now);
  // When the check is due; nothing when no change is waiting.
  std::optional<Clock::time_point> Due() const;
  // True (once) when the check is due at now; the next change starts a new burst.
  bool Take(Clock::time_point now);

 private:
  std::chrono::milliseconds quiet_;
  std::chrono::milliseconds longest_;
  std::optional<Clock::time_point> first_;
  Clock::time_point last_;
};

// OpenVPN's output is read only where OpenVPN itself says something: a line is matched from
// its start, after OpenVPN's optional time stamp ("2026-12-16 15:40:01 "), never anywhere in
// it, because OpenVPN logs text the VPN server chose (the whole PUSH_REPLY, for one) in the
// middle of its own lines.

// The message of one output line: line breaks around it and the time stamp taken off;
// nothing for an empty line or one with a line break inside.
std::optional<std::string_view> OpenVpnMessageOfLine(std::string_view line);

// The device OpenVPN opened for its tunnel, from its output line
// "TUN/TAP device tun0 opened"; nothing for any other line.
std::optional<std::string> TunDeviceOfLine(std::string_view line);

// The VPN server's address OpenVPN talks to, from its output lines
// "UDPv4 link remote: [AF_INET]192.0.2.1:1194" (and the TCP and IPv6 forms), as a numeric
// address; nothing for any other line.
std::optional<std::string> ServerAddressOfLine(std::string_view line);

// True for OpenVPN's "Initialization Sequence Completed" (with or without its warnings).
bool IsInitializationCompletedLine(std::string_view line);

// The kernel's answer to "how does a packet reach this address": the output device, the next
// hop and the source address, all empty when there is no route.
struct RoutePath {
  bool reachable = false;
  int interface_index = 0;
  std::string gateway;
  std::string source;
  bool operator==(const RoutePath&) const = default;
};

// The route the kernel would take to a numeric address now (an RTM_GETROUTE request over a
// fresh rtnetlink socket); unreachable when there is none or the address is not numeric.
RoutePath RouteTo(const std::string& address);

}  // namespace tarnwick::service::linux_system
