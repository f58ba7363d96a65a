#pragma once

#include <windows.h>

#include <string>

#include "client/win32/picture.h"

namespace tarnwick::win32ui {

// The splash window (frmSplash): no border, 443 x 281 client pixels, white with a one-pixel
// grey frame, the splash picture at (1, 1), centred on the screen. Shown and painted when made;
// gone when destroyed. Main thread only.
class SplashWindow {
 public:
  explicit SplashWindow(const std::wstring& programDir);
  ~SplashWindow();
  SplashWindow(const SplashWindow&) = delete;
  SplashWindow& operator=(const SplashWindow&) = delete;

  HWND Handle() const { return window_; }

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  void Paint();

  HWND window_ = nullptr;
  int dpi_ = 96;
  Picture picture_;
};

}  // namespace tarnwick::win32ui
