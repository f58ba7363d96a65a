#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/main_loop.h"

namespace tarnwick::win32ui {

// The client's main loop on Windows: the thread's window-message loop. Steps that worker
// threads post or synchronize wake a message-only window with one posted message and run on
// the main thread, between the windows' own messages, in the order each thread made them.
// Create and serve it on the main thread; closing it drops steps not yet run and wakes threads
// waiting in synchronize() with LoopClosed.
class Win32MainLoop final : public platform::MainLoop {
 public:
  // Sees every message before it is dispatched; true means it was handled (key preview,
  // dialog keys).
  using MessageFilter = std::function<bool(MSG& message)>;

  Win32MainLoop();
  ~Win32MainLoop() override;
  Win32MainLoop(const Win32MainLoop&) = delete;
  Win32MainLoop& operator=(const Win32MainLoop&) = delete;

  // Serves messages until Quit(); returns its code.
  int Run();
  // Ends Run() at its next turn. Main thread only.
  void Quit(int code);
  bool Quitting() const { return quitting_; }
  // Stops taking work and drops pending steps. Main thread only.
  void Close();
  void SetMessageFilter(MessageFilter filter) { filter_ = std::move(filter); }

  bool inMainThread() const override;
  void processPending() override;
  bool processUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) override;

 protected:
  bool enqueue(platform::Step step) override;

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  // Runs the steps queued when it starts; later ones wait for the next wake-up, so painting
  // and input are never starved by a busy worker.
  void Drain();
  void Wake();  // with mutex_ held
  // One message, filtered and dispatched.
  void Dispatch(MSG& message);

  const std::thread::id owner_;
  HWND window_ = nullptr;
  MessageFilter filter_;
  bool quitting_ = false;
  int quitCode_ = 0;
  std::mutex mutex_;
  std::deque<platform::Step> queue_;  // guarded by mutex_
  bool closed_ = false;               // guarded by mutex_
  bool wakePosted_ = false;           // guarded by mutex_
};

}  // namespace tarnwick::win32ui
