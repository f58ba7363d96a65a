#include "platform/main_loop.h"

#include <future>

namespace tarnwick::platform {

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
  enqueue([done, step = std::move(step)] {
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

}  // namespace tarnwick::platform
