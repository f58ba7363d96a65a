/*
 * A single thread takes jobs from a deque in the order given, under a mutex, and runs each with
 * its stop token; Enqueue pushes and wakes it.
 */
#include "client/app/background_worker.h"

namespace tarnwick::app {

BackgroundWorker::BackgroundWorker(platform::MainLoop& loop)
    : loop_(loop),
      receiver_(lifetime_.token()),
      thread_([this](std::stop_token stop) { Serve(stop); }) {}

BackgroundWorker::~BackgroundWorker() {
  // First no completion may start, then the thread ends and is joined.
  lifetime_.revoke();
  thread_.request_stop();
  thread_.join();
}

void BackgroundWorker::Enqueue(Job job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void BackgroundWorker::Serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      // Returns false only when stop is requested with the queue empty.
      if (!wake_.wait(lock, stop, [this] { return !jobs_.empty(); })) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job(stop);
  }
}

}  // namespace tarnwick::app
