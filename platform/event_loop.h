#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/main_loop.h"
#include "platform/native_handle.h"

namespace tarnwick::platform {

// A plain main loop for the service and the tests: a queue of steps, handles to watch and
// one-shot timers, served on the thread that created the loop (by poll() on Linux, by
// WaitForMultipleObjectsEx on Windows).
class EventLoop final : public MainLoop {
 public:
  using WatchId = std::uint64_t;
  using TimerId = std::uint64_t;
  using ReadyHandler = std::function<void(Readiness ready)>;
  using ErrorHandler = std::function<void(std::exception_ptr)>;

  EventLoop();
  // Closes the loop: steps still queued are dropped, and threads waiting in synchronize() get
  // LoopClosed.
  ~EventLoop() override;

  // Serves the loop until quit(); returns the code given to quit().
  int run();
  // Ends run() at its next turn. Callable from any thread.
  void quit(int code = 0);
  // Stops taking work; pending steps are dropped. Called by the destructor.
  void close();

  // Calls handler on the main thread whenever handle shows one of wanted (kReadable and/or
  // kWritable; kHangup and kError are always reported). On Windows a handle is readable while
  // it is signalled (an event set, a process ended); writability is never reported there.
  WatchId watch(NativeHandle handle, Readiness wanted, ReadyHandler handler);
  void unwatch(WatchId id);
  TimerId runAfter(std::chrono::milliseconds delay, Step step);
  void cancelTimer(TimerId id);

  // Where an exception that escapes a step or handler goes. By default it is written to
  // standard error and the loop goes on.
  void setErrorHandler(ErrorHandler handler);

  bool inMainThread() const override;
  void processPending() override;
  bool processUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) override;

 protected:
  bool enqueue(Step step) override;

 private:
  struct Watch {
    NativeHandle handle;
    Readiness wanted;
    ReadyHandler handler;
  };
  using Clock = std::chrono::steady_clock;

  void turn(std::chrono::milliseconds maxWait);
  bool runOneStep();
  void runTimers();
  // The system's part: the handle that wakes the wait, waking it, and one wait on it and the
  // watched handles.
  static UniqueHandle MakeWakeHandle();
  void wakeUp();
  void waitOnce(int timeoutMs);
  int nextTimeoutMs(std::chrono::milliseconds maxWait) const;
  void guarded(const Step& step);

  const std::thread::id owner_;
  UniqueHandle wake_;
  mutable std::mutex mutex_;
  std::deque<Step> queue_;  // guarded by mutex_
  bool closed_ = false;     // guarded by mutex_
  bool quitting_ = false;   // guarded by mutex_
  int quitCode_ = 0;        // guarded by mutex_
  std::map<WatchId, Watch> watches_;
  std::multimap<Clock::time_point, std::pair<TimerId, Step>> timers_;
  std::uint64_t nextId_ = 1;
  ErrorHandler onError_;
};

}  // namespace tarnwick::platform
