/*
 * Implements the log window: a hidden top-level window whose client area is one owner-drawn list
 * box that keeps only a line count (LBS_NODATA), while the text lives in lines_. AddLog appends a
 * line and posts at most one private message, and the message loop then runs Flush, which updates
 * the list's count, scroll width and top line. WindowProc binds each window to its object through
 * GWLP_USERDATA, and HandleMessage draws lines, copies on Ctrl+C, hides on close and rebuilds the
 * font on a DPI change.
 */
#include "client/win32/log_window.h"

#include <commctrl.h>

#include <algorithm>
#include <stdexcept>

#include "platform/win32/wide_text.h"

namespace tarnwick::win32ui {

namespace {

constexpr wchar_t kClassName[] = L"TForm1";
// Posted by AddLog and answered with Flush, so any number of lines added in one go reach the list
// in one update.
constexpr UINT kFlushMessage = WM_APP + 20;
constexpr int kListId = 1;
constexpr int kClientWidth = 753;
constexpr int kClientHeight = 465;

}  // namespace

LogWindow::LogWindow() {
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof(windowClass);
  windowClass.lpfnWndProc = WindowProc;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  windowClass.hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1));
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  windowClass.lpszClassName = kClassName;
  RegisterClassExW(&windowClass);
  window_ = CreateWindowExW(0, kClassName, L"Form1", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
                            CW_USEDEFAULT, CW_USEDEFAULT, kClientWidth, kClientHeight, nullptr,
                            nullptr, GetModuleHandleW(nullptr), this);
  if (!window_) throw std::runtime_error("cannot create the log window");
  const UINT dpi = GetDpiForWindow(window_);
  // At 144 dpi MulDiv turns 753 by 465 into 1130 by 698, rounding halves up, and
  // AdjustWindowRectExForDpi then adds the frame for that dpi.
  RECT frame{0, 0, MulDiv(kClientWidth, static_cast<int>(dpi), 96),
             MulDiv(kClientHeight, static_cast<int>(dpi), 96)};
  AdjustWindowRectExForDpi(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
  SetWindowPos(window_, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  // MakeFont needs window_ for its dpi and DC, and it sets lineHeight_ before the list asks for
  // item heights.
  MakeFont();
  // LBS_NODATA: the list keeps no text, only a count; it asks for each line it draws.
  list_ = CreateWindowExW(
      0, WC_LISTBOXW, L"",
      WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_HSCROLL | LBS_NODATA | LBS_OWNERDRAWFIXED |
          LBS_NOINTEGRALHEIGHT | LBS_EXTENDEDSEL | LBS_WANTKEYBOARDINPUT | LBS_NOTIFY,
      0, 0, 0, 0, window_, reinterpret_cast<HMENU>(kListId), GetModuleHandleW(nullptr), nullptr);
  SendMessageW(list_, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
  SendMessageW(list_, LB_SETITEMHEIGHT, 0, lineHeight_);
  RECT client;
  GetClientRect(window_, &client);
  // The WM_SIZE messages sent so far came while list_ was still null, so the list is sized here
  // once by hand.
  MoveWindow(list_, 0, 0, client.right, client.bottom, FALSE);
  // Flushing at once shows the first line without waiting for the posted message, which then finds
  // nothing new.
  AddLog("Memo1");
  Flush();
}

LogWindow::~LogWindow() {
  if (window_) {
    // Detaching first sends the messages of the destruction to DefWindowProcW instead of a
    // half-destroyed object.
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
  }
  if (font_) DeleteObject(font_);
}

void LogWindow::MakeFont() {
  if (font_) DeleteObject(font_);
  const int dpi = static_cast<int>(GetDpiForWindow(window_));
  font_ = CreateFontW(-MulDiv(11, dpi, 96), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                      DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                      DEFAULT_PITCH | FF_DONTCARE, L"Tahoma");
  HDC dc = GetDC(window_);
  HGDIOBJ old = SelectObject(dc, font_);
  TEXTMETRICW metrics{};
  GetTextMetricsW(dc, &metrics);
  SelectObject(dc, old);
  ReleaseDC(window_, dc);
  // At least 1, so neither Flush's division by lineHeight_ nor the item height is ever zero.
  lineHeight_ = std::max<int>(1, metrics.tmHeight + metrics.tmExternalLeading);
  averageCharWidth_ = std::max<int>(1, metrics.tmAveCharWidth);
}

void LogWindow::AddLog(const std::string& line) {
  lines_.push_back(platform::win32::Widen(line));
  // Measured in UTF-16 units, and it only grows, since nothing here removes lines.
  widestLine_ = std::max(widestLine_, lines_.back().size());
  if (flushQueued_) return;
  // Only one flush is pending at a time. If posting fails, the flag stays false and the next line
  // tries again.
  flushQueued_ = PostMessageW(window_, kFlushMessage, 0, 0) != 0;
}

void LogWindow::Flush() {
  flushQueued_ = false;
  const auto shown = static_cast<std::size_t>(SendMessageW(list_, LB_GETCOUNT, 0, 0));
  if (shown == lines_.size()) return;
  // A reader who scrolled up to look at something keeps their place.
  RECT client;
  GetClientRect(list_, &client);
  const auto top = static_cast<std::size_t>(SendMessageW(list_, LB_GETTOPINDEX, 0, 0));
  // Example: a height of 280 px and lineHeight_ 14 give 20 visible rows. With 100 lines shown, a
  // top of 80 follows the end and a top of 50 keeps its place.
  const auto visible = static_cast<std::size_t>(client.bottom / lineHeight_);
  const bool follow = top + visible >= shown;
  SendMessageW(list_, WM_SETREDRAW, FALSE, 0);
  SendMessageW(list_, LB_SETCOUNT, lines_.size(), 0);
  // An estimate from the average character width plus 8 px: 120 characters at 6 px give 728 px.
  SendMessageW(list_, LB_SETHORIZONTALEXTENT,
               static_cast<WPARAM>(widestLine_ * static_cast<std::size_t>(averageCharWidth_) + 8),
               0);
  // Following puts the last line at the bottom: 130 lines and 20 rows give top 110. The min keeps
  // the unsigned result from wrapping when there are fewer lines than rows.
  SendMessageW(list_, LB_SETTOPINDEX,
               follow ? lines_.size() - std::min(lines_.size(), visible) : top, 0);
  SendMessageW(list_, WM_SETREDRAW, TRUE, 0);
  InvalidateRect(list_, nullptr, TRUE);
  // A hidden window is not painted now; it repaints when shown.
  if (IsWindowVisible(window_)) UpdateWindow(list_);
}

void LogWindow::Open() {
  // Flushing first makes the window open up to date, even if the posted flush has not run yet.
  Flush();
  if (IsIconic(window_)) ShowWindow(window_, SW_RESTORE);
  ShowWindow(window_, SW_SHOW);
  SetForegroundWindow(window_);
}

void LogWindow::DrawLine(const DRAWITEMSTRUCT& item) {
  const bool selected = (item.itemState & ODS_SELECTED) != 0;
  FillRect(item.hDC, &item.rcItem, GetSysColorBrush(selected ? COLOR_HIGHLIGHT : COLOR_WINDOW));
  // An empty list's focus item comes with itemID (UINT)-1, which fails this check, so only the
  // background and focus are drawn.
  if (item.itemID < lines_.size()) {
    const std::wstring& line = lines_[item.itemID];
    RECT text = item.rcItem;
    text.left += 2;
    SetBkMode(item.hDC, TRANSPARENT);
    SetTextColor(item.hDC, GetSysColor(selected ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT));
    HGDIOBJ old = SelectObject(item.hDC, font_);
    DrawTextW(item.hDC, line.c_str(), static_cast<int>(line.size()), &text,
              DT_LEFT | DT_SINGLELINE | DT_NOPREFIX | DT_VCENTER | DT_EXPANDTABS);
    SelectObject(item.hDC, old);
  }
  if (item.itemState & ODS_FOCUS) DrawFocusRect(item.hDC, &item.rcItem);
}

void LogWindow::CopySelection() {
  const auto count = SendMessageW(list_, LB_GETSELCOUNT, 0, 0);
  if (count <= 0) return;
  std::vector<int> selected(static_cast<std::size_t>(count));
  SendMessageW(list_, LB_GETSELITEMS, static_cast<WPARAM>(count),
               reinterpret_cast<LPARAM>(selected.data()));
  std::wstring text;
  for (int index : selected) {
    if (index < 0 || static_cast<std::size_t>(index) >= lines_.size()) continue;
    text += lines_[static_cast<std::size_t>(index)];
    text += L"\r\n";
  }
  if (!OpenClipboard(window_)) return;
  EmptyClipboard();
  // Lines ab and c give 7 characters with their line ends, plus the terminator: 8 wide characters,
  // or 16 bytes.
  const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  if (HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes)) {
    if (void* target = GlobalLock(memory)) {
      std::copy_n(text.c_str(), text.size() + 1, static_cast<wchar_t*>(target));
      GlobalUnlock(memory);
      // On success the clipboard owns the memory; it is freed here only when SetClipboardData
      // fails.
      if (!SetClipboardData(CF_UNICODETEXT, memory)) GlobalFree(memory);
    } else {
      GlobalFree(memory);
    }
  }
  CloseClipboard();
}

LRESULT CALLBACK LogWindow::WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    auto* self = static_cast<LogWindow*>(create->lpCreateParams);
    self->window_ = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<LogWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!self) return DefWindowProcW(window, message, wparam, lparam);
  return self->HandleMessage(message, wparam, lparam);
}

LRESULT LogWindow::HandleMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case kFlushMessage:
      Flush();
      return 0;
    case WM_CLOSE:
      // Closing only hides: the lines stay for the next opening.
      ShowWindow(window_, SW_HIDE);
      return 0;
    case WM_SIZE:
      // The list follows the client area; list_ is still null during the window's first sizing.
      if (list_) MoveWindow(list_, 0, 0, LOWORD(lparam), HIWORD(lparam), TRUE);
      return 0;
    case WM_MEASUREITEM:
      reinterpret_cast<MEASUREITEMSTRUCT*>(lparam)->itemHeight = static_cast<UINT>(lineHeight_);
      return TRUE;
    case WM_DRAWITEM:
      DrawLine(*reinterpret_cast<const DRAWITEMSTRUCT*>(lparam));
      return TRUE;
    case WM_VKEYTOITEM:
      // LBS_WANTKEYBOARDINPUT sends the list's key presses here, and a negative GetKeyState means
      // Ctrl is held.
      if (LOWORD(wparam) == 'C' && GetKeyState(VK_CONTROL) < 0) {
        CopySelection();
        return -2;  // handled
      }
      return -1;  // the list's own handling
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(window_, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      MakeFont();
      SendMessageW(list_, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
      SendMessageW(list_, LB_SETITEMHEIGHT, 0, lineHeight_);
      InvalidateRect(list_, nullptr, TRUE);
      return 0;
    }
    default:
      return DefWindowProcW(window_, message, wparam, lparam);
  }
}

}  // namespace tarnwick::win32ui
