/*
 * Runs steps posted from any thread, one-shot timers and handle watches on the thread that built
 * the loop. enqueue and quit change state under the mutex, then wake the wait handle. Each turn
 * waits once, with a timeout from nextTimeoutMs, then runs the steps queued at that moment and
 * every timer that is due. watches_, timers_ and nextId_ are used without the mutex. An exception
 * from a step or timer goes to onError_, which writes to stderr by default.
 */
#include "platform/event_loop.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace tarnwick::platform {

namespace {

// Keeps processUntil polling done() at least every 10 ms.
constexpr std::chrono::milliseconds kProcessUntilSlice{10};

void reportToStderr(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "unknown error in main loop\n");
  }
}

}  // namespace

// inMainThread compares against the thread that constructs the loop.
EventLoop::EventLoop()
    : owner_(std::this_thread::get_id()), wake_(MakeWakeHandle()), onError_(reportToStderr) {}

EventLoop::~EventLoop() {
  close();
}

void EventLoop::close() {
  std::deque<Step> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
  }
  // Destroyed outside the lock: a dropped synchronize step wakes its waiter from here.
  dropped.clear();
  // Timers are dropped as well; watches stay registered.
  timers_.clear();
}

bool EventLoop::enqueue(Step step) {
  {
    std::lock_guard lock(mutex_);
    // After close, enqueue refuses the step and returns false.
    if (closed_) return false;
    queue_.push_back(std::move(step));
  }
  // Woken after the lock is released, so a blocked waitOnce returns and the next processPending
  // runs the step.
  wakeUp();
  return true;
}

int EventLoop::run() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // quitting_ is cleared so that run can be entered again later.
      if (quitting_) {
        quitting_ = false;
        return quitCode_;
      }
    }
    // The hour only caps the wait; a due timer, enqueue or quit ends it sooner.
    turn(std::chrono::hours(1));
  }
}

void EventLoop::quit(int code) {
  {
    std::lock_guard lock(mutex_);
    quitting_ = true;
    quitCode_ = code;
  }
  wakeUp();
}

EventLoop::WatchId EventLoop::watch(NativeHandle handle, Readiness wanted, ReadyHandler handler) {
  // Watches and timers draw from one counter, so a WatchId never equals a TimerId.
  const WatchId id = nextId_++;
  watches_.emplace(id, Watch{handle, wanted, std::move(handler)});
  return id;
}

void EventLoop::unwatch(WatchId id) {
  watches_.erase(id);
}

EventLoop::TimerId EventLoop::runAfter(std::chrono::milliseconds delay, Step step) {
  const TimerId id = nextId_++;
  timers_.emplace(Clock::now() + delay, std::make_pair(id, std::move(step)));
  return id;
}

void EventLoop::cancelTimer(TimerId id) {
  // This is a linear scan, because timers are keyed by due time. An unknown or already fired id is
  // ignored.
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.first == id) {
      timers_.erase(it);
      return;
    }
  }
}

void EventLoop::setErrorHandler(ErrorHandler handler) {
  onError_ = std::move(handler);
}

bool EventLoop::inMainThread() const {
  return std::this_thread::get_id() == owner_;
}

void EventLoop::guarded(const Step& step) {
  try {
    step();
  } catch (...) {
    if (onError_) onError_(std::current_exception());
  }
}

bool EventLoop::runOneStep() {
  Step step;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return false;
    step = std::move(queue_.front());
    queue_.pop_front();
  }
  guarded(step);
  return true;
}

void EventLoop::processPending() {
  std::size_t pending;
  {
    std::lock_guard lock(mutex_);
    pending = queue_.size();
  }
  // Only what is pending now: a step that posts again must not keep the caller here for ever.
  while (pending-- > 0 && runOneStep()) {
  }
  runTimers();
}

void EventLoop::runTimers() {
  const auto now = Clock::now();
  // Each timer is extracted before it runs, so it may call runAfter or cancelTimer. Timers due at
  // the same time run in the order they were added.
  while (!timers_.empty() && timers_.begin()->first <= now) {
    auto node = timers_.extract(timers_.begin());
    guarded(node.mapped().second);
  }
}

int EventLoop::nextTimeoutMs(std::chrono::milliseconds maxWait) const {
  {
    std::lock_guard lock(mutex_);
    // Pending steps or a quit make the wait return at once.
    if (!queue_.empty() || quitting_) return 0;
  }
  auto wait = maxWait;
  if (!timers_.empty()) {
    // Rounding up keeps the wait from ending early: a timer 2.3 ms away gives 3 ms, not 2.
    const auto untilTimer =
        std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first - Clock::now());
    wait = std::min(wait, std::max(untilTimer, std::chrono::milliseconds(0)));
  }
  return static_cast<int>(std::max<std::int64_t>(0, wait.count()));
}

void EventLoop::turn(std::chrono::milliseconds maxWait) {
  waitOnce(nextTimeoutMs(maxWait));
  processPending();
}

bool EventLoop::processUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  processPending();
  while (!done()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    // At the deadline, done() decides the result one last time.
    if (left.count() <= 0) return done();
    // Short slices: another thread may make done() true without waking the loop.
    turn(std::min(left, kProcessUntilSlice));
  }
  return true;
}

}  // namespace tarnwick::platform
