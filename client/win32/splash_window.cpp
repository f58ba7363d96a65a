/*
 * Shows a borderless, topmost splash window centred in the primary monitor's work area, with a
 * fixed 96-dpi layout scaled to that monitor's dpi. The constructor registers the class, reads the
 * dpi, loads the picture at the scaled size and creates the window, passing this so WindowProc can
 * keep the object in the window's user data. WindowProc sends WM_PAINT to Paint, which fills
 * white, frames grey and centres the picture. The destructor clears the user data before
 * destroying the window.
 */
#include "client/win32/splash_window.h"

namespace tarnwick::win32ui {

namespace {

constexpr wchar_t kClassName[] = L"TfrmSplash";
constexpr int kWidth = 443;
constexpr int kHeight = 281;

}  // namespace

SplashWindow::SplashWindow(const std::wstring& programDir) {
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof(windowClass);
  windowClass.lpfnWndProc = WindowProc;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  windowClass.lpszClassName = kClassName;
  RegisterClassExW(&windowClass);
  POINT origin{0, 0};
  HMONITOR monitor = MonitorFromPoint(origin, MONITOR_DEFAULTTOPRIMARY);
  UINT dpiX = 96, dpiY = 96;
  // The splash opens before any other window: its dpi is its monitor's.
  using GetDpi = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
  // GetDpiForMonitor is looked up at run time; when shcore.dll or the function is missing, the 96
  // defaults stay and nothing is scaled.
  if (HMODULE shcore = LoadLibraryW(L"shcore.dll")) {
    if (auto get = reinterpret_cast<GetDpi>(
            reinterpret_cast<void*>(GetProcAddress(shcore, "GetDpiForMonitor"))))
      get(monitor, 0, &dpiX, &dpiY);
  }
  // Only the horizontal dpi is kept, and it scales both axes.
  dpi_ = static_cast<int>(dpiX);
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  GetMonitorInfoW(monitor, &info);
  // At 192 dpi the window is 886 x 562 and the picture box is 880 x 560.
  const int width = MulDiv(kWidth, dpi_, 96), height = MulDiv(kHeight, dpi_, 96);
  const RECT& work = info.rcWork;
  picture_ =
      Picture::Load(programDir + L"\\splash.png", MulDiv(440, dpi_, 96), MulDiv(280, dpi_, 96));
  // Centring uses rcWork, so the taskbar's area is left out.
  window_ = CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_TOPMOST, kClassName, L"Tarnwick", WS_POPUP,
                            work.left + (work.right - work.left - width) / 2,
                            work.top + (work.bottom - work.top - height) / 2, width, height,
                            nullptr, nullptr, GetModuleHandleW(nullptr), this);
  // When creation fails the object keeps no window, and the destructor then does nothing.
  if (!window_) return;
  ShowWindow(window_, SW_SHOWNOACTIVATE);
  // On screen before the pause.
  UpdateWindow(window_);
}

SplashWindow::~SplashWindow() {
  if (window_) {
    // With the user data cleared, messages sent during destruction find no object and go to
    // DefWindowProcW.
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
  }
}

void SplashWindow::Paint() {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(window_, &paint);
  RECT area;
  GetClientRect(window_, &area);
  // The whole background is painted here because WM_ERASEBKGND is swallowed.
  FillRect(dc, &area, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  HBRUSH grey = CreateSolidBrush(RGB(0x80, 0x80, 0x80));
  FrameRect(dc, &area, grey);
  DeleteObject(grey);
  const int inset = MulDiv(1, dpi_, 96);
  // Centred in the 440 x 280 picture area.
  const int boxWidth = MulDiv(440, dpi_, 96), boxHeight = MulDiv(280, dpi_, 96);
  // A picture exactly the box's size lands at (inset, inset), for example (2, 2) at 192 dpi.
  picture_.Draw(dc, inset + (boxWidth - picture_.Width()) / 2,
                inset + (boxHeight - picture_.Height()) / 2);
  EndPaint(window_, &paint);
}

LRESULT CALLBACK SplashWindow::WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // WM_NCCREATE is the first message with lpCreateParams; messages before it find user data 0 and
  // fall through to DefWindowProcW.
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    static_cast<SplashWindow*>(create->lpCreateParams)->window_ = window;
  }
  auto* self = reinterpret_cast<SplashWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self && message == WM_PAINT) {
    self->Paint();
    return 0;
  }
  // Reporting the background as erased avoids a separate erase before Paint fills it.
  if (message == WM_ERASEBKGND) return 1;
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace tarnwick::win32ui
