#include "pipes/pipe_notice.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>

namespace tarnwick::pipes {

namespace {
// A batch's buffer holds at least this much, so that small messages rarely make it grow.
constexpr std::size_t kMinBatchBytes = 64 * 1024;
// Spare batches kept per connection: about what a busy connection has on its way at once.
constexpr std::size_t kMaxSpares = 8;
constexpr std::size_t kMaxSpareBytes = 4u << 20;
}  // namespace

void TNoticeBatch::Reserve(std::size_t Size) {
  if (Room() >= Size) return;
  const std::size_t capacity = std::max({Used + Size, 2 * Capacity, kMinBatchBytes});
  // Left uninitialised: the socket fills what is used, and untouched pages cost nothing.
  std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[capacity]);
  if (Used > 0) std::memcpy(bytes.get(), Bytes.get(), Used);
  Bytes = std::move(bytes);
  Capacity = capacity;
}

std::span<const std::uint8_t> TNoticeBatch::Message(const TPipeNotice& Notice) const {
  if (Notice.Kind != TNoticeKind::Received) return {};
  return {Bytes.get() + Notice.Offset, static_cast<std::size_t>(Notice.Value)};
}

TNoticeBatch TBatchPool::Take() {
  std::lock_guard lock(mutex_);
  if (spares_.empty()) return {};
  TNoticeBatch batch = std::move(spares_.back());
  spares_.pop_back();
  spareBytes_ -= batch.Capacity;
  return batch;
}

void TBatchPool::Give(TNoticeBatch Batch) {
  Batch.Notices.clear();
  Batch.Used = 0;
  std::lock_guard lock(mutex_);
  if (spares_.size() >= kMaxSpares) return;
  if (spareBytes_ + Batch.Capacity > kMaxSpareBytes) {
    // Too much memory for a spare: the notice list alone is kept.
    Batch.Bytes.reset();
    Batch.Capacity = 0;
  }
  spareBytes_ += Batch.Capacity;
  spares_.push_back(std::move(Batch));
}

bool TNoticePoster::Congested() {
  if (inFlight_->bytes.load() < kMaxUnhandledBytes) return false;
  // Reset, then look again: a batch handled in between has set it after this reset.
  inFlight_->room.reset();
  return inFlight_->bytes.load() >= kMaxUnhandledBytes;
}

void TNoticePoster::Post(TPipeNotice Notice) {
  TNoticeBatch batch;
  batch.Notices.push_back(Notice);
  Post(std::move(batch));
}

void TNoticePoster::Post(TNoticeBatch Batch) {
  if (Batch.Notices.empty()) return;
  const std::size_t weight = Batch.Used + Batch.Notices.size() * sizeof(TPipeNotice);
  inFlight_->bytes.fetch_add(weight);
  auto batch = std::make_shared<TNoticeBatch>(std::move(Batch));
  // Counted off when the batch has been handled, or dropped unhandled with the loop.
  auto handled = std::shared_ptr<void>(nullptr, [inFlight = inFlight_, weight](void*) {
    if (inFlight->bytes.fetch_sub(weight) - weight < kMaxUnhandledBytes) inFlight->room.set();
  });
  loop_.post([&loop = loop_, &sink = sink_, token = token_, pool = pool_, batch, handled] {
    std::exception_ptr first;
    for (const auto& notice : batch->Notices) {
      // The sink may be destroyed by one of its own handlers.
      if (token.expired()) break;
      try {
        sink.HandleNotice(notice, batch->Message(notice));
      } catch (...) {
        if (!first) {
          first = std::current_exception();
        } else {
          loop.post([e = std::current_exception()] { std::rethrow_exception(e); });
        }
      }
    }
    pool->Give(std::move(*batch));
    (void)handled;  // counted off when this step is destroyed, once it has run
    if (first) std::rethrow_exception(first);
  });
}

void RaiseNoticeEvent(TPipeComponent& Sender, const TNoticeHandlers& Handlers,
                      const TPipeNotice& Notice, std::span<const std::uint8_t> Message) {
  switch (Notice.Kind) {
    case TNoticeKind::Connected:
      if (auto handler = Handlers.OnPipeConnect) handler(Sender, Notice.Pipe);
      break;
    case TNoticeKind::ListenError:
    case TNoticeKind::WorkerError:
      if (auto handler = Handlers.OnPipeError) {
        handler(Sender, Notice.Pipe,
                Notice.Kind == TNoticeKind::ListenError ? pcListener : pcWorker,
                static_cast<int>(Notice.Value));
      }
      break;
    case TNoticeKind::Written:
      if (auto handler = Handlers.OnPipeSent) {
        handler(Sender, Notice.Pipe, static_cast<std::uint32_t>(Notice.Value));
      }
      break;
    case TNoticeKind::Received:
      if (Message.empty()) break;
      if (auto handler = Handlers.OnPipeMessage) handler(Sender, Notice.Pipe, Message);
      break;
  }
}

}  // namespace tarnwick::pipes
