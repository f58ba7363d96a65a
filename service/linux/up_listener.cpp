#include "service/linux/up_listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/event.h"
#include "service/linux/up_message.h"

namespace tarnwick::service::linux_system {
namespace {

// A plugin that connects and then sends nothing is not waited for longer.
constexpr int kMessageSeconds = 10;

[[noreturn]] void Throw(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

bool PeerIsRoot(int connection) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == 0;
}

void Reply(int connection, char verdict, const std::string& why) {
  const std::string answer = verdict + why.substr(0, 900);
  (void)send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
}

}  // namespace

UpListener::UpListener(std::string path, Handler handler)
    : path_(std::move(path)), handler_(std::move(handler)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path_.size() >= sizeof address.sun_path) {
    throw std::system_error(ENAMETOOLONG, std::generic_category(), "up socket path");
  }
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) Throw("up socket");
  ::unlink(path_.c_str());
  // Born 0600: there is no moment in which another user could connect.
  const mode_t old = ::umask(0177);
  const int bound = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::umask(old);
  if (bound != 0 || listen(fd_, 4) != 0) {
    const int error = errno;
    ::close(fd_);
    throw std::system_error(error, std::generic_category(), "up socket " + path_);
  }
  thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
}

UpListener::~UpListener() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::unlink(path_.c_str());
}

void UpListener::Serve(std::stop_token stop) {
  // The run's end (and the next connect behind it) does not wait for a time-out here.
  const platform::StopEvent stopped(stop);
  while (!stop.stop_requested()) {
    pollfd waiting[2] = {{fd_, POLLIN, 0}, {stopped.handle(), POLLIN, 0}};
    if (poll(waiting, 2, -1) <= 0 || !(waiting[0].revents & POLLIN)) continue;
    const int connection = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    if (PeerIsRoot(connection)) Answer(connection);
    ::close(connection);
  }
}

void UpListener::Answer(int connection) {
  timeval wait{kMessageSeconds, 0};
  setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  // The message's size first (MSG_TRUNC reports all of it), so the buffer is only as large as
  // the message, and a message over the bound is never read at all.
  char probe = 0;
  const ssize_t size = recv(connection, &probe, 1, MSG_PEEK | MSG_TRUNC);
  if (size < 0) return;
  if (static_cast<std::size_t>(size) > kUpMessageMaxBytes) {
    // Dropped unread, but taken off the queue: closing on unread data would reset the
    // connection before the plugin reads why.
    (void)recv(connection, &probe, 1, MSG_TRUNC);
    Reply(connection, kUpRefused, "the tunnel's settings are too large");
    return;
  }
  std::vector<char> buffer(static_cast<std::size_t>(size));
  const ssize_t n = recv(connection, buffer.data(), buffer.size(), MSG_TRUNC);
  if (n < 0) return;
  if (n != size) {
    Reply(connection, kUpRefused, "the tunnel's settings changed while being read");
    return;
  }
  const auto entries = DecodeUpMessage(std::string_view(buffer.data(), std::size_t(n)));
  if (!entries) {
    Reply(connection, kUpRefused, "the tunnel's settings are malformed");
    return;
  }
  const std::string why = handler_(*entries);
  Reply(connection, why.empty() ? kUpAccepted : kUpRefused, why);
}

}  // namespace tarnwick::service::linux_system
