/*
 * Implements the loopback test server on raw sockets for both Winsock and POSIX. Both handles are
 * kept as std::uintptr_t so the header needs no system includes, and kNone marks a closed one. The
 * constructor binds a port the system chooses, accept swaps in a new current connection, and send
 * and receive use only that connection.
 */
#include "tests/unit/platform/loopback_listener.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <stdexcept>

namespace tarnwick::test {

namespace {

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNone = INVALID_SOCKET;
void CloseSocket(Socket s) {
  ::closesocket(s);
}
using Length = int;
#else
using Socket = int;
constexpr Socket kNone = -1;
void CloseSocket(Socket s) {
  ::close(s);
}
using Length = socklen_t;
#endif

Socket S(std::uintptr_t s) {
  return static_cast<Socket>(s);
}
std::uintptr_t U(Socket s) {
  return static_cast<std::uintptr_t>(s);
}

}  // namespace

LoopbackListener::LoopbackListener() : listener_(U(kNone)), connection_(U(kNone)) {
#ifdef _WIN32
  WSADATA data;
  ::WSAStartup(MAKEWORD(2, 2), &data);
#endif
  const Socket s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s == kNone) throw std::runtime_error("socket failed");
  listener_ = U(s);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 in the zeroed address makes bind choose a free port; getsockname then writes the chosen
  // port back into addr.
  Length len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(s, 4) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
}

LoopbackListener::~LoopbackListener() {
  closeAll();
}

bool LoopbackListener::accept() {
  // Closing first keeps at most one connection open; a failed accept leaves connection_ at kNone,
  // so a later closeConnection skips it.
  closeConnection();
  const Socket c = ::accept(S(listener_), nullptr, nullptr);
  connection_ = U(c);
  return c != kNone;
}

bool LoopbackListener::send(const std::string& data) {
  return ::send(S(connection_), data.data(), static_cast<int>(data.size()), 0) ==
         static_cast<int>(data.size());
}

std::string LoopbackListener::receive(std::size_t size) {
  std::string got;
  char buffer[256];
  while (got.size() < size) {
    // Reads in 256-byte chunks until size is reached, the peer closes (0) or an error occurs
    // (negative); the last chunk can carry got past size.
    const auto n = ::recv(S(connection_), buffer, static_cast<int>(sizeof buffer), 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

void LoopbackListener::closeConnection() {
  if (S(connection_) != kNone) CloseSocket(S(connection_));
  connection_ = U(kNone);
}

void LoopbackListener::closeAll() {
  closeConnection();
  if (S(listener_) != kNone) CloseSocket(S(listener_));
  listener_ = U(kNone);
}

}  // namespace tarnwick::test
