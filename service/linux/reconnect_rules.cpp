/*
 * Helpers that decide when a VPN run should reconnect. They decode rtnetlink route and address
 * notifications into changes tied to a device, and filter out changes on the runs' own tunnel
 * devices. They gather bursts of changes into one timed check and pick a few messages out of
 * OpenVPN's output lines. Only ChangeDebounce keeps state; one watching loop calls its Note, Due
 * and Take in turn.
 */
#include "service/linux/reconnect_rules.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>

namespace tarnwick::service::linux_system {

namespace {

// Netlink fields are read by copying: a datagram handed in need not be aligned.
template <typename T>
bool ReadAt(std::span<const std::uint8_t> bytes, std::size_t offset, T& out) {
  // The offset is checked on its own first, so size minus offset can never wrap around below zero.
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
  std::memcpy(&out, bytes.data() + offset, sizeof(T));
  return true;
}

// The output device of a route message whose body (rtmsg and attributes) is body.
int RouteDevice(std::span<const std::uint8_t> body) {
  // Attributes start after the rtmsg header rounded up to netlink alignment; each is a
  // length-prefixed rtattr padded to four bytes.
  std::size_t offset = NLMSG_ALIGN(sizeof(rtmsg));
  rtattr attribute{};
  while (ReadAt(body, offset, attribute)) {
    // A length shorter than the rtattr header would stop the offset from advancing, and one past
    // the body would read outside it; either ends the walk with no device.
    if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > body.size() - offset) break;
    if (attribute.rta_type == RTA_OIF && attribute.rta_len >= RTA_LENGTH(sizeof(int))) {
      int index = 0;
      // RTA_LENGTH(0) is the aligned attribute header size, so the int payload starts there; the
      // length check above guarantees the payload is present.
      ReadAt(body, offset + RTA_LENGTH(0), index);
      return index;
    }
    offset += RTA_ALIGN(attribute.rta_len);
  }
  return 0;
}

std::optional<NetChange> ChangeOf(const nlmsghdr& header, std::span<const std::uint8_t> body) {
  switch (header.nlmsg_type) {
    case RTM_NEWROUTE:
    case RTM_DELROUTE: {
      rtmsg route{};
      // A body too short for rtmsg drops the message; otherwise the device is looked for among the
      // attributes.
      if (!ReadAt(body, 0, route)) return std::nullopt;
      return NetChange{NetChange::Kind::Route, RouteDevice(body)};
    }
    case RTM_NEWADDR:
    case RTM_DELADDR: {
      ifaddrmsg address{};
      if (!ReadAt(body, 0, address)) return std::nullopt;
      return NetChange{NetChange::Kind::Address, static_cast<int>(address.ifa_index)};
    }
    default:
      return std::nullopt;
  }
}

// The text between start and the first character of stop_chars (or the end).
std::string_view WordFrom(std::string_view text, std::size_t start, std::string_view stop_chars) {
  const auto end = text.find_first_of(stop_chars, start);
  return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

bool IsNumericAddress(const std::string& text) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

}  // namespace

std::vector<NetChange> ParseNetlinkChanges(std::span<const std::uint8_t> datagram) {
  std::vector<NetChange> changes;
  std::size_t offset = 0;
  nlmsghdr header{};
  while (ReadAt(datagram, offset, header)) {
    // These are the same guards as for attributes: a length below the header or past the
    // datagram's end ends the list, keeping the changes already found.
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > datagram.size() - offset) break;
    const auto body = datagram.subspan(offset + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
    // A multipart dump ends with NLMSG_DONE, and nothing after it is read.
    if (header.nlmsg_type == NLMSG_DONE) break;
    if (auto change = ChangeOf(header, body)) changes.push_back(*change);
    // Messages are padded to four bytes, so a 37-byte message moves the offset forward by 40.
    offset += NLMSG_ALIGN(header.nlmsg_len);
  }
  return changes;
}

bool CountsAsChange(const NetChange& change, const std::set<int>& own_devices) {
  if (change.kind == NetChange::Kind::Overflow) return true;
  // A change with no device cannot be pinned on a tunnel, so it counts.
  return change.interface_index == 0 || !own_devices.contains(change.interface_index);
}

void ChangeDebounce::Note(Clock::time_point now) {
  // Only the first change of a burst sets first_, while every change moves last_.
  if (!first_) first_ = now;
  last_ = now;
}

std::optional<ChangeDebounce::Clock::time_point> ChangeDebounce::Due() const {
  if (!first_) return std::nullopt;
  // With quiet 2 s and longest 10 s, changes at 0 s and 1 s make the check due at 3 s. Changes
  // that keep coming every second push last_ + quiet along, but the check still falls due at 10 s.
  return std::min(last_ + quiet_, *first_ + longest_);
}

bool ChangeDebounce::Take(Clock::time_point now) {
  const auto due = Due();
  if (!due || now < *due) return false;
  // Only first_ is cleared; last_ stays as it was until the next Note overwrites it and sets
  // first_ again.
  first_.reset();
  return true;
}

std::optional<std::string_view> OpenVpnMessageOfLine(std::string_view line) {
  while (!line.empty() && (line.front() == '\r' || line.front() == '\n')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // OpenVPN's own time stamp when it writes to a pipe: "2026-12-16 15:40:01 ".
  constexpr std::string_view kStampShape = "dddd-dd-dd dd:dd:dd ";
  // Each 'd' in the shape stands for any digit and every other character must match exactly; the
  // stamp is removed only on a full match.
  if (line.size() >= kStampShape.size()) {
    bool stamped = true;
    for (std::size_t i = 0; i < kStampShape.size() && stamped; ++i) {
      const char c = line[i];
      stamped = kStampShape[i] == 'd' ? (c >= '0' && c <= '9') : c == kStampShape[i];
    }
    if (stamped) line.remove_prefix(kStampShape.size());
  }
  // A line break left inside means the text held more than one line, which is never taken as a
  // message.
  if (line.empty() || line.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  return line;
}

std::optional<std::string> TunDeviceOfLine(std::string_view line) {
  constexpr std::string_view kHead = "TUN/TAP device ";
  constexpr std::string_view kTail = " opened";
  const auto message = OpenVpnMessageOfLine(line);
  if (!message || !message->starts_with(kHead) || !message->ends_with(kTail)) return std::nullopt;
  // The name is what lies between the fixed head and tail, so "TUN/TAP device tun0 opened" yields
  // "tun0"; an empty name or one with a space yields nothing.
  const std::string_view name =
      message->substr(kHead.size(), message->size() - kHead.size() - kTail.size());
  if (name.empty() || name.find(' ') != std::string_view::npos) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> ServerAddressOfLine(std::string_view line) {
  const auto message = OpenVpnMessageOfLine(line);
  if (!message) return std::nullopt;
  // The transport word OpenVPN names the socket by: UDPv4, TCP_CLIENT, TCPv6_CLIENT and so on.
  const std::string_view transport = WordFrom(*message, 0, " ");
  // The word must start with UDP or TCP and use only the characters found in the known transport
  // names.
  const bool known = (transport.starts_with("UDP") || transport.starts_with("TCP")) &&
                     transport.find_first_not_of("UDPTCLIENv46_") == std::string_view::npos;
  constexpr std::string_view kRemote = " link remote: ";
  // The remote marker must follow the transport word directly rather than appear anywhere later in
  // the line.
  if (!known || message->substr(transport.size(), kRemote.size()) != kRemote) return std::nullopt;
  std::string_view endpoint = message->substr(transport.size() + kRemote.size());
  bool family = false;
  for (const std::string_view tag : {"[AF_INET]", "[AF_INET6]"}) {
    if (endpoint.starts_with(tag)) {
      endpoint.remove_prefix(tag.size());
      family = true;
      break;
    }
  }
  // The port follows the last colon (IPv6 addresses hold colons of their own).
  const auto colon = endpoint.rfind(':');
  // Without an [AF_INET] or [AF_INET6] tag the line does not match. For
  // "[AF_INET6]2001:db8::1:443", the last colon splits off port 443 and leaves 2001:db8::1.
  if (!family || colon == std::string_view::npos) return std::nullopt;
  const std::string_view port = endpoint.substr(colon + 1);
  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::string address(endpoint.substr(0, colon));
  // The address must parse as IPv4 or IPv6, so a host name is never returned.
  if (!IsNumericAddress(address)) return std::nullopt;
  return address;
}

bool IsInitializationCompletedLine(std::string_view line) {
  const auto message = OpenVpnMessageOfLine(line);
  // Matching only the start lets the line pass with trailing warning text.
  return message && message->starts_with("Initialization Sequence Completed");
}

}  // namespace tarnwick::service::linux_system
