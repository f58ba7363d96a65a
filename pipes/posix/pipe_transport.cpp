// The pipes over local message sockets (AF_UNIX, SOCK_SEQPACKET): the listening socket and its
// file in the pipe directory, the listener's accept loop and the connection worker's reads and
// writes.

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>

#include "pipes/pipe_threads.h"
#include "pipes/pipe_transport.h"
#include "platform/local_socket.h"
#include "platform/message_socket.h"
#include "protocol/ovpn_protocol.h"

namespace tarnwick::pipes {

namespace {

constexpr platform::Permissions kPipeDirMode = 0755;
// Any local user may connect; the service checks who did by the peer's credentials.
constexpr platform::Permissions kSocketFileMode = 0666;

// Messages taken in one go before the worker looks at its kill event and its writes again.
constexpr int kReadsPerTurn = 256;

// After an accept failure that a retry cannot cure at once (out of descriptors or memory),
// the listener waits this long before it tries again, instead of spinning.
constexpr int kAcceptBackoffMs = 100;

}  // namespace

class TListenEndpoint {
 public:
  TListenEndpoint(platform::UniqueHandle Socket, std::string Path, platform::SocketFileId Id)
      : socket(std::move(Socket)), path_(std::move(Path)), id_(Id) {}
  ~TListenEndpoint() {
    socket.reset();
    platform::RemoveSocketFile(path_, id_);
  }
  TListenEndpoint(const TListenEndpoint&) = delete;
  TListenEndpoint& operator=(const TListenEndpoint&) = delete;

  platform::UniqueHandle socket;

 private:
  const std::string path_;
  const platform::SocketFileId id_;
};

void TListenEndpointDeleter::operator()(TListenEndpoint* Endpoint) const {
  delete Endpoint;
}

PListenEndpoint OpenListenEndpoint(const std::string& Name) {
  platform::EnsureTrustedDirectory(protocol::PipeDirectory(), kPipeDirMode);
  const std::string path = protocol::PipePath(Name);
  platform::SocketFileId id;
  platform::UniqueHandle socket = platform::ListenMessageSocket(path, kSocketFileMode, id);
  return PListenEndpoint(new TListenEndpoint(std::move(socket), path, id));
}

platform::UniqueHandle ConnectToPipe(const std::string& Name, std::chrono::milliseconds Wait) {
  const std::string path = protocol::PipePath(Name);
  if (path.size() > platform::MaxSocketPathLength()) {
    errno = ENAMETOOLONG;
    return {};
  }
  // The socket call waits without limit on a zero time-out.
  platform::UniqueHandle socket = platform::ConnectMessageSocketWithin(
      path, Wait.count() < 0 ? std::chrono::milliseconds(0) : Wait);
  if (socket) platform::SetSocketBuffers(socket.get(), kSocketBufferBytes);
  return socket;
}

std::string LocalComputerName() {
  return platform::LocalHostName();
}

// TPipeListenThread

void TPipeListenThread::Execute() {
  while (!StopRequested()) {
    // While paused the listening socket is left out: new clients wait in its backlog.
    platform::WaitItem items[2] = {
        {killEv_->handle(), platform::kReadable, 0},
        {paused_.load() ? resumeEv_.handle() : endpoint_->socket.get(), platform::kReadable, 0}};
    if (platform::WaitForAny(items) < 0) {
      ReportError(errno);
      killEv_->wait(std::chrono::milliseconds(kAcceptBackoffMs));
      continue;
    }
    if (items[0].got) break;
    if (!paused_.load() && items[1].got && !AcceptOne()) break;
  }
  endpoint_.reset();
}

bool TPipeListenThread::AcceptOne() {
  platform::UniqueHandle client = platform::AcceptMessageSocket(endpoint_->socket.get());
  if (!client) {
    const int error = errno;
    // Nothing waiting, or a client that left before it was accepted: no report.
    if (error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED) return true;
    ReportError(error);
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
      killEv_->wait(std::chrono::milliseconds(kAcceptBackoffMs));
    }
    return true;
  }
  return HandOver(client);
}

bool TPipeListenThread::HandOver(platform::UniqueHandle& Connection) {
  platform::PeerCredentials peer;
  if (!platform::ReadPeerCredentials(Connection.get(), peer)) {
    // A connection whose peer cannot be named is not served.
    ReportError(errno);
    return true;
  }
  platform::SetSocketBuffers(Connection.get(), kSocketBufferBytes);
  // Not taken: the server has gone or is stopping; the client is closed unserved.
  return GuardedSynchronize([&] { handOver_(Connection, peer); });
}

// The socket side needs no state beyond the worker's own.
struct TPipeWorkerThread::Io {};

void TPipeWorkerThread::Execute() {
  Io io;
  idleDeadline_ = std::chrono::steady_clock::now() + IdleLimit;
  if (announceConnect_) Add(TNoticeKind::Connected, 0);
  Serve(io);
  Flush();
  // A write the socket never took is disposed unsent.
  pending_.reset();
  socket_.reset();
}

bool TPipeWorkerThread::WaitForWork(Io&) {
  // Kill and drop first, then the socket (readable only while the main thread keeps up with
  // this connection's messages, writable only while a write waits for room), then the room
  // event while reading is held back, then the queue, which is left out while a write waits so
  // new writes do not wake the worker for nothing.
  const bool congested = poster_.Congested();
  platform::WaitItem items[5] = {
      {killEv_->handle(), platform::kReadable, 0},
      {dropEv_.handle(), platform::kReadable, 0},
      // Left out entirely when nothing is wanted of it: a hang-up would wake the wait at once.
      {congested && !pending_ ? platform::kNoHandle : socket_.get(),
       (congested ? 0 : platform::kReadable) | (pending_ ? platform::kWritable : 0), 0},
      {poster_.RoomEvent().handle(), congested ? platform::kReadable : 0, 0},
      {queue_.DataEvent().handle(), platform::kReadable, 0}};
  int timeoutMs = -1;
  if (!heard_ && IdleLimit.count() > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        idleDeadline_ - std::chrono::steady_clock::now());
    timeoutMs = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
  }
  const int ready = platform::WaitForAny(std::span(items, pending_ ? 4 : 5), timeoutMs);
  if (ready < 0) {
    error_ = errno;
    return false;
  }
  if (items[0].got || items[1].got) killed_ = true;
  if (ready == 0 && timeoutMs >= 0 && !heard_ &&
      std::chrono::steady_clock::now() >= idleDeadline_) {
    // Never asked for anything: the connection only holds a place.
    error_ = ETIMEDOUT;
    return false;
  }
  return true;
}

bool TPipeWorkerThread::ReadAvailable(Io&) {
  const int fd = socket_.get();
  // Bytes of the messages counted as waiting and not read yet. The next message is one of
  // them, so it is no larger: it can be received at once, without asking its size first.
  std::size_t known = 0;
  for (int turn = 0; turn < kReadsPerTurn; ++turn) {
    // Held back while the main thread has this connection's earlier messages to handle.
    if (poster_.Unhandled() + batch_.Used >= TNoticePoster::kMaxUnhandledBytes) return true;
    if (known == 0) known = platform::QueuedBytes(fd);
    if (known > 0) {
      if (!ReceiveInto(known)) return false;
      continue;
    }
    // Nothing counted: nothing waits, or a zero-length message, or the end of the stream, or
    // a message that came after the count.
    const ssize_t size = platform::PeekMessageSize(fd);
    if (size < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      error_ = errno;
      return false;
    }
    if (size > 0) continue;
    // Once the peer has closed, bytes still queued are messages to deliver; with none left,
    // only empty messages (which raise nothing) can remain.
    if (platform::PeerHasClosed(fd) && platform::QueuedBytes(fd) == 0) {
      peerClosed_ = true;
      return false;
    }
    if (platform::ReceiveMessage(fd, nullptr, 0) < 0) {
      error_ = errno;
      return false;
    }
  }
  return true;
}

bool TPipeWorkerThread::ReceiveInto(std::size_t& Known) {
  // Received straight into the batch, which goes to the main thread as it is.
  if (batch_.Room() < Known && batch_.Used > 0) Flush();
  batch_.Reserve(Known);
  const ssize_t got = platform::ReceiveMessage(socket_.get(), batch_.Free(), Known);
  if (got < 0) {
    error_ = errno;
    return false;
  }
  const auto size = static_cast<std::size_t>(got);
  Known -= std::min(size, Known);
  // A zero-length message among the counted ones raises nothing.
  if (size == 0) return true;
  heard_ = true;
  const std::size_t offset = batch_.Used;
  batch_.Used += size;
  batch_.Notices.push_back(TPipeNotice{TNoticeKind::Received, pipe_, got, offset});
  if (batch_.Notices.size() >= kBatchNotices || batch_.Used >= kBatchBytes) Flush();
  return true;
}

bool TPipeWorkerThread::SendQueued(Io&) {
  for (;;) {
    if (!pending_) {
      // A killed worker takes nothing more: the queue may already feed a newer connection.
      if (StopRequested() || dropEv_.isSet()) return true;
      pending_ = queue_.Dequeue();
      if (!pending_) return true;
    }
    const ssize_t sent =
        platform::SendMessage(socket_.get(), pending_->Buffer.data(), pending_->Count());
    if (sent >= 0) {
      queue_.Recycle(std::move(pending_));
      Add(TNoticeKind::Written, sent);
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    const int error = errno;
    queue_.Recycle(std::move(pending_));
    if (error == EMSGSIZE) {
      // Too large to go as one message: refused, never split; later writes still go.
      Add(TNoticeKind::WorkerError, EMSGSIZE);
      continue;
    }
    error_ = error;
    return false;
  }
}

}  // namespace tarnwick::pipes
