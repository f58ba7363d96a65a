/*
 * Runs the pipe threads: each jthread runs Execute, then posts OnTerminate under its owner's token
 * so the component can join it on the main thread. Handles come from one process-wide atomic
 * counter. The listener is paused and resumed from the main thread through a flag and an event. A
 * worker loops reading, sending and waiting, and gathers notices into batches, each posted once it
 * is full or the round of work ends.
 */
#include "pipes/pipe_threads.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace tarnwick::pipes {

namespace {

std::atomic<PipeHandle> nextHandle{1};

}  // namespace

PipeHandle NewPipeHandle() {
  // fetch_add returns the value before the increment, so the first handle is 1.
  return nextHandle.fetch_add(1);
}

// TPipeThread

TPipeThread::TPipeThread(platform::MainLoop& Loop, platform::ReceiverToken Owner,
                         std::shared_ptr<platform::Event> KillEvent)
    : loop_(Loop), owner_(std::move(Owner)), killEv_(std::move(KillEvent)) {}

void TPipeThread::Start() {
  // The lambda captures this, so each final class's destructor must StopAndJoin before its members
  // go.
  thread_ = std::jthread([this](std::stop_token stop) { Run(std::move(stop)); });
}

void TPipeThread::Stop() {
  thread_.request_stop();
  // request_stop alone would not wake a thread blocked on the event, and this event may be shared
  // by a whole server.
  killEv_->set();
}

void TPipeThread::Join() {
  if (thread_.joinable()) thread_.join();
}

void TPipeThread::StopAndJoin() {
  if (!thread_.joinable()) return;
  Stop();
  Join();
}

void TPipeThread::Run(std::stop_token Stop) {
  stop_ = std::move(Stop);
  Execute();
  // Posted after every notice of this thread, so it runs last, and is dropped once the owner has
  // gone.
  if (OnTerminate) loop_.post(owner_, OnTerminate);
}

bool TPipeThread::GuardedSynchronize(const std::function<void()>& Step) {
  try {
    return loop_.synchronize(owner_, Step, stop_);
  } catch (...) {
    // An exception escaping a jthread would terminate the process; false makes the thread end
    // instead.
    return false;
  }
}

// TPipeListenThread

TPipeListenThread::TPipeListenThread(platform::MainLoop& Loop, platform::ReceiverToken Owner,
                                     TNoticePoster Poster, PListenEndpoint Endpoint,
                                     std::shared_ptr<platform::Event> KillEvent,
                                     HandOverFn HandOver)
    : TPipeThread(Loop, std::move(Owner), std::move(KillEvent)),
      poster_(std::move(Poster)),
      endpoint_(std::move(Endpoint)),
      handOver_(std::move(HandOver)) {}

void TPipeListenThread::Pause() {
  resumeEv_.reset();
  paused_.store(true);
}

void TPipeListenThread::Resume() {
  // The flag is cleared before the event is set, so a woken listener already reads paused_ as
  // false.
  paused_.store(false);
  resumeEv_.set();
}

void TPipeListenThread::ReportError(int Error) {
  poster_.Post(TPipeNotice{TNoticeKind::ListenError, kInvalidPipe, Error, 0});
}

// TPipeWorkerThread

TPipeWorkerThread::TPipeWorkerThread(platform::MainLoop& Loop, platform::ReceiverToken Owner,
                                     TNoticePoster Poster, PipeHandle Pipe,
                                     platform::UniqueHandle Connection,
                                     std::shared_ptr<platform::Event> KillEvent, TWriteQueue& Queue,
                                     bool AnnounceConnect)
    : TPipeThread(Loop, std::move(Owner), std::move(KillEvent)),
      poster_(std::move(Poster)),
      pipe_(Pipe),
      socket_(std::move(Connection)),
      queue_(Queue),
      announceConnect_(AnnounceConnect) {}

void TPipeWorkerThread::Add(TNoticeKind Kind, std::int64_t Value) {
  batch_.Notices.push_back(TPipeNotice{Kind, pipe_, Value, 0});
  if (batch_.Notices.size() >= kBatchNotices || batch_.Used >= kBatchBytes) Flush();
}

void TPipeWorkerThread::Flush() {
  if (batch_.Notices.empty()) return;
  poster_.Post(std::move(batch_));
  batch_ = poster_.NewBatch();
}

bool PeerGone(int error) {
  return error == EPIPE || error == ECONNRESET;
}

void TPipeWorkerThread::Serve(Io& io) {
  while (!killed_ && !StopRequested()) {
    const bool ok = ReadAvailable(io) && SendQueued(io);
    if (ok) {
      // Flushed before waiting, so nothing a round gathered is held back while the connection is
      // idle.
      Flush();
      if (WaitForWork(io)) continue;
    }
    if (!peerClosed_ && !PeerGone(error_)) Add(TNoticeKind::WorkerError, error_);
    break;
  }
}

void TPipeWorkerThread::AddMessage(const std::uint8_t* Data, std::size_t Size) {
  // A zero-length message raises nothing and does not count as heard.
  if (Size == 0) return;
  heard_ = true;
  // With Used 900 KiB and Size 200 KiB, the full batch is posted and the message goes alone into a
  // fresh one; an empty batch just grows.
  if (batch_.Room() < Size && batch_.Used > 0) Flush();
  batch_.Reserve(Size);
  std::memcpy(batch_.Free(), Data, Size);
  // Taken before Used grows, so the notice points at the message's first byte in the batch.
  const std::size_t offset = batch_.Used;
  batch_.Used += Size;
  batch_.Notices.push_back(
      TPipeNotice{TNoticeKind::Received, pipe_, static_cast<std::int64_t>(Size), offset});
  if (batch_.Notices.size() >= kBatchNotices || batch_.Used >= kBatchBytes) Flush();
}

}  // namespace tarnwick::pipes
