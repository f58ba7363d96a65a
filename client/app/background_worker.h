#pragma once

// The shape of a worker thread in the client: a joinable thread that its owner holds, a stop
// token, results handed to the main thread through the main loop, and an owner that stops and
// joins it when it goes.

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "platform/main_loop.h"

namespace tarnwick::app {

// Runs blocking jobs (account requests, keyring reads and writes) one after another, in the
// order they were given, on its own thread. Each job's result is handed to its completion on
// the main thread. Create, use and destroy it on the main thread. Destroying it requests stop
// (a running account request ends within about a second), joins the thread, and no
// completion runs afterwards.
class BackgroundWorker {
 public:
  explicit BackgroundWorker(platform::MainLoop& loop);
  ~BackgroundWorker();
  BackgroundWorker(const BackgroundWorker&) = delete;
  BackgroundWorker& operator=(const BackgroundWorker&) = delete;

  // Queues work(stop) for the worker thread; done(result) runs on the main thread afterwards.
  // work must not throw.
  template <class Work, class Done>
  void Run(Work work, Done done) {
    using Result = decltype(work(std::stop_token{}));
    ++pending_;
    Enqueue([this, work = std::move(work), done = std::move(done)](std::stop_token stop) mutable {
      auto result = std::make_shared<Result>(work(stop));
      loop_.post(receiver_, [this, result, done = std::move(done)]() mutable {
        --pending_;
        done(std::move(*result));
      });
    });
  }

  // Jobs given and not yet completed on the main thread.
  int Pending() const { return pending_; }

 private:
  using Job = std::function<void(std::stop_token)>;
  void Enqueue(Job job);
  void Serve(std::stop_token stop);

  platform::MainLoop& loop_;
  platform::Lifetime lifetime_;
  // Taken once on the main thread; the worker only copies it.
  const platform::ReceiverToken receiver_;
  int pending_ = 0;  // main thread only
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<Job> jobs_;  // guarded by mutex_
  std::jthread thread_;
};

}  // namespace tarnwick::app
