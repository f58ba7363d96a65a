/*
 * Implements ToolkitMainLoop on a message-only window. requestWake posts kWakeMessage to that
 * window, and WindowProc answers by running the queued steps, so they interleave with other
 * windows' messages as the thread dispatches them. Run blocks in GetMessageW until Quit sets
 * quitting_. processUntil and processPending serve messages without blocking past a deadline. All
 * three go through Dispatch, so the message filter sees every message.
 */
#include "client/win32/win32_main_loop.h"

#include <algorithm>
#include <system_error>

namespace tarnwick::win32ui {

namespace {

constexpr UINT kWakeMessage = WM_APP + 1;
constexpr wchar_t kClassName[] = L"TarnwickMainLoop";
// The longest single wait in processUntil.
constexpr DWORD kSliceMs = 10;

}  // namespace

Win32MainLoop::Win32MainLoop() {
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof(windowClass);
  windowClass.lpfnWndProc = WindowProc;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = kClassName;
  RegisterClassExW(&windowClass);  // fails harmlessly when a second loop registers it again
  // HWND_MESSAGE gives a window that is never shown and exists only to receive the wake posts.
  window_ = CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                            GetModuleHandleW(nullptr), this);
  // Without the window no step could ever be woken, so construction fails.
  if (!window_) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "CreateWindowExW (main loop)");
  }
}

Win32MainLoop::~Win32MainLoop() {
  close();
  DestroyWindow(window_);
}

bool Win32MainLoop::requestWake() {
  // This returns false when the post fails, for example when the thread's message queue is full.
  return PostMessageW(window_, kWakeMessage, 0, 0) != 0;
}

LRESULT CALLBACK Win32MainLoop::WindowProc(HWND window, UINT message, WPARAM wparam,
                                           LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<Win32MainLoop*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  // self is null for messages that arrive before WM_NCCREATE.
  if (message == kWakeMessage && self) {
    self->runQueued();
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

void Win32MainLoop::Dispatch(MSG& message) {
  // When the filter returns true, the message is neither translated nor dispatched.
  if (filter_ && filter_(message)) return;
  TranslateMessage(&message);
  DispatchMessageW(&message);
}

int Win32MainLoop::Run() {
  MSG message;
  while (!quitting_) {
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    // On either exit quitCode_ is returned, which is 0 unless Quit ran.
    if (got == 0 || got == -1) break;  // WM_QUIT, or a broken queue
    Dispatch(message);
  }
  return quitCode_;
}

void Win32MainLoop::Quit(int code) {
  // A second Quit keeps the first code.
  if (quitting_) return;
  quitting_ = true;
  quitCode_ = code;
  // Wakes a GetMessageW that waits for nothing else.
  PostMessageW(window_, WM_NULL, 0, 0);
}

void Win32MainLoop::processPending() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (message.message == WM_QUIT) {
      // Kept for the outer loop.
      PostQuitMessage(static_cast<int>(message.wParam));
      return;
    }
    Dispatch(message);
  }
}

bool Win32MainLoop::processUntil(const std::function<bool()>& done,
                                 std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // Short slices, so a condition that another thread makes true without a message is still
    // seen, and the deadline is kept.
    const DWORD wait = static_cast<DWORD>(std::clamp<long long>(left.count(), 1, kSliceMs));
    // MWMO_INPUTAVAILABLE also returns for input already in the queue that an earlier peek has
    // seen.
    MsgWaitForMultipleObjectsEx(0, nullptr, wait, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    processPending();
  }
  // done() is checked again, so the result is false only when the deadline passed unmet.
  return done();
}

}  // namespace tarnwick::win32ui
