#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/event.h"

namespace tarnwick::pipes {

// One write waiting to be sent: a private copy of the caller's bytes.
struct TPipeWrite {
  std::vector<std::uint8_t> Buffer;
  std::size_t Count() const { return Buffer.size(); }
};
using PPipeWrite = std::unique_ptr<TPipeWrite>;

// Copies Count bytes from Buffer (which may be null when Count is 0).
PPipeWrite NewPipeWrite(const void* Buffer, std::size_t Count);

// The writes of one connection, oldest first. The owner enqueues on the main thread; the
// connection's worker dequeues on its own thread. DataEvent is set exactly while Count() > 0,
// so the worker can poll it beside its socket.
class TWriteQueue {
 public:
  TWriteQueue() = default;
  TWriteQueue(const TWriteQueue&) = delete;
  TWriteQueue& operator=(const TWriteQueue&) = delete;

  // Takes ownership of the write and sets DataEvent.
  void Enqueue(PPipeWrite PipeWrite);
  // Queues a copy of Count bytes (Buffer may be null when Count is 0), made in the buffer of a
  // recycled write when one is spare.
  void EnqueueCopy(const void* Buffer, std::size_t Count);
  // Takes back a write the worker has finished with, so that its buffer serves a later
  // EnqueueCopy instead of going back to the heap (and, for large writes, to the system).
  // Spares are kept up to a bound; any thread.
  void Recycle(PPipeWrite Done);
  // The oldest write, now owned by the caller; nullptr when empty. Resets DataEvent when the
  // queue becomes empty.
  PPipeWrite Dequeue();
  // Disposes every queued write unsent and resets DataEvent.
  void Clear();

  std::size_t Count() const;
  // Bytes of the queued writes (a write the worker has taken is no longer counted).
  std::size_t Bytes() const;
  const platform::Event& DataEvent() const { return dataEv_; }

 private:
  mutable std::mutex mutex_;
  std::deque<PPipeWrite> writes_;   // guarded by mutex_
  std::vector<PPipeWrite> spares_;  // guarded by mutex_
  std::size_t spareBytes_ = 0;      // guarded by mutex_: capacity held by spares_
  std::size_t bytes_ = 0;           // guarded by mutex_: bytes of writes_
  platform::Event dataEv_;
};

}  // namespace tarnwick::pipes
