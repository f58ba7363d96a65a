// The raw peer over a local message socket.

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <filesystem>

#include "platform/local_socket.h"
#include "protocol/ovpn_protocol.h"
#include "tests/integration/pipes/pipe_fixture.h"

namespace tarnwick::pipes::testing {

RawPeer::RawPeer(const std::string& address) : handle_(platform::ConnectMessageSocket(address)) {}

// MSG_NOSIGNAL makes a send to a closed peer fail instead of raising SIGPIPE. Success needs the
// whole message taken in one call.
bool RawPeer::Send(const Bytes& data) {
  return ::send(handle_.get(), data.data(), data.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(data.size());
}

bool RawPeer::Receive(Bytes& out, std::chrono::milliseconds bound) {
  pollfd p{handle_.get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(bound.count())) <= 0) return false;
  // With MSG_PEEK | MSG_TRUNC and no buffer, recv returns the full length of the next message
  // without removing it. A 5-byte message gives 5, then a 5-byte read.
  const ssize_t size = ::recv(handle_.get(), nullptr, 0, MSG_PEEK | MSG_TRUNC);
  if (size < 0) return false;
  out.assign(static_cast<std::size_t>(size), 0);
  const ssize_t got = ::recv(handle_.get(), out.data(), out.size(), 0);
  // A zero-byte read fails only together with a hang-up; otherwise it is an empty message.
  return got == size && !(got == 0 && (p.revents & POLLHUP));
}

bool RawPeer::WaitForClose() {
  for (;;) {
    pollfd p{handle_.get(), POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    char c;
    // Reading one byte with MSG_TRUNC drops the whole message, however long it is.
    const ssize_t got = ::recv(handle_.get(), &c, 1, MSG_DONTWAIT | MSG_TRUNC);
    if (got == 0 && (p.revents & POLLHUP)) return true;
    // EAGAIN polls again, a reset counts as closed, and any other error is a failure.
    if (got < 0 && errno != EAGAIN) return errno == ECONNRESET;
  }
}

std::string PipeAddress(const std::string& name) {
  return protocol::PipePath(name);
}

// A socket file left behind by a server that is gone counts as existing.
bool PipeAddressExists(const std::string& address) {
  return std::filesystem::exists(address);
}

}  // namespace tarnwick::pipes::testing
