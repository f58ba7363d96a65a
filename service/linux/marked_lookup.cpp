/*
 * Resolves host names with c-ares on a channel that marks every socket it opens, and lists the
 * resolvers those lookups ask. Both read the same resolv.conf: the system one, or
 * systemd-resolved's upstream list when the system one names the local stub first. MarkedLookup
 * builds a channel for that file and starts one getaddrinfo, whose callback Collect fills an
 * Answer. Serve then drives the channel's sockets with poll until the answer is done or the
 * time-out passes, and the channel is destroyed before the addresses are returned.
 */
#include "service/linux/marked_lookup.h"

#include <ares.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

namespace tarnwick::service::linux_system {
namespace {

constexpr const char* kSystemResolvConf = "/etc/resolv.conf";
// Where systemd-resolved lists the servers it forwards to.
constexpr const char* kResolvedUpstream = "/run/systemd/resolve/resolv.conf";

std::vector<std::string> NameServersIn(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> servers;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string keyword, address;
    // Only lines whose first word is nameserver and which have a second word count. Further words
    // are ignored, and a missing file gives an empty list.
    if (words >> keyword >> address && keyword == "nameserver") servers.push_back(address);
  }
  return servers;
}

bool IsResolvedStub(const std::string& address) {
  return address == "127.0.0.53" || address == "127.0.0.54";
}

// The resolv.conf whose servers the lookups use.
std::string ResolverConfiguration() {
  const auto servers = NameServersIn(kSystemResolvConf);
  const bool stub = !servers.empty() && IsResolvedStub(servers.front());
  return stub ? kResolvedUpstream : kSystemResolvConf;
}

void InitialiseLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

struct ChannelDeleter {
  void operator()(ares_channeldata* channel) const { ares_destroy(channel); }
};
using Channel = std::unique_ptr<ares_channeldata, ChannelDeleter>;

struct Answer {
  // AF_UNSPEC, or the only family taken.
  int family = AF_UNSPEC;
  bool done = false;
  std::vector<std::string> addresses;
};

void Collect(void* arg, int status, int, ares_addrinfo* result) {
  auto& answer = *static_cast<Answer*>(arg);
  // done is set before any check, so a failed or cancelled lookup also ends Serve's loop.
  answer.done = true;
  if (status != ARES_SUCCESS || !result) return;
  for (auto* node = result->nodes; node; node = node->ai_next) {
    // c-ares answers a literal of the other family as it is; an IPv4 address in IPv6 form is
    // no IPv6 address either.
    if (answer.family != AF_UNSPEC && node->ai_family != answer.family) continue;
    if (node->ai_family == AF_INET6 &&
        IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<sockaddr_in6*>(node->ai_addr)->sin6_addr)) {
      continue;
    }
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw =
        node->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(node->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(node->ai_addr)->sin6_addr);
    if (inet_ntop(node->ai_family, raw, text, sizeof text)) answer.addresses.emplace_back(text);
  }
  // The callback owns the result, so it frees it here after copying the addresses out as text.
  ares_freeaddrinfo(result);
}

// Serves the channel's sockets until the answer is in or the time is up.
void Serve(ares_channel channel, const Answer& answer, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!answer.done) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // Serve returns with done still false when the time is up, and MarkedLookup then destroys the
    // channel.
    if (left.count() <= 0) return;
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> wanted;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events) wanted.push_back({sockets[i], events, 0});
    }
    // Each poll waits at most the time left, capped at one second: 300 ms left gives 300000 µs.
    // ares_timeout shortens this to the channel's next retry when that comes sooner.
    timeval most{0, static_cast<suseconds_t>(std::min<long long>(left.count(), 1000) * 1000)};
    timeval next{};
    const timeval* wait = ares_timeout(channel, &most, &next);
    const int ms = static_cast<int>(wait->tv_sec * 1000 + wait->tv_usec / 1000);
    ::poll(wanted.data(), wanted.size(), ms);
    for (const auto& p : wanted) {
      // Errors and hang-ups count as readable, so c-ares reads the socket and notices the failure
      // itself.
      const bool readable = p.revents & (POLLIN | POLLERR | POLLHUP);
      const bool writable = p.revents & POLLOUT;
      ares_process_fd(channel, readable ? p.fd : ARES_SOCKET_BAD,
                      writable ? p.fd : ARES_SOCKET_BAD);
    }
    // Time-outs and retries, when no socket was ready.
    ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
}

}  // namespace

std::vector<std::string> LookupResolvers() {
  std::vector<std::string> servers;
  for (auto& address : NameServersIn(ResolverConfiguration())) {
    // A scope (fe80::1%eth0) is no part of the address the guard matches.
    address = address.substr(0, address.find('%'));
    // Entries that parse as neither IPv4 nor IPv6, such as host names, are dropped; the buffer
    // only receives the parse.
    unsigned char buffer[16];
    if (inet_pton(AF_INET, address.c_str(), buffer) == 1 ||
        inet_pton(AF_INET6, address.c_str(), buffer) == 1) {
      servers.push_back(address);
    }
  }
  return servers;
}

std::vector<std::string> MarkedLookup(const std::string& host, AddressFamily family,
                                      std::uint32_t mark, std::chrono::milliseconds timeout) {
  InitialiseLibrary();
  std::string configuration = ResolverConfiguration();
  ares_options options{};
  // Each server gets 2000 ms and two tries, whatever the overall time-out that Serve enforces.
  options.timeout = 2000;
  options.tries = 2;
  options.resolvconf_path = configuration.data();
  ares_channel raw = nullptr;
  if (ares_init_options(&raw, &options,
                        ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_RESOLVCONF) !=
      ARES_SUCCESS) {
    return {};
  }
  Channel channel(raw);
  // The callback gets a pointer to the parameter mark, which stays valid because the channel is
  // destroyed before this function returns. A failing setsockopt returns -1, so c-ares treats the
  // socket as failed rather than sending unmarked.
  ares_set_socket_callback(
      raw,
      [](ares_socket_t socket, int, void* data) {
        const auto value = *static_cast<const std::uint32_t*>(data);
        return ::setsockopt(socket, SOL_SOCKET, SO_MARK, &value, sizeof value) == 0 ? ARES_SUCCESS
                                                                                    : -1;
      },
      &mark);
  ares_addrinfo_hints hints{};
  hints.ai_family = family == AddressFamily::V4   ? AF_INET
                    : family == AddressFamily::V6 ? AF_INET6
                                                  : AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  Answer answer;
  // The requested family also goes into Answer, so Collect can drop addresses of the other family
  // that c-ares returns for literals.
  answer.family = hints.ai_family;
  ares_getaddrinfo(raw, host.c_str(), nullptr, &hints, Collect, &answer);
  Serve(raw, answer, timeout);
  // Destroying the channel answers a lookup still under way with ARES_EDESTRUCTION.
  channel.reset();
  return answer.addresses;
}

}  // namespace tarnwick::service::linux_system
