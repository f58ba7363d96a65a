#include "platform/toolkit_main_loop.h"

#include <cstdio>
#include <exception>

namespace tarnwick::platform {

ToolkitMainLoop::ToolkitMainLoop() : owner_(std::this_thread::get_id()) {}

void ToolkitMainLoop::close() {
  std::deque<Step> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
  }
  // Destroyed outside the lock: a dropped synchronize() step wakes its waiter here.
}

bool ToolkitMainLoop::inMainThread() const {
  return std::this_thread::get_id() == owner_;
}

bool ToolkitMainLoop::enqueue(Step step) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  queue_.push_back(std::move(step));
  wake();
  return true;
}

void ToolkitMainLoop::wake() {
  if (!wakePosted_) wakePosted_ = requestWake();
}

void ToolkitMainLoop::runQueued() {
  std::size_t budget;
  {
    std::lock_guard lock(mutex_);
    wakePosted_ = false;
    wakeTaken();
    budget = queue_.size();
  }
  // One step at a time, so a step that serves the loop itself still sees the order kept.
  for (; budget > 0; --budget) {
    Step step;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return;
      step = std::move(queue_.front());
      queue_.pop_front();
    }
    // A step's error must not end the toolkit's loop, which would take every window with it.
    try {
      step();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "unhandled error in a main-loop step: %s\n", error.what());
    } catch (...) {
      std::fprintf(stderr, "unhandled error in a main-loop step\n");
    }
  }
  std::lock_guard lock(mutex_);
  if (!queue_.empty()) wake();
}

}  // namespace tarnwick::platform
