#pragma once

#include <QEvent>
#include <QObject>
#include <memory>

#include "platform/toolkit_main_loop.h"

namespace tarnwick::ui {

// The client's main loop: steps posted or synchronized by worker threads run on the Qt main
// thread's event loop, in the order each thread made them, between Qt's own events.
// Create it on the main thread after the QApplication and destroy it before the application;
// closing it drops steps not yet run and wakes threads waiting in synchronize() with
// LoopClosed.
class QtMainLoop final : public QObject, public platform::ToolkitMainLoop {
  Q_OBJECT

 public:
  QtMainLoop();
  ~QtMainLoop() override;
  QtMainLoop(const QtMainLoop&) = delete;
  QtMainLoop& operator=(const QtMainLoop&) = delete;

  void processPending() override;
  bool processUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) override;

 protected:
  bool event(QEvent* e) override;
  bool requestWake() override;
  void wakeTaken() override;

 private:
  std::unique_ptr<QEvent> spareWake_;  // guarded by the queue's lock; made on the loop's thread
};

}  // namespace tarnwick::ui
