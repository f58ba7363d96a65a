#pragma once

// The threads of the pipe components: the listener of a server, and the worker that moves the
// bytes of one connection. Used by TPipeServer and TPipeClient only.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "pipes/pipe_notice.h"
#include "pipes/pipe_transport.h"
#include "pipes/write_queue.h"
#include "platform/event.h"
#include "platform/local_socket.h"
#include "platform/main_loop.h"
#include "platform/native_handle.h"

namespace tarnwick::pipes {

// Buffers asked for on every connection, so that large messages go out whole; on Windows also
// the largest message a connection sends or takes.
inline constexpr int kSocketBufferBytes = 1 << 20;

// A notice batch is posted once it holds this many notices or bytes, so that a fast peer can
// neither delay delivery for long nor pile up memory in the worker.
inline constexpr std::size_t kBatchNotices = 64;
inline constexpr std::size_t kBatchBytes = 1 << 20;

// A new handle, never given out before in this process.
PipeHandle NewPipeHandle();

// The shape of every pipe thread: a joinable std::jthread owned by its component, ended by its
// stop token together with the kill event its wait observes, and reporting to the main thread
// only through posts and synchronized calls that name the component as their receiver, so
// nothing reaches a component that has gone. When Execute returns, the thread posts OnTerminate
// (dropped once the component is gone), where the component joins it. Destroying a thread
// stops and joins it; each final class does so in its own destructor, so the thread has
// returned before any member it uses is destroyed (and before its vtable changes under it).
class TPipeThread {
 public:
  virtual ~TPipeThread() = default;
  TPipeThread(const TPipeThread&) = delete;
  TPipeThread& operator=(const TPipeThread&) = delete;

  // Set before Start. Runs on the main thread after the thread's last notice.
  std::function<void()> OnTerminate;

  void Start();
  // Asks the thread to end and wakes it; does not wait. Any thread. The kill event of a server
  // is shared by its listener and workers, so stopping one of them ends them all.
  void Stop();
  // Waits for the thread to return. Main thread.
  void Join();
  // Stop and Join, for a thread that has not been joined yet (a joined one has nothing to
  // stop, and a shared kill event must not be set for it).
  void StopAndJoin();

 protected:
  TPipeThread(platform::MainLoop& Loop, platform::ReceiverToken Owner,
              std::shared_ptr<platform::Event> KillEvent);
  virtual void Execute() = 0;
  bool StopRequested() const { return stop_.stop_requested(); }
  // Runs Step on the main thread and returns when it has run. False when it did not run (the
  // owner has gone, the loop has closed, or stop was requested while it waited), or when it
  // threw; the thread should then end.
  bool GuardedSynchronize(const std::function<void()>& Step);

  platform::MainLoop& loop_;
  const platform::ReceiverToken owner_;
  const std::shared_ptr<platform::Event> killEv_;

 private:
  void Run(std::stop_token Stop);

  std::stop_token stop_;  // the thread's own copy, read on the thread only
  std::jthread thread_;
};

// Accepts clients at the server's endpoint and hands each to the server on the main thread.
// Ends when the kill event is set; then closes the endpoint (and removes its socket file).
class TPipeListenThread final : public TPipeThread {
 public:
  ~TPipeListenThread() override { StopAndJoin(); }
  // Runs on the main thread; takes the connection when it accepts the client.
  using HandOverFn = std::function<void(platform::UniqueHandle& Connection,
                                        const platform::PeerCredentials& Peer)>;

  TPipeListenThread(platform::MainLoop& Loop, platform::ReceiverToken Owner, TNoticePoster Poster,
                    PListenEndpoint Endpoint, std::shared_ptr<platform::Event> KillEvent,
                    HandOverFn HandOver);

  // Main thread only. A paused listener accepts nothing until resumed; the kill event still
  // ends it.
  void Pause();
  void Resume();

 private:
  void Execute() override;
  // False when the server did not take the client: it has gone or is stopping.
  bool AcceptOne();
  // Reads who connected and hands the connection over; the result of the hand-over.
  bool HandOver(platform::UniqueHandle& Connection);
  void ReportError(int Error);

  TNoticePoster poster_;
  PListenEndpoint endpoint_;
  HandOverFn handOver_;
  platform::Event resumeEv_;
  std::atomic<bool> paused_{false};
};

// The peer has gone: its end is closed (errno values). Not reported as an error.
bool PeerGone(int error);

// Serves one connection: reads whole messages and posts them, sends the queued writes one at a
// time in queue order, and posts one Written notice per completed write. Ends when its kill
// event is set, when the peer closes its end (not reported), or on an error (one WorkerError
// notice). A write too large to go whole is reported as EMSGSIZE, dropped, and the connection
// goes on. Owns the connection and closes it when it ends.
class TPipeWorkerThread : public TPipeThread {
 public:
  PipeHandle Pipe() const { return pipe_; }
  // Ends this worker alone (the kill event is shared); what is queued is not sent. Any thread.
  void Drop() { dropEv_.set(); }
  // A connection that has sent no message within this time is ended (ETIMEDOUT); zero: never.
  // Set before Start.
  std::chrono::milliseconds IdleLimit{0};

 protected:
  TPipeWorkerThread(platform::MainLoop& Loop, platform::ReceiverToken Owner, TNoticePoster Poster,
                    PipeHandle Pipe, platform::UniqueHandle Connection,
                    std::shared_ptr<platform::Event> KillEvent, TWriteQueue& Queue,
                    bool AnnounceConnect);

 private:
  struct Io;
  void Execute() override;
  void Add(TNoticeKind Kind, std::int64_t Value);
  void Flush();
  // Adds one received message to the batch.
  void AddMessage(const std::uint8_t* Data, std::size_t Size);
  // Reads, sends and waits until the connection ends, is killed or is stopped; an error other
  // than the peer's going is reported. The same on every system, over the calls below.
  void Serve(Io& io);
  // The rest is each system's own (pipes/posix, pipes/win32).
  bool ReadAvailable(Io& io);
  bool SendQueued(Io& io);
  bool WaitForWork(Io& io);
#ifndef _WIN32
  // Receives the next message into the batch; Known bounds its size (see ReadAvailable).
  bool ReceiveInto(std::size_t& Known);
#endif

  TNoticePoster poster_;
  const PipeHandle pipe_;
  platform::UniqueHandle socket_;
  TWriteQueue& queue_;
  const bool announceConnect_;
  PPipeWrite pending_;  // a write the connection has not taken whole yet
  bool peerClosed_ = false;
  bool killed_ = false;  // the kill event was seen
  bool heard_ = false;   // a message has arrived
  std::chrono::steady_clock::time_point idleDeadline_;
  platform::Event dropEv_;
  int error_ = 0;
  TNoticeBatch batch_;
};

// The worker of one client of a server; announces the connection first.
class TPipeServerThread final : public TPipeWorkerThread {
 public:
  TPipeServerThread(platform::MainLoop& Loop, platform::ReceiverToken Owner, TNoticePoster Poster,
                    PipeHandle Pipe, platform::UniqueHandle Socket,
                    std::shared_ptr<platform::Event> KillEvent, TWriteQueue& Queue)
      : TPipeWorkerThread(Loop, std::move(Owner), std::move(Poster), Pipe, std::move(Socket),
                          std::move(KillEvent), Queue, true) {}
  ~TPipeServerThread() override { StopAndJoin(); }
};

// The worker of a TPipeClient's connection, with a kill event of its own.
class TPipeClientThread final : public TPipeWorkerThread {
 public:
  TPipeClientThread(platform::MainLoop& Loop, platform::ReceiverToken Owner, TNoticePoster Poster,
                    PipeHandle Pipe, platform::UniqueHandle Socket, TWriteQueue& Queue)
      : TPipeWorkerThread(Loop, std::move(Owner), std::move(Poster), Pipe, std::move(Socket),
                          std::make_shared<platform::Event>(), Queue, false) {}
  ~TPipeClientThread() override { StopAndJoin(); }
};

}  // namespace tarnwick::pipes
