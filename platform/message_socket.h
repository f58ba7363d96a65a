#pragma once

// The socket calls behind the message pipes: a listening local message socket (AF_UNIX,
// SOCK_SEQPACKET), accepting, non-blocking whole-message send and receive, and waiting on
// several handles. Every socket is close-on-exec.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/native_handle.h"

namespace tarnwick::platform {

// Identifies the socket file a server made, so it removes only its own.
struct SocketFileId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
};

// Creates the directory with the given mode when it is missing (its parent must exist). An
// existing directory is left as it is. Throws std::system_error.
void EnsureDirectory(const std::string& path, Permissions mode);
// As EnsureDirectory, for a directory others must not be able to change: an existing one must
// be a real directory (not a link) of this process's user that neither group nor others may
// write. Throws std::system_error, or std::runtime_error saying what is wrong with it.
void EnsureTrustedDirectory(const std::string& path, Permissions mode);

// Binds and listens at path, non-blocking, and sets the socket file's mode. A stale socket file
// left by a server that is gone is replaced; a live server at path, or a path that is not a
// socket, is an error. Throws std::system_error naming the path.
UniqueHandle ListenMessageSocket(const std::string& path, Permissions fileMode, SocketFileId& id);
// Removes the socket file at path when it is still the one described by id.
void RemoveSocketFile(const std::string& path, const SocketFileId& id);

// The next pending connection, non-blocking; invalid with errno set when there is none
// (EAGAIN) or accepting failed.
UniqueHandle AcceptMessageSocket(NativeHandle listener);

// Connects to the message socket at path, waiting up to timeout for room in the server's
// backlog (a zero timeout waits without limit). The socket is non-blocking afterwards. Invalid
// with errno set on failure (ENAMETOOLONG when path does not fit a socket address).
UniqueHandle ConnectMessageSocketWithin(const std::string& path, std::chrono::milliseconds timeout);

// Largest path a socket address holds.
std::size_t MaxSocketPathLength();

// Asks for send and receive buffers of the given size (the system may cap them).
void SetSocketBuffers(NativeHandle socket, int bytes);
// The send buffer size in effect, which bounds the largest message that can be sent.
int SendBufferSize(NativeHandle socket);

// One whole message, without blocking. Returns the bytes sent, or -1 with errno (EAGAIN: no
// room now; EMSGSIZE: too large to send whole; EPIPE/ECONNRESET: the peer has gone).
// Never raises SIGPIPE.
std::ptrdiff_t SendMessage(NativeHandle socket, const void* data, std::size_t size);
// Size of the next message without taking it; -1 with errno (EAGAIN when none is waiting).
// 0 is a zero-length message or the end of the stream (see PeerHasClosed).
std::ptrdiff_t PeekMessageSize(NativeHandle socket);
// Takes the next message into buffer; its size, or -1 with errno.
std::ptrdiff_t ReceiveMessage(NativeHandle socket, void* buffer, std::size_t size);
// True once the peer has closed its end.
bool PeerHasClosed(NativeHandle socket);
// Bytes of all messages waiting to be read.
std::size_t QueuedBytes(NativeHandle socket);

// Waiting on several handles.
struct WaitItem {
  NativeHandle handle = kNoHandle;
  Readiness want = 0;  // kReadable and/or kWritable
  Readiness got = 0;   // what was seen
};
// Waits until one item is ready or timeout passes (negative: no limit). The number of ready
// items, or -1 with errno. EINTR is retried.
int WaitForAny(std::span<WaitItem> items, int timeoutMs = -1);

// This computer's host name.
std::string LocalHostName();

}  // namespace tarnwick::platform
