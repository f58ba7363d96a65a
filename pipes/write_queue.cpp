/*
 * Keeps one connection's pending writes as owned byte vectors in a mutex-guarded deque, with a
 * running byte total and an event that is set while the deque holds anything. Dequeue hands the
 * oldest write to the caller. Writes handed back through Recycle are kept as spares, and
 * EnqueueCopy refills a spare's buffer so its capacity is reused. Clear drops the queued writes
 * but keeps the spares.
 */
#include "pipes/write_queue.h"

namespace tarnwick::pipes {

namespace {
// Spare write buffers kept per queue: enough for a socket buffer's worth of writes in flight.
constexpr std::size_t kMaxSpares = 256;
// 2u << 20 is 2 MiB of spare capacity in total. A spare is refused when either this bound or
// kMaxSpares would be passed.
constexpr std::size_t kMaxSpareBytes = 2u << 20;
}  // namespace

PPipeWrite NewPipeWrite(const void* Buffer, std::size_t Count) {
  auto write = std::make_unique<TPipeWrite>();
  const auto* bytes = static_cast<const std::uint8_t*>(Buffer);
  if (Count > 0) write->Buffer.assign(bytes, bytes + Count);
  return write;
}

void TWriteQueue::Enqueue(PPipeWrite PipeWrite) {
  std::lock_guard lock(mutex_);
  bytes_ += PipeWrite->Count();
  writes_.push_back(std::move(PipeWrite));
  // Only the step from empty to one write sets the event. It then stays set until Dequeue or Clear
  // empties the queue.
  if (writes_.size() == 1) dataEv_.set();
}

void TWriteQueue::EnqueueCopy(const void* Buffer, std::size_t Count) {
  PPipeWrite write;
  {
    std::lock_guard lock(mutex_);
    if (!spares_.empty()) {
      write = std::move(spares_.back());
      spares_.pop_back();
      // spareBytes_ counts capacity, which the assign below may grow. Recycle counts the write
      // again with whatever capacity it has by then.
      spareBytes_ -= write->Buffer.capacity();
    }
  }
  if (!write) write = std::make_unique<TPipeWrite>();
  const auto* bytes = static_cast<const std::uint8_t*>(Buffer);
  write->Buffer.assign(bytes, bytes + Count);
  Enqueue(std::move(write));
}

void TWriteQueue::Recycle(PPipeWrite Done) {
  if (!Done) return;
  const std::size_t bytes = Done->Buffer.capacity();
  std::lock_guard lock(mutex_);
  // With 1.5 MiB already spare, a 1 MiB buffer would pass 2 MiB, so Done is not kept and is freed
  // when it goes out of scope.
  if (spares_.size() >= kMaxSpares || spareBytes_ + bytes > kMaxSpareBytes) return;
  spareBytes_ += bytes;
  spares_.push_back(std::move(Done));
}

PPipeWrite TWriteQueue::Dequeue() {
  std::lock_guard lock(mutex_);
  if (writes_.empty()) return nullptr;
  PPipeWrite write = std::move(writes_.front());
  writes_.pop_front();
  bytes_ -= write->Count();
  if (writes_.empty()) dataEv_.reset();
  return write;
}

void TWriteQueue::Clear() {
  // The dropped writes are destroyed when this local ends, after the lock is released. Spares are
  // untouched.
  std::deque<PPipeWrite> dropped;
  {
    std::lock_guard lock(mutex_);
    dataEv_.reset();
    dropped.swap(writes_);
    bytes_ = 0;
  }
}

std::size_t TWriteQueue::Count() const {
  std::lock_guard lock(mutex_);
  return writes_.size();
}

std::size_t TWriteQueue::Bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace tarnwick::pipes
