#pragma once

#include <windows.h>

#include <functional>

#include "platform/toolkit_main_loop.h"

namespace tarnwick::win32ui {

// The client's main loop on Windows: the thread's window-message loop. Steps that worker
// threads post or synchronize wake a message-only window with one posted message and run on
// the main thread, between the windows' own messages, in the order each thread made them.
// Create and serve it on the main thread; closing it drops steps not yet run and wakes threads
// waiting in synchronize() with LoopClosed.
class Win32MainLoop final : public platform::ToolkitMainLoop {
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
  void SetMessageFilter(MessageFilter filter) { filter_ = std::move(filter); }

  void processPending() override;
  bool processUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) override;

 protected:
  bool requestWake() override;

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  // One message, filtered and dispatched.
  void Dispatch(MSG& message);

  HWND window_ = nullptr;
  MessageFilter filter_;
  bool quitting_ = false;
  int quitCode_ = 0;
};

}  // namespace tarnwick::win32ui
