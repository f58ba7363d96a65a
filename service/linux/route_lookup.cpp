// The kernel's route to one address, asked over rtnetlink (what `ip route get` does).

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/unique_fd.h"
#include "service/linux/reconnect_rules.h"

namespace tarnwick::service::linux_system {

namespace {

// The kernel answers at once; a bound keeps a broken netlink from holding the caller.
constexpr int kAnswerWaitMs = 1000;

// One rtnetlink request in a single buffer: the header, the route message right after it, then
// room for attributes. One destination attribute fills at most 20 of the 64 bytes: a 4-byte header
// plus 16 address bytes.
struct Request {
  nlmsghdr header;
  rtmsg route;
  char attributes[64];
};

// Places the attribute at the aligned end of the message so far, then grows nlmsg_len past it,
// padding included. For IPv6, nlmsg_len goes from 28 (16 header + 12 rtmsg) to 48 with
// RTA_LENGTH(16) = 20.
void AddAttribute(Request& request, unsigned short type, const void* data, std::size_t size) {
  auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) +
                                              NLMSG_ALIGN(request.header.nlmsg_len));
  attribute->rta_type = type;
  attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
  std::memcpy(RTA_DATA(attribute), data, size);
  request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
}

std::string AddressText(int family, const void* bytes) {
  // Starts empty, so a failed inet_ntop yields an empty string.
  char text[INET6_ADDRSTRLEN] = "";
  inet_ntop(family, bytes, text, sizeof text);
  return text;
}

// Only a route answer of unicast or local type marks the path reachable. An error answer or any
// other type returns the default path untouched.
RoutePath PathOf(const nlmsghdr* answer, int family) {
  RoutePath path;
  if (answer->nlmsg_type != RTM_NEWROUTE) return path;
  const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(answer));
  if (route->rtm_type != RTN_UNICAST && route->rtm_type != RTN_LOCAL) return path;
  path.reachable = true;
  // The attribute walk is bounded by the bytes after the rtmsg. RTA_OK stops at a truncated
  // attribute, and a repeated attribute overwrites the earlier one.
  int length = static_cast<int>(RTM_PAYLOAD(answer));
  for (const rtattr* a = RTM_RTA(route); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
    if (a->rta_type == RTA_OIF) std::memcpy(&path.interface_index, RTA_DATA(a), sizeof(int));
    if (a->rta_type == RTA_GATEWAY) path.gateway = AddressText(family, RTA_DATA(a));
    if (a->rta_type == RTA_PREFSRC) path.source = AddressText(family, RTA_DATA(a));
  }
  return path;
}

}  // namespace

// Tries IPv4 first, then IPv6. Text neither accepts returns the default path, as does every later
// failure. An in6_addr holds either form of address.
RoutePath RouteTo(const std::string& address) {
  Request request{};
  in6_addr bytes{};
  int family = AF_INET;
  std::size_t size = sizeof(in_addr);
  if (inet_pton(AF_INET, address.c_str(), &bytes) != 1) {
    if (inet_pton(AF_INET6, address.c_str(), &bytes) != 1) return {};
    family = AF_INET6;
    size = sizeof(in6_addr);
  }
  // The socket is closed on every return by its owner.
  platform::UniqueFd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!socket) return {};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.route.rtm_family = static_cast<unsigned char>(family);
  // A prefix of the full 32 or 128 bits asks for the route to this one host.
  request.route.rtm_dst_len = static_cast<unsigned char>(size * 8);
  AddAttribute(request, RTA_DST, &bytes, size);
  // A zeroed address with pid 0 sends the request to the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(socket.get(), &request, request.header.nlmsg_len, 0,
               reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    return {};
  }
  pollfd wait{socket.get(), POLLIN, 0};
  // poll returns 1 only when the answer can be read. A time-out gives 0 and an error -1, and both
  // end the lookup.
  if (::poll(&wait, 1, kAnswerWaitMs) != 1) return {};
  alignas(nlmsghdr) char answer[8192];
  const ssize_t n = ::recv(socket.get(), answer, sizeof answer, 0);
  // Only the first message of the answer is read. It must hold a whole header whose length fits
  // within what was received.
  if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return {};
  const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
  if (!NLMSG_OK(header, static_cast<unsigned>(n))) return {};
  return PathOf(header, family);
}

}  // namespace tarnwick::service::linux_system
