#pragma once

// What a pipe thread tells its component, carried to the main thread by a post.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "pipes/pipe_types.h"
#include "platform/event.h"
#include "platform/main_loop.h"

namespace tarnwick::pipes {

enum class TNoticeKind : std::uint8_t { Connected, ListenError, WorkerError, Written, Received };

struct TPipeNotice {
  TNoticeKind Kind;
  PipeHandle Pipe = kInvalidPipe;
  // The errno value of an error, the byte count of a write, or the size of a received message.
  std::int64_t Value = 0;
  // Received: where the message starts in its batch's bytes.
  std::size_t Offset = 0;
};

// Notices in the order a thread noticed them, with the bytes of the messages among them laid
// back to back in one buffer: a busy connection costs one buffer per batch, not one per message.
struct TNoticeBatch {
  std::vector<TPipeNotice> Notices;
  std::unique_ptr<std::uint8_t[]> Bytes;
  std::size_t Capacity = 0;  // of Bytes
  std::size_t Used = 0;      // bytes of Bytes holding messages

  // Makes room for Size more message bytes (the batch must not be posted meanwhile).
  void Reserve(std::size_t Size);
  std::uint8_t* Free() { return Bytes.get() + Used; }
  std::size_t Room() const { return Capacity - Used; }
  std::span<const std::uint8_t> Message(const TPipeNotice& Notice) const;
};

// Implemented by the components; called on the main thread only. Message holds the bytes of a
// Received notice and lives while the call runs.
class TPipeNoticeSink {
 public:
  virtual ~TPipeNoticeSink() = default;
  virtual void HandleNotice(const TPipeNotice& Notice, std::span<const std::uint8_t> Message) = 0;
};

// The handlers a notice may raise, the component's own (a client has no OnPipeConnect).
struct TNoticeHandlers {
  const TOnPipeConnect& OnPipeConnect;
  const TOnPipeMessage& OnPipeMessage;
  const TOnPipeSent& OnPipeSent;
  const TOnPipeError& OnPipeError;
};

// Raises on Sender the event a notice stands for, when its handler is set; a zero-length
// message raises none. Each handler is called through a copy, so that it may replace itself.
// Whether a notice counts at all is the component's to decide first.
void RaiseNoticeEvent(TPipeComponent& Sender, const TNoticeHandlers& Handlers,
                      const TPipeNotice& Notice, std::span<const std::uint8_t> Message);

// Batches that the main thread hands back once raised, for the worker to fill again. A busy
// connection so keeps reusing the same memory instead of asking the heap for every message,
// which for large messages returns freed memory to the system and so makes every new one fault
// its pages in again. Spares are kept up to a bound. Any thread.
class TBatchPool {
 public:
  // An empty batch, a spare one (with its buffer) when there is one.
  TNoticeBatch Take();
  void Give(TNoticeBatch Batch);

 private:
  std::mutex mutex_;
  std::vector<TNoticeBatch> spares_;  // guarded by mutex_
  std::size_t spareBytes_ = 0;        // guarded by mutex_: their buffers' capacity
};

// Posts notices to a sink. Notices reach the sink in the order posted; a sink destroyed before
// (or while) a batch runs gets nothing more of it. An exception from the sink does not cost the
// rest of the batch: the first one is rethrown once the batch is done, later ones are posted on
// to the loop's error handling. A handled batch goes back to the poster's pool.
class TNoticePoster {
 public:
  TNoticePoster(platform::MainLoop& Loop, TPipeNoticeSink& Sink, platform::ReceiverToken Token)
      : loop_(Loop), sink_(Sink), token_(std::move(Token)) {}
  void Post(TNoticeBatch Batch);
  void Post(TPipeNotice Notice);
  // An empty batch to fill, from the pool.
  TNoticeBatch NewBatch() { return pool_->Take(); }

  // Back-pressure: true while the batches posted and not yet handled by the main thread hold
  // kMaxUnhandledBytes or more (message bytes and notices). RoomEvent() is then reset, and set
  // again once they fall below; a worker stops reading meanwhile, so a client that sends faster
  // than the main thread handles leaves its messages in its own socket, not in this process.
  bool Congested();
  const platform::Event& RoomEvent() const { return inFlight_->room; }
  std::size_t Unhandled() const { return inFlight_->bytes.load(); }

  static constexpr std::size_t kMaxUnhandledBytes = 256 * 1024;

 private:
  struct InFlight {
    std::atomic<std::size_t> bytes{0};
    platform::Event room;
  };

  platform::MainLoop& loop_;
  TPipeNoticeSink& sink_;
  platform::ReceiverToken token_;
  // Shared with the batches on their way: a batch may be handled after its worker has gone.
  std::shared_ptr<TBatchPool> pool_ = std::make_shared<TBatchPool>();
  std::shared_ptr<InFlight> inFlight_ = std::make_shared<InFlight>();
};

}  // namespace tarnwick::pipes
