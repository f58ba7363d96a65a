#pragma once

#include <QEvent>
#include <QObject>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/main_loop.h"

namespace tarnwick::ui {

// The client's main loop: steps posted or synchronized by worker threads run on the Qt main
// thread's event loop, in the order each thread made them, between Qt's own events.
// Create it on the main thread after the QApplication and destroy it before the application;
// closing it drops steps not yet run and wakes threads waiting in synchronize() with
// LoopClosed.
class QtMainLoop final : public QObject, public platform::MainLoop {
  Q_OBJECT

 public:
  QtMainLoop();
  ~QtMainLoop() override;
  QtMainLoop(const QtMainLoop&) = delete;
  QtMainLoop& operator=(const QtMainLoop&) = delete;

  // Stops taking work and drops pending steps. Main thread only.
  void close();

  bool inMainThread() const override;
  void processPending() override;
  bool processUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) override;

 protected:
  bool enqueue(platform::Step step) override;
  bool event(QEvent* e) override;

 private:
  // Runs the steps that were queued when it started; later ones wait for the next turn, so
  // Qt's own events (painting, input) are never starved by a busy worker.
  void drain();
  void wake();  // with mutex_ held

  const std::thread::id owner_;
  std::mutex mutex_;
  std::deque<platform::Step> queue_;   // guarded by mutex_
  bool closed_ = false;                // guarded by mutex_
  bool wakePosted_ = false;            // guarded by mutex_
  std::unique_ptr<QEvent> spareWake_;  // guarded by mutex_; made on the loop's thread
};

}  // namespace tarnwick::ui
