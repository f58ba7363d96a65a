/*
 * Backs the POSIX side of the pipe benchmark: a connected SOCK_SEQPACKET socket pair whose first
 * end only sends and second only receives, and a fresh temporary directory exported through the
 * pipe-directory variable for the pipe components.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "bench/pipes/raw_channel.h"
#include "protocol/ovpn_protocol.h"

namespace tarnwick::bench {

RawChannel::RawChannel() {
  int sv[2];
  // SOCK_SEQPACKET keeps message boundaries, so each recv returns exactly one whole send.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    throw std::system_error(errno, std::generic_category(), "socketpair");
  }
  send_.reset(sv[0]);
  receive_.reset(sv[1]);
  for (int fd : sv) {
    const int bytes = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
}

RawChannel::~RawChannel() = default;

bool RawChannel::Send(const char* data, std::size_t size) {
  // MSG_NOSIGNAL turns a send after CloseSend into a -1 return instead of SIGPIPE.
  return ::send(send_.get(), data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

// After CloseSend shuts the peer down, recv returns 0, which ends the reader thread's loop.
bool RawChannel::Receive(char* buffer, std::size_t size) {
  return ::recv(receive_.get(), buffer, size, 0) > 0;
}

void RawChannel::CloseSend() {
  ::shutdown(send_.get(), SHUT_RDWR);
}

BenchPipePlace::BenchPipePlace() {
  char dir[] = "/tmp/pipes-bench-XXXXXX";
  // mkdtemp fills in the XXXXXX suffix in place, so dir holds the created name.
  if (!::mkdtemp(dir)) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  dir_ = dir;
  ::setenv(protocol::kPipeDirVariable, dir, 1);
}

BenchPipePlace::~BenchPipePlace() {
  ::rmdir(dir_.c_str());
}

}  // namespace tarnwick::bench
