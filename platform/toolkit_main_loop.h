#pragma once

#include <deque>
#include <mutex>
#include <thread>

#include "platform/main_loop.h"

namespace tarnwick::platform {

// The main loop of a program whose main thread serves a toolkit's own event loop (Qt's, a
// Win32 message loop). Steps that worker threads post or synchronize wait in a queue here; one
// wake-up at a time asks the toolkit to call runQueued() on the main thread, where they run in
// the order each thread made them, between the toolkit's own events.
//
// Create it on the main thread. A form's destructor calls close() before anything the wake-up
// uses goes away, so no wake-up is asked of a form being destroyed.
class ToolkitMainLoop : public MainLoop {
 public:
  ToolkitMainLoop(const ToolkitMainLoop&) = delete;
  ToolkitMainLoop& operator=(const ToolkitMainLoop&) = delete;

  // Stops taking work and drops the steps not yet run, which wakes threads waiting in
  // synchronize() with LoopClosed. Main thread only.
  void close();
  bool inMainThread() const override;

 protected:
  ToolkitMainLoop();
  bool enqueue(Step step) override;
  // Runs the steps queued when it starts; later ones wait for the next wake-up, so the
  // toolkit's painting and input are never starved by a busy worker. Main thread only.
  void runQueued();
  // Asks the toolkit to call runQueued() soon; false when it could not. Called with the
  // queue's lock held, at most once until runQueued() starts.
  virtual bool requestWake() = 0;
  // Called with the queue's lock held when runQueued() starts, before any step runs.
  virtual void wakeTaken() {}

 private:
  void wake();  // with mutex_ held

  const std::thread::id owner_;
  std::mutex mutex_;
  std::deque<Step> queue_;   // guarded by mutex_
  bool closed_ = false;      // guarded by mutex_
  bool wakePosted_ = false;  // guarded by mutex_
};

}  // namespace tarnwick::platform
