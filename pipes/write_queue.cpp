#include "pipes/write_queue.h"

namespace tarnwick::pipes {

PPipeWrite NewPipeWrite(const void* Buffer, std::size_t Count) {
  auto write = std::make_unique<TPipeWrite>();
  const auto* bytes = static_cast<const std::uint8_t*>(Buffer);
  if (Count > 0) write->Buffer.assign(bytes, bytes + Count);
  return write;
}

void TWriteQueue::Enqueue(PPipeWrite PipeWrite) {
  std::lock_guard lock(mutex_);
  writes_.push_back(std::move(PipeWrite));
  if (writes_.size() == 1) dataEv_.set();
}

PPipeWrite TWriteQueue::Dequeue() {
  std::lock_guard lock(mutex_);
  if (writes_.empty()) return nullptr;
  PPipeWrite write = std::move(writes_.front());
  writes_.pop_front();
  if (writes_.empty()) dataEv_.reset();
  return write;
}

void TWriteQueue::Clear() {
  std::deque<PPipeWrite> dropped;
  {
    std::lock_guard lock(mutex_);
    dataEv_.reset();
    dropped.swap(writes_);
  }
}

std::size_t TWriteQueue::Count() const {
  std::lock_guard lock(mutex_);
  return writes_.size();
}

}  // namespace tarnwick::pipes
