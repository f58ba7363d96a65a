#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "client/engine/log_sink.h"

namespace tarnwick::win32ui {

// The log window (Form1): the output of each OpenVPN run and its start and end, for diagnosis.
// Created hidden; closing it only hides it, so its lines are kept for the life of the program.
// The lines are held here and drawn by a virtual list box (it asks only for the lines it
// shows), so the window stays fast with hundreds of thousands of lines; Ctrl+C copies the
// selected lines. Main thread only.
class LogWindow : public engine::ILogSink {
 public:
  LogWindow();
  ~LogWindow() override;
  LogWindow(const LogWindow&) = delete;
  LogWindow& operator=(const LogWindow&) = delete;

  // Appends one line. Cheap: the list learns of new lines once per turn of the message loop,
  // so it is current whenever the loop runs, even with many thousands arriving at once.
  void AddLog(const std::string& line) override;
  // Shows the window in front.
  void Open();
  // Tells the list of the lines added since the last time now.
  void Flush();

  HWND Handle() const { return window_; }
  HWND List() const { return list_; }
  std::size_t LineCount() const { return lines_.size(); }
  const std::wstring& Line(std::size_t index) const { return lines_[index]; }

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT HandleMessage(UINT message, WPARAM wparam, LPARAM lparam);
  void DrawLine(const DRAWITEMSTRUCT& item);
  void CopySelection();
  void MakeFont();

  HWND window_ = nullptr;
  HWND list_ = nullptr;
  HFONT font_ = nullptr;
  int lineHeight_ = 14;
  int averageCharWidth_ = 6;
  std::vector<std::wstring> lines_;
  std::size_t widestLine_ = 0;
  bool flushQueued_ = false;
};

}  // namespace tarnwick::win32ui
