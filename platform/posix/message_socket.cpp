/*
 * Builds the server and client ends of local SEQPACKET message sockets and the non-blocking I/O on
 * them. ListenMessageSocket binds a socket file with the requested mode, replacing only a stale
 * file left by a dead server. It records the file's device and inode so that RemoveSocketFile
 * later deletes that same file and no other. Sending, peeking, receiving and the closed-peer check
 * never block; WaitForAny is where waiting happens, polling a set of handles. Two directory
 * helpers prepare the socket's directory, and the stricter one also demands ownership and no group
 * or other write permission.
 */
#include "platform/message_socket.h"

#include "platform/local_socket.h"
#include "platform/posix/poll_flags.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace tarnwick::platform {

namespace {

[[noreturn]] void ThrowErrno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

bool FillAddress(const std::string& path, sockaddr_un& addr) {
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  // An empty path is refused, and so is one that leaves no room for the terminating zero in
  // sun_path.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

UniqueHandle NewMessageSocket() {
  return UniqueHandle(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
}

bool SetNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  // O_NONBLOCK is added to the existing flags, not put in their place.
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// A socket file whose server has gone refuses connections; only such a file may be replaced.
bool IsStaleSocket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  // A live server with a full backlog makes the probe wait; a short bound keeps start-up quick.
  UniqueHandle probe = ConnectMessageSocketWithin(path, std::chrono::milliseconds(200));
  // Only a refused connection marks the file stale; a time-out, a permission error or a successful
  // connect leaves it in place.
  return !probe && errno == ECONNREFUSED;
}

}  // namespace

void EnsureDirectory(const std::string& path, Permissions mode) {
  if (::mkdir(path.c_str(), mode) == 0) {
    // mkdir's mode passes through the umask; the directory must have exactly this one.
    if (::chmod(path.c_str(), mode) != 0) ThrowErrno(errno, "chmod " + path);
    return;
  }
  // An existing path is accepted whatever its owner or mode, as long as it is a directory; only a
  // newly made one gets mode.
  if (errno != EEXIST) ThrowErrno(errno, "mkdir " + path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) ThrowErrno(errno, "stat " + path);
  if (!S_ISDIR(st.st_mode)) ThrowErrno(ENOTDIR, path);
}

void EnsureTrustedDirectory(const std::string& path, Permissions mode) {
  // A new directory gets exactly mode; an existing one keeps its mode but must pass the checks
  // below.
  if (::mkdir(path.c_str(), mode) == 0) {
    if (::chmod(path.c_str(), mode) != 0) ThrowErrno(errno, "chmod " + path);
  } else if (errno != EEXIST) {
    ThrowErrno(errno, "mkdir " + path);
  }
  // Checked on the directory itself, not on what a name leads to.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) ThrowErrno(errno, "stat " + path);
  if (!S_ISDIR(st.st_mode)) {
    throw std::runtime_error("the pipe directory " + path + " is not a directory");
  }
  // The owner must be this process's effective user, and neither group nor others may write.
  if (st.st_uid != ::geteuid()) {
    throw std::runtime_error("the pipe directory " + path + " belongs to uid " +
                             std::to_string(st.st_uid) + ", not to this service's user");
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    throw std::runtime_error("the pipe directory " + path +
                             " may be written by other users; make it mode 0755");
  }
}

UniqueHandle ListenMessageSocket(const std::string& path, Permissions fileMode, SocketFileId& id) {
  sockaddr_un addr;
  if (!FillAddress(path, addr)) ThrowErrno(ENAMETOOLONG, "listen on " + path);
  UniqueHandle fd = NewMessageSocket();
  if (!fd) ThrowErrno(errno, "socket");
  // The file gets its mode as bind makes it, never changed afterwards by name.
  auto bindTo = [&] {
    // bind creates the file with its mode masked by the umask. A mask of ~fileMode & 0777 removes
    // exactly the bits fileMode lacks: fileMode 0660 gives mask 0117.
    const mode_t previous = ::umask(~fileMode & 0777);
    const bool bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    // errno is saved before the umask is restored, so callers see bind's error.
    const int error = errno;
    ::umask(previous);
    errno = error;
    return bound;
  };
  if (!bindTo()) {
    // Any bind error other than EADDRINUSE is thrown, and so is EADDRINUSE with a live server.
    // Only a file that refuses connections is unlinked and bound again.
    if (errno != EADDRINUSE || !IsStaleSocket(path)) ThrowErrno(errno, "bind " + path);
    if (::unlink(path.c_str()) != 0 || !bindTo()) ThrowErrno(errno, "bind " + path);
  }
  struct stat st {};
  // Without the file's device and inode, RemoveSocketFile could not tell it from another file, so
  // the file is unlinked here directly.
  if (::lstat(path.c_str(), &st) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    ThrowErrno(error, "stat " + path);
  }
  id = SocketFileId{st.st_dev, st.st_ino};
  // From here on, a failure removes the file only through RemoveSocketFile's device and inode
  // match.
  if (::listen(fd.get(), SOMAXCONN) != 0 || !SetNonBlocking(fd.get())) {
    const int error = errno;
    RemoveSocketFile(path, id);
    ThrowErrno(error, "listen " + path);
  }
  return fd;
}

void RemoveSocketFile(const std::string& path, const SocketFileId& id) {
  struct stat st {};
  // A different file now at the same path, with another device or inode, is left alone; a missing
  // file is no error.
  if (::lstat(path.c_str(), &st) == 0 && st.st_dev == id.dev && st.st_ino == id.ino) {
    ::unlink(path.c_str());
  }
}

UniqueHandle AcceptMessageSocket(NativeHandle listenFd) {
  int fd;
  do {
    // Accepted sockets are non-blocking and close-on-exec from the start, so there is no gap
    // before the flags are set.
    fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return UniqueHandle(fd);
}

UniqueHandle ConnectMessageSocketWithin(const std::string& path,
                                        std::chrono::milliseconds timeout) {
  // A negative time-out is clamped to zero, which sets no send time-out: the connect then blocks
  // until it is queued or refused.
  UniqueHandle fd = ConnectMessageSocket(path, std::max(timeout, std::chrono::milliseconds(0)));
  // The connected socket is made non-blocking for the message calls; if that fails, it is closed
  // and fcntl's errno is kept.
  if (fd && !SetNonBlocking(fd.get())) {
    const int saved = errno;
    fd.reset();
    errno = saved;
  }
  return fd;
}

std::size_t MaxSocketPathLength() {
  // One byte of sun_path is kept for the terminating zero.
  return sizeof(sockaddr_un::sun_path) - 1;
}

void SetSocketBuffers(NativeHandle fd, int bytes) {
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

int SendBufferSize(NativeHandle fd) {
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &value, &len) != 0) return 0;
  return value;
}

std::ptrdiff_t SendMessage(NativeHandle fd, const void* data, std::size_t size) {
  ssize_t n;
  do {
    // MSG_DONTWAIT turns a full buffer into -1 with EAGAIN; MSG_NOSIGNAL turns a closed peer into
    // EPIPE instead of SIGPIPE.
    n = ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

std::ptrdiff_t PeekMessageSize(NativeHandle fd) {
  ssize_t n;
  do {
    // MSG_PEEK with MSG_TRUNC returns the length of the next message without removing it, so a
    // buffer of that size can be made before ReceiveMessage. A result of -1 with EAGAIN means no
    // message is queued.
    n = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n;
}

std::ptrdiff_t ReceiveMessage(NativeHandle fd, void* buffer, std::size_t size) {
  ssize_t n;
  do {
    n = ::recv(fd, buffer, size, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n;
}

bool PeerHasClosed(NativeHandle fd) {
  pollfd p{fd, POLLRDHUP, 0};
  // POLLRDHUP reports the peer's shutdown of its writing side even while unread data remains. A
  // zero time-out makes this a check, not a wait.
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP));
}

std::size_t QueuedBytes(NativeHandle fd) {
  int bytes = 0;
  // SIOCINQ gives the bytes waiting to be read; an error or a negative count reads as 0.
  if (::ioctl(fd, SIOCINQ, &bytes) != 0 || bytes < 0) return 0;
  return static_cast<std::size_t>(bytes);
}

int WaitForAny(std::span<WaitItem> items, int timeoutMs) {
  std::vector<pollfd> fds(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    fds[i] = pollfd{items[i].handle, ToPollEvents(items[i].want), 0};
  }
  int ready;
  do {
    // A time-out of -1 waits without limit; 0 only checks.
    ready = ::poll(fds.data(), fds.size(), timeoutMs);
  } while (ready < 0 && errno == EINTR);
  for (std::size_t i = 0; i < items.size(); ++i) {
    // On a time-out or an error, every item's got is cleared, so results from an earlier call
    // never remain.
    items[i].got = ready > 0 ? FromPollEvents(fds[i].revents) : 0;
  }
  return ready;
}

std::string LocalHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  // Passing size-1 keeps a zero at the end even when the name is cut short.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace tarnwick::platform
