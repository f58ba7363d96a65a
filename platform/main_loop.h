#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <stop_token>

namespace tarnwick::platform {

using Step = std::function<void()>;

// What a post carries to name its receiver. The receiver's Lifetime hands it out.
using ReceiverToken = std::weak_ptr<const void>;

// Held by a component that receives posts. Destroying (or revoking) it makes every post still
// on its way to the component a no-op. Create and destroy it on the main thread: the check
// runs there, so a post can never start after the component has gone.
class Lifetime {
 public:
  Lifetime() : alive_(std::make_shared<char>(0)) {}
  Lifetime(const Lifetime&) = delete;
  Lifetime& operator=(const Lifetime&) = delete;

  ReceiverToken token() const { return alive_; }
  void revoke() { alive_.reset(); }

 private:
  std::shared_ptr<char> alive_;
};

// Thrown to a thread waiting in synchronize() when the loop is closed before it ran the step.
class LoopClosed : public std::runtime_error {
 public:
  LoopClosed() : std::runtime_error("the main loop has closed") {}
};

// The main thread's message loop as the rest of the system sees it. Every event handler runs
// on the main thread; worker threads reach it only through post and synchronize. Steps that a
// thread posts or synchronizes reach the main thread in the order that thread made them.
class MainLoop {
 public:
  virtual ~MainLoop() = default;

  // Asynchronous, first in first out. Callable from any thread.
  void post(Step step);
  // As post, but the step is dropped when the receiver is gone by the time it would run.
  void post(ReceiverToken receiver, Step step);

  // Runs the step on the main thread and blocks until it has run; an exception raised by the
  // step is rethrown here. Called on the main thread, it runs the step at once. Throws
  // LoopClosed when the loop closes before the step ran.
  void synchronize(Step step);

  // As synchronize, for a worker whose receiver may go away while it waits. Returns true when
  // the step ran. Returns false, without running it, when the receiver is gone by the time the
  // step would start, when the loop closes first, or when stop is requested before the step
  // has started; once started, the step is always waited for, so whatever it reads stays
  // valid. An exception raised by the step is rethrown here. The owner of such workers can
  // therefore request stop and join them on the main thread without a deadlock.
  bool synchronize(ReceiverToken receiver, Step step, std::stop_token stop);

  virtual bool inMainThread() const = 0;

  // Runs the work that is pending now (the analogue of processing the message queue).
  // Main thread only.
  virtual void processPending() = 0;

  // Serves the loop (posts, synchronized calls, and whatever else the loop watches) until
  // done() is true or the timeout has passed; returns done(). done() is checked at least every
  // few milliseconds, so it may read state that another thread changes. Main thread only.
  virtual bool processUntil(const std::function<bool()>& done,
                            std::chrono::milliseconds timeout) = 0;

 protected:
  // Queues a step for the main thread; false when the loop no longer takes work, in which
  // case the step is destroyed unrun.
  virtual bool enqueue(Step step) = 0;
};

}  // namespace tarnwick::platform
