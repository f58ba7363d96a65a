// The pipes over message-mode named pipes: the listener keeps one free instance and waits for
// a client on it with an overlapped ConnectNamedPipe; each connection's worker keeps at most
// one overlapped read and one overlapped write in flight and reads a message larger than its
// buffer in parts (ERROR_MORE_DATA, then PeekNamedPipe for what is left of it).

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "pipes/pipe_threads.h"
#include "pipes/pipe_transport.h"
#include "pipes/win32/pipe_instance.h"
#include "platform/win32/caller_token.h"
#include "platform/win32/wide_text.h"

namespace tarnwick::pipes {

namespace {

using platform::win32::ErrnoFromWindowsError;

// Messages taken in one go before the worker looks at its kill event and its writes again.
constexpr int kReadsPerTurn = 256;
// After a failure that a retry cannot cure at once, the listener waits this long before it
// tries again, instead of spinning.
constexpr int kRetryBackoffMs = 100;
// The read buffer a connection starts with; it grows for a larger message, up to the largest
// message a connection takes (kSocketBufferBytes).
constexpr std::size_t kFirstReadBuffer = 64 * 1024;

platform::UniqueHandle NewManualEvent() {
  return platform::UniqueHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

}  // namespace

// The free instance clients connect to next, and the overlapped wait for one.
class TListenEndpoint {
 public:
  TListenEndpoint(std::string Name, platform::UniqueHandle First)
      : name(std::move(Name)), instance(std::move(First)), connectEv(NewManualEvent()) {}
  ~TListenEndpoint() { CancelWait(); }
  TListenEndpoint(const TListenEndpoint&) = delete;
  TListenEndpoint& operator=(const TListenEndpoint&) = delete;

  // The overlapped structure must outlive any wait the system still runs on it.
  void CancelWait() {
    if (!waiting) return;
    CancelIoEx(instance.get(), &overlapped);
    DWORD ignored = 0;
    GetOverlappedResult(instance.get(), &overlapped, &ignored, TRUE);
    waiting = false;
  }

  const std::string name;
  platform::UniqueHandle instance;
  platform::UniqueHandle connectEv;
  OVERLAPPED overlapped{};
  bool waiting = false;  // ConnectNamedPipe runs on the instance
};

void TListenEndpointDeleter::operator()(TListenEndpoint* Endpoint) const {
  delete Endpoint;
}

PListenEndpoint OpenListenEndpoint(const std::string& Name) {
  platform::UniqueHandle first = win32::CreatePipeInstance(Name, true);
  if (!first) {
    const DWORD error = GetLastError();
    // The first instance exists already: a live server, or a process that took the name.
    const std::string path = platform::win32::Narrow(win32::PipePathOf(Name));
    if (error == ERROR_ACCESS_DENIED) {
      // Said plainly for the event log: clients must never reach whoever holds the name.
      throw std::system_error(EADDRINUSE, std::generic_category(),
                              "refused to serve the pipe " + path +
                                  ": another program holds its name (ending that program, or "
                                  "restarting the computer, frees it)");
    }
    throw std::system_error(ErrnoFromWindowsError(error), std::generic_category(),
                            "cannot serve the pipe " + path);
  }
  auto endpoint = PListenEndpoint(new TListenEndpoint(Name, std::move(first)));
  if (!endpoint->connectEv) {
    throw std::system_error(ErrnoFromWindowsError(GetLastError()), std::generic_category(),
                            "cannot make an event");
  }
  return endpoint;
}

platform::UniqueHandle ConnectToPipe(const std::string& Name, std::chrono::milliseconds Wait) {
  const std::wstring path = win32::PipePathOf(Name);
  const auto deadline = std::chrono::steady_clock::now() + Wait;
  for (;;) {
    // Read and write messages, no more: write access to a pipe would include making instances.
    // Impersonation is lent so the service opens the profile as this user, not as itself; only
    // the effective rights, and only a server holding SeImpersonatePrivilege (services,
    // administrators) can use it: another user's program holding the name gets identification.
    HANDLE pipe = CreateFileW(path.c_str(), GENERIC_READ | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES,
                              0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT |
                                  SECURITY_IMPERSONATION | SECURITY_EFFECTIVE_ONLY,
                              nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
      platform::UniqueHandle connection(pipe);
      DWORD mode = PIPE_READMODE_MESSAGE;
      if (!SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr)) {
        errno = ErrnoFromWindowsError(GetLastError());
        return {};
      }
      return connection;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_PIPE_BUSY) {
      errno = ErrnoFromWindowsError(error);
      return {};
    }
    // Every instance is taken: wait for the server to offer a free one.
    DWORD waitMs = NMPWAIT_WAIT_FOREVER;
    if (Wait.count() >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        errno = EAGAIN;
        return {};
      }
      waitMs = static_cast<DWORD>(left.count());
    }
    if (!WaitNamedPipeW(path.c_str(), waitMs)) {
      const DWORD waitError = GetLastError();
      errno = waitError == ERROR_SEM_TIMEOUT ? EAGAIN : ErrnoFromWindowsError(waitError);
      return {};
    }
  }
}

std::string LocalComputerName() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(name, &size)) return {};
  return platform::win32::Narrow(std::wstring_view(name, size));
}

// TPipeListenThread

void TPipeListenThread::Execute() {
  TListenEndpoint& ep = *endpoint_;
  while (!StopRequested()) {
    if (paused_.load()) {
      // A client may still open the free instance; it waits there, connected but not handed
      // over, and its messages wait with it.
      HANDLE handles[2] = {killEv_->handle(), resumeEv_.handle()};
      if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0) break;
      continue;
    }
    if (!ep.instance) {
      // The last attempt to offer a free instance failed: try again.
      ep.instance = win32::CreatePipeInstance(ep.name, false);
      if (!ep.instance) {
        ReportError(ErrnoFromWindowsError(GetLastError()));
        if (killEv_->wait(std::chrono::milliseconds(kRetryBackoffMs))) break;
        continue;
      }
    }
    bool connected = false;
    if (!ep.waiting) {
      ep.overlapped = OVERLAPPED{};
      ep.overlapped.hEvent = ep.connectEv.get();
      if (ConnectNamedPipe(ep.instance.get(), &ep.overlapped)) {
        connected = true;
      } else {
        const DWORD error = GetLastError();
        if (error == ERROR_PIPE_CONNECTED) {
          connected = true;
        } else if (error == ERROR_IO_PENDING) {
          ep.waiting = true;
        } else if (error == ERROR_NO_DATA) {
          // A client that opened the instance and closed it again is served like any other:
          // its worker finds it gone at once, so it connects and disconnects as on Linux.
          connected = true;
        } else {
          ReportError(ErrnoFromWindowsError(error));
          ep.instance.reset();
          if (killEv_->wait(std::chrono::milliseconds(kRetryBackoffMs))) break;
          continue;
        }
      }
    }
    if (ep.waiting) {
      HANDLE handles[2] = {killEv_->handle(), ep.connectEv.get()};
      if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0) break;
      DWORD ignored = 0;
      if (!GetOverlappedResult(ep.instance.get(), &ep.overlapped, &ignored, FALSE)) {
        const DWORD error = GetLastError();
        if (error == ERROR_IO_INCOMPLETE) continue;
        ep.waiting = false;
        if (error != ERROR_NO_DATA && error != ERROR_BROKEN_PIPE) {
          DisconnectNamedPipe(ep.instance.get());
          ReportError(ErrnoFromWindowsError(error));
          continue;
        }
        // A client that came and went at once: served as above.
      }
      ep.waiting = false;
      connected = true;
    }
    // The server may have paused while this client was connecting; it waits for the resume.
    if (connected && !paused_.load() && !AcceptOne()) break;
  }
  endpoint_.reset();
}

bool TPipeListenThread::AcceptOne() {
  TListenEndpoint& ep = *endpoint_;
  platform::UniqueHandle client = std::move(ep.instance);
  // The next free instance is offered before the hand-over, so clients keep finding one.
  ep.instance = win32::CreatePipeInstance(ep.name, false);
  if (!ep.instance) ReportError(ErrnoFromWindowsError(GetLastError()));
  return HandOver(client);
}

bool TPipeListenThread::HandOver(platform::UniqueHandle& Connection) {
  platform::PeerCredentials peer;
  if (!platform::win32::ReadPipeClient(Connection.get(), peer)) {
    // A connection whose peer cannot be named is not served.
    ReportError(ErrnoFromWindowsError(GetLastError()));
    return true;
  }
  // Posted rather than waited for: a pipe has no backlog, so while the main thread is busy
  // the listener must go on offering instances, or clients find the name busy. A connection
  // that arrives after a stop, or once the server has gone, is closed unserved.
  auto connection = std::make_shared<platform::UniqueHandle>(std::move(Connection));
  loop_.post(owner_, [handOver = handOver_, kill = killEv_, connection, peer] {
    if (!kill->isSet()) handOver(*connection, peer);
  });
  return true;
}

// TPipeWorkerThread

// The overlapped state of one connection: one read and one write in flight at most.
struct TPipeWorkerThread::Io {
  explicit Io(HANDLE Pipe) : pipe(Pipe), readEv(NewManualEvent()), writeEv(NewManualEvent()) {
    readOv.hEvent = readEv.get();
    writeOv.hEvent = writeEv.get();
  }
  ~Io() { CancelAll(); }
  Io(const Io&) = delete;
  Io& operator=(const Io&) = delete;

  bool Usable() const { return readEv.valid() && writeEv.valid(); }
  // The buffers stay in use until the system has given up the operations on them.
  void CancelAll() {
    DWORD ignored = 0;
    if (reading) {
      CancelIoEx(pipe, &readOv);
      GetOverlappedResult(pipe, &readOv, &ignored, TRUE);
      reading = false;
    }
    if (writing) {
      CancelIoEx(pipe, &writeOv);
      GetOverlappedResult(pipe, &writeOv, &ignored, TRUE);
      writing = false;
    }
  }

  HANDLE pipe;
  platform::UniqueHandle readEv;
  platform::UniqueHandle writeEv;
  OVERLAPPED readOv{};
  OVERLAPPED writeOv{};
  std::vector<std::uint8_t> readBuffer = std::vector<std::uint8_t>(kFirstReadBuffer);
  std::size_t readHave = 0;  // bytes of the current message read so far
  bool reading = false;      // a read runs (or has completed and is not yet taken)
  bool writing = false;      // pending_ is being written
};

void TPipeWorkerThread::Execute() {
  {
    Io io(socket_.get());
    idleDeadline_ = std::chrono::steady_clock::now() + IdleLimit;
    if (announceConnect_) Add(TNoticeKind::Connected, 0);
    if (io.Usable()) {
      Serve(io);
    } else {
      error_ = ErrnoFromWindowsError(GetLastError());
      Add(TNoticeKind::WorkerError, error_);
    }
  }
  Flush();
  // A write the pipe never took is disposed unsent.
  pending_.reset();
  socket_.reset();
}

bool TPipeWorkerThread::ReadAvailable(Io& io) {
  for (int turn = 0; turn < kReadsPerTurn; ++turn) {
    if (io.reading) {
      DWORD got = 0;
      if (!GetOverlappedResult(io.pipe, &io.readOv, &got, FALSE)) {
        const DWORD error = GetLastError();
        if (error == ERROR_IO_INCOMPLETE) return true;
        io.reading = false;
        if (error != ERROR_MORE_DATA) {
          error_ = ErrnoFromWindowsError(error);
          return false;
        }
        // Part of a larger message: make room for the rest and read on.
        io.readHave += got;
        DWORD left = 0;
        if (!PeekNamedPipe(io.pipe, nullptr, 0, nullptr, nullptr, &left)) {
          error_ = ErrnoFromWindowsError(GetLastError());
          return false;
        }
        const std::size_t whole = io.readHave + std::max<std::size_t>(left, 1);
        if (whole > static_cast<std::size_t>(kSocketBufferBytes)) {
          // Larger than any peer of ours sends: the connection is ended.
          error_ = EMSGSIZE;
          return false;
        }
        if (io.readBuffer.size() < whole) io.readBuffer.resize(whole);
      } else {
        io.reading = false;
        AddMessage(io.readBuffer.data(), io.readHave + got);
        io.readHave = 0;
        continue;
      }
    } else if (io.readHave == 0 &&
               poster_.Unhandled() + batch_.Used >= TNoticePoster::kMaxUnhandledBytes) {
      // Held back while the main thread has this connection's earlier messages to handle.
      return true;
    }
    // Start the next read (or the rest of the current message). A result that is there at
    // once is taken on the next turn, the same way as a later one.
    const DWORD room = static_cast<DWORD>(io.readBuffer.size() - io.readHave);
    if (!ReadFile(io.pipe, io.readBuffer.data() + io.readHave, room, nullptr, &io.readOv)) {
      const DWORD error = GetLastError();
      if (error != ERROR_IO_PENDING && error != ERROR_MORE_DATA) {
        error_ = ErrnoFromWindowsError(error);
        if (PeerGone(error_)) peerClosed_ = true;
        return false;
      }
    }
    io.reading = true;
  }
  return true;
}

bool TPipeWorkerThread::SendQueued(Io& io) {
  for (;;) {
    if (io.writing) {
      DWORD sent = 0;
      if (!GetOverlappedResult(io.pipe, &io.writeOv, &sent, FALSE)) {
        const DWORD error = GetLastError();
        if (error == ERROR_IO_INCOMPLETE) return true;
        io.writing = false;
        queue_.Recycle(std::move(pending_));
        error_ = ErrnoFromWindowsError(error);
        return false;
      }
      io.writing = false;
      queue_.Recycle(std::move(pending_));
      Add(TNoticeKind::Written, sent);
      continue;
    }
    // A killed worker takes nothing more: the queue may already feed a newer connection.
    if (StopRequested() || dropEv_.isSet()) return true;
    pending_ = queue_.Dequeue();
    if (!pending_) return true;
    if (pending_->Count() > static_cast<std::size_t>(kSocketBufferBytes)) {
      // Larger than a connection carries as one message: refused, never split; later writes
      // still go.
      queue_.Recycle(std::move(pending_));
      Add(TNoticeKind::WorkerError, EMSGSIZE);
      continue;
    }
    if (!WriteFile(io.pipe, pending_->Buffer.data(), static_cast<DWORD>(pending_->Count()), nullptr,
                   &io.writeOv)) {
      const DWORD error = GetLastError();
      if (error != ERROR_IO_PENDING) {
        queue_.Recycle(std::move(pending_));
        error_ = ErrnoFromWindowsError(error);
        return false;
      }
    }
    io.writing = true;
  }
}

bool TPipeWorkerThread::WaitForWork(Io& io) {
  // Kill and drop first, then the read (or, while reading is held back, the room event), then
  // the write in flight, or the queue while no write is.
  const bool congested = !io.reading && poster_.Congested();
  // Not reading and not held back: there is a read to start at once.
  if (!io.reading && !congested) return true;
  HANDLE handles[4];
  DWORD count = 0;
  handles[count++] = killEv_->handle();
  handles[count++] = dropEv_.handle();
  handles[count++] = io.reading ? io.readEv.get() : poster_.RoomEvent().handle();
  handles[count++] = io.writing ? io.writeEv.get() : queue_.DataEvent().handle();
  DWORD timeoutMs = INFINITE;
  if (!heard_ && IdleLimit.count() > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        idleDeadline_ - std::chrono::steady_clock::now());
    timeoutMs = static_cast<DWORD>(std::max<std::int64_t>(left.count(), 0));
  }
  const DWORD ready = WaitForMultipleObjects(count, handles, FALSE, timeoutMs);
  if (ready == WAIT_FAILED) {
    error_ = ErrnoFromWindowsError(GetLastError());
    return false;
  }
  if (ready == WAIT_OBJECT_0 || ready == WAIT_OBJECT_0 + 1) killed_ = true;
  if (ready == WAIT_TIMEOUT && !heard_ && std::chrono::steady_clock::now() >= idleDeadline_) {
    // Never asked for anything: the connection only holds a place.
    error_ = ETIMEDOUT;
    return false;
  }
  return true;
}

}  // namespace tarnwick::pipes
