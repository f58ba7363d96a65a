#include "platform/main_loop.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

namespace tarnwick::platform {

namespace {

// One synchronized call, shared by the waiting thread and the queued step.
struct SyncCall {
  enum class Phase { queued, running, done, abandoned };
  std::mutex mutex;
  std::condition_variable_any changed;
  Phase phase = Phase::queued;
  bool ran = false;          // written by the step before finish()
  std::exception_ptr error;  // written by the step before finish()

  void finish() {
    {
      std::lock_guard lock(mutex);
      if (phase == Phase::abandoned) return;
      phase = Phase::done;
    }
    changed.notify_all();
  }
};

// Held only by the queued step: when the loop drops the step unrun, this ends the wait.
class FinishOnRelease {
 public:
  explicit FinishOnRelease(std::shared_ptr<SyncCall> call) : call_(std::move(call)) {}
  FinishOnRelease(const FinishOnRelease&) = delete;
  FinishOnRelease& operator=(const FinishOnRelease&) = delete;
  ~FinishOnRelease() { call_->finish(); }

 private:
  std::shared_ptr<SyncCall> call_;
};

// The receiver of synchronized calls that have none of their own: never gone.
ReceiverToken alwaysAlive() {
  static const std::shared_ptr<const void> alive = std::make_shared<char>(0);
  return alive;
}

}  // namespace

void MainLoop::post(Step step) {
  enqueue(std::move(step));
}

void MainLoop::post(ReceiverToken receiver, Step step) {
  enqueue([receiver = std::move(receiver), step = std::move(step)] {
    if (auto alive = receiver.lock()) step();
  });
}

void MainLoop::synchronize(Step step) {
  if (inMainThread()) {
    step();
    return;
  }
  // Without a receiver or a stop request, only a closed loop leaves the step unrun.
  if (!synchronize(alwaysAlive(), std::move(step), std::stop_token())) throw LoopClosed();
}

bool MainLoop::synchronize(ReceiverToken receiver, Step step, std::stop_token stop) {
  if (inMainThread()) {
    auto alive = receiver.lock();
    if (!alive || stop.stop_requested()) return false;
    step();
    return true;
  }
  auto call = std::make_shared<SyncCall>();
  auto release = std::make_shared<FinishOnRelease>(call);
  enqueue([call, release, receiver = std::move(receiver), step = std::move(step)] {
    {
      std::lock_guard lock(call->mutex);
      if (call->phase != SyncCall::Phase::queued) return;
      call->phase = SyncCall::Phase::running;
    }
    if (auto alive = receiver.lock()) {
      try {
        step();
      } catch (...) {
        call->error = std::current_exception();
      }
      call->ran = true;
    }
    call->finish();
  });
  // The queued step now holds the only FinishOnRelease: dropping the step ends the wait.
  release.reset();

  std::unique_lock lock(call->mutex);
  const auto isDone = [&] { return call->phase == SyncCall::Phase::done; };
  call->changed.wait(lock, stop, isDone);
  if (call->phase == SyncCall::Phase::queued) {
    call->phase = SyncCall::Phase::abandoned;
    return false;
  }
  // Started before the stop request: whatever the step reads must outlive it.
  call->changed.wait(lock, isDone);
  // Taken out, so that this thread holds the last reference to the exception and frees it.
  const std::exception_ptr error = std::exchange(call->error, nullptr);
  const bool ran = call->ran;
  lock.unlock();
  if (error) std::rethrow_exception(error);
  return ran;
}

}  // namespace tarnwick::platform
