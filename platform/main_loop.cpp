#include "platform/main_loop.h"

#include <condition_variable>
#include <future>
#include <mutex>

namespace tarnwick::platform {

namespace {

// One cancellable synchronized call, shared by the waiting thread and the queued step.
struct SyncCall {
  enum class Phase { queued, running, done, abandoned };
  std::mutex mutex;
  std::condition_variable_any changed;
  Phase phase = Phase::queued;
  bool ran = false;
  std::exception_ptr error;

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

}  // namespace

void MainLoop::post(Step step) { enqueue(std::move(step)); }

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
  // The promise lives in the queued step only: if the loop drops the step unrun, the promise
  // dies with it and the waiting thread learns of it instead of waiting for ever.
  auto done = std::make_shared<std::promise<void>>();
  auto result = done->get_future();
  enqueue([done = std::move(done), step = std::move(step)] {
    try {
      step();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  try {
    result.get();
  } catch (const std::future_error&) {
    throw LoopClosed();
  }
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
  if (call->error) std::rethrow_exception(call->error);
  return call->ran;
}

}  // namespace tarnwick::platform
