#pragma once

#include <windows.h>

#include <string>

namespace tarnwick::win32ui {

// The notification-area icon (TrayIcon1) of one window: its picture, hint and balloon. Mouse
// events come to the owner window as `callbackMessage` with the mouse message in lParam.
// Main thread only.
class TrayIcon {
 public:
  TrayIcon(HWND owner, UINT callbackMessage, HICON icon);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Whether the shell took the icon (false: no notification area to hide into).
  bool Shown() const { return shown_; }
  // The icon (not owned; it must live while shown) and the hint (UTF-8; a CR starts a line).
  void SetIcon(HICON icon);
  void SetHint(const std::string& hint);
  void ShowBalloon(const std::string& title, const std::string& text, bool warning);
  // The shell restarted (TaskbarCreated): add the icon again.
  void Restore();
  void Remove();

 private:
  NOTIFYICONDATAW Data(UINT flags) const;

  HWND owner_;
  UINT callbackMessage_;
  HICON icon_;
  std::wstring hint_;
  bool shown_ = false;
  bool removed_ = false;
};

}  // namespace tarnwick::win32ui
