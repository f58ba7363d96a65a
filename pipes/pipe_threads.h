#pragma once

// The threads of the pipe components: the listener of a server, and the worker that moves the
// bytes of one connection. Used by TPipeServer and TPipeClient only.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pipes/pipe_notice.h"
#include "pipes/write_queue.h"
#include "platform/event.h"
#include "platform/local_socket.h"
#include "platform/main_loop.h"
#include "platform/message_socket.h"
#include "platform/unique_fd.h"

namespace tarnwick::pipes {

// Socket buffers asked for on every connection, so that large messages go out whole.
inline constexpr int kSocketBufferBytes = 1 << 20;

// A new handle, never given out before in this process.
PipeHandle NewPipeHandle();

// A thread with a stop request. Owners join it before they destroy it; each class that adds
// members also joins in its destructor, so the thread has returned before anything it uses is
// destroyed. When Execute returns, the thread posts OnTerminate to the main
// loop (dropped once the owner is gone) and then marks itself finished; the owner joins it in
// OnTerminate, or, when it goes first, once Finished() is true.
class TPipeThread {
 public:
  virtual ~TPipeThread();
  TPipeThread(const TPipeThread&) = delete;
  TPipeThread& operator=(const TPipeThread&) = delete;

  // Set before Start. Runs on the main thread after the thread's last notice.
  std::function<void()> OnTerminate;

  void Start();
  void Terminate() { terminated_.store(true); }
  bool Terminated() const { return terminated_.load(); }
  bool Finished() const { return finished_.load(); }
  // Waits for the thread to return; it has finished or is about to.
  void Join();

 protected:
  TPipeThread(platform::MainLoop& Loop, platform::ReceiverToken Owner);
  virtual void Execute() = 0;
  // Runs Step on the main thread and returns when it has run. When it throws, when the owner is
  // gone, or when the loop has closed, the exception ends here and the thread is asked to stop.
  bool GuardedSynchronize(const std::function<void()>& Step);

  platform::MainLoop& loop_;
  const platform::ReceiverToken owner_;

 private:
  void Run();

  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

// Accepts clients on the server's listening socket and hands each to the server on the main
// thread. Ends when the kill event is set; then closes the socket and removes its file.
class TPipeListenThread final : public TPipeThread {
 public:
  ~TPipeListenThread() override { Join(); }
  // Runs on the main thread; takes the socket when it accepts the client.
  using HandOverFn =
      std::function<void(platform::UniqueFd& Socket, const platform::PeerCredentials& Peer)>;

  TPipeListenThread(platform::MainLoop& Loop, platform::ReceiverToken Owner, TNoticePoster Poster,
                    platform::UniqueFd ListenSocket, std::string Path, platform::SocketFileId Id,
                    std::shared_ptr<platform::Event> KillEvent, HandOverFn HandOver);

  // Main thread only. A paused listener accepts nothing until resumed; the kill event still
  // ends it.
  void Pause();
  void Resume();

 private:
  void Execute() override;
  void AcceptOne();
  void ReportError(int Error);

  TNoticePoster poster_;
  platform::UniqueFd socket_;
  const std::string path_;
  const platform::SocketFileId id_;
  std::shared_ptr<platform::Event> killEv_;
  HandOverFn handOver_;
  platform::Event resumeEv_;
  std::atomic<bool> paused_{false};
};

// Serves one connection: reads whole messages and posts them, sends the queued writes one at a
// time in queue order, and posts one Written notice per completed write. Ends when its kill
// event is set, when the peer closes its end (not reported), or on an error (one WorkerError
// notice). A write too large to go whole is reported as EMSGSIZE, dropped, and the connection
// goes on. Owns the socket and closes it when it ends.
class TPipeWorkerThread : public TPipeThread {
 public:
  ~TPipeWorkerThread() override { Join(); }
  void Kill() {
    stopping_.store(true);
    killEv_->set();
  }
  PipeHandle Pipe() const { return pipe_; }

 protected:
  TPipeWorkerThread(platform::MainLoop& Loop, platform::ReceiverToken Owner, TNoticePoster Poster,
                    PipeHandle Pipe, platform::UniqueFd Socket,
                    std::shared_ptr<platform::Event> KillEvent, TWriteQueue& Queue,
                    bool AnnounceConnect);

 private:
  void Execute() override;
  bool ReadAvailable();
  bool SendQueued();
  bool WaitForWork();
  void Add(TNoticeKind Kind, std::int64_t Value);
  // Receives the next message into the batch; Known bounds its size (see ReadAvailable).
  bool ReceiveInto(std::size_t& Known);
  void Flush();

  TNoticePoster poster_;
  const PipeHandle pipe_;
  platform::UniqueFd socket_;
  std::shared_ptr<platform::Event> killEv_;
  TWriteQueue& queue_;
  const bool announceConnect_;
  std::atomic<bool> stopping_{false};
  PPipeWrite pending_;  // a write the socket had no room for yet
  bool peerClosed_ = false;
  int error_ = 0;
  TNoticeBatch batch_;
};

// The worker of one client of a server; announces the connection first.
class TPipeServerThread final : public TPipeWorkerThread {
 public:
  TPipeServerThread(platform::MainLoop& Loop, platform::ReceiverToken Owner, TNoticePoster Poster,
                    PipeHandle Pipe, platform::UniqueFd Socket,
                    std::shared_ptr<platform::Event> KillEvent, TWriteQueue& Queue)
      : TPipeWorkerThread(Loop, std::move(Owner), std::move(Poster), Pipe, std::move(Socket),
                          std::move(KillEvent), Queue, true) {}
};

// The worker of a TPipeClient's connection, with a kill event of its own.
class TPipeClientThread final : public TPipeWorkerThread {
 public:
  TPipeClientThread(platform::MainLoop& Loop, platform::ReceiverToken Owner, TNoticePoster Poster,
                    PipeHandle Pipe, platform::UniqueFd Socket, TWriteQueue& Queue)
      : TPipeWorkerThread(Loop, std::move(Owner), std::move(Poster), Pipe, std::move(Socket),
                          std::make_shared<platform::Event>(), Queue, false) {}
};

}  // namespace tarnwick::pipes
