/*
 * Runs the client's Win32 main window: a fixed-size window whose children are placed from a table
 * of 96-dpi places, a login frame that passes its controls' messages up, a tray icon with its
 * menu, and a context menu for the service settings. The logic in app_ hands a whole Display to
 * Show, which compares it with shown_, the last one shown, and skips the updates those comparisons
 * find unneeded. User input comes back through WindowProc, HandleMessage and Command as calls on
 * app_. ApplyDpi rebuilds fonts, places and decoded pictures at a new dpi. The constructor makes
 * the classes, fonts, controls, layout, menus and tray icon before the logic, which is given this
 * window.
 */
#include "client/win32/main_window.h"

#include <commctrl.h>
#include <shellapi.h>
#include <windowsx.h>

#include <algorithm>

#include "client/app/account_api.h"
#include "client/win32/log_window.h"
#include "client/win32/tray_icon.h"
#include "platform/process.h"
#include "platform/win32/wide_text.h"

namespace tarnwick::win32ui {

namespace {

using platform::win32::Narrow;
using platform::win32::Widen;

constexpr wchar_t kLoginFrameClass[] = L"TFrame1";
// The tray icon's callback message, whose lparam carries the mouse message in its low word, as
// TrayEvent reads it.
constexpr UINT kTrayMessage = WM_APP + 10;
// Timer ids, told apart in WM_TIMER: the single-click delay, the one-second connection tick and
// the busy animation.
constexpr UINT_PTR kTrayClickTimer = 1;
constexpr UINT_PTR kConnectionTimer = 2;
constexpr UINT_PTR kBusyTimer = 3;
// 100 ms per frame gives ten busy frames a second.
constexpr UINT kBusyFrameMs = 100;

// The look ("Untitled"): teal-grey text on a light panel.
constexpr COLORREF kBackground = RGB(0xF4, 0xF7, 0xF7);
// Fills the login frame and the country panel, which kPanelEdge outlines.
constexpr COLORREF kPanel = RGB(0xE8, 0xEF, 0xEF);
constexpr COLORREF kPanelEdge = RGB(0xD3, 0xDE, 0xDE);
constexpr COLORREF kText = RGB(0x25, 0x4B, 0x4B);
// Used for the account, connected, status and time labels; a status line in the error layout uses
// kErrorText instead.
constexpr COLORREF kLabelText = RGB(0x24, 0x4D, 0x26);
constexpr COLORREF kErrorText = RGB(0xB0, 0x00, 0x20);
constexpr COLORREF kButton = RGB(0x25, 0x4B, 0x4B);
constexpr COLORREF kButtonPressed = RGB(0x1B, 0x38, 0x38);
constexpr COLORREF kButtonText = RGB(0xFF, 0xA0, 0x42);

constexpr int kClientWidth = 341;
constexpr int kClientHeight = 414;
// The strip holding the country list, painted as a panel only in the status layout.
constexpr RECT kCountryPanel{0, 352, 341, 414};
// Matches the status line's entry in kPlaces; ShowStatusLine moves the line between this place and
// kStatusLineError.
constexpr RECT kStatusLineHome{78, 64, 78 + 175, 64 + 19};
// Why a connect failed: under the picture, in the room the connection time has while
// connected, wrapped.
constexpr RECT kStatusLineError{10, 272, 10 + 321, 272 + 78};

// Where each control lies at 96 dpi, in its parent's client pixels.
struct Place {
  int id;
  // True when the parent is the login frame, in whose client area the coordinates then lie.
  bool inFrame;
  int x, y, width, height;
};
// Control looks ids up here, so an id missing from this table has no handle, and Layout moves
// every entry.
constexpr Place kPlaces[] = {
    {kLogOutButton, false, 5, 1, 75, 25},
    {kLoggedInAs, false, 85, 0, 251, 27},
    {kProgressMessage, false, 0, 27, 341, 17},
    // Wider than the form's 175 px so the line wraps once, as the form's auto-sized label does.
    {kConnectedLine, false, 35, 49, 260, 35},
    {kStatusLine, false, 78, 64, 175, 19},
    {kBusyIndicator, false, 248, 68, 16, 16},
    {kStatusPicture, false, 75, 87, 178, 182},
    {kConnectionTime, false, 75, 298, 177, 16},
    {kLoginFrame, false, 27, 91, 284, 227},
    // The drop-down's height includes its open list.
    {kCountryList, false, 27, 369, 284, 300},
    {kUserNameBox, true, 49, 40, 179, 21},
    {kPasswordBox, true, 49, 82, 179, 21},
    {kLogInButton, true, 92, 134, 85, 35},
    // Wide enough for the whole caption in the bold font; centred where the form has it.
    {kRegisterLink, true, 35, 184, 200, 16},
};

// The login boxes (user name, password) in the login frame, drawn by the frame.
constexpr RECT kLoginBoxes[] = {{49, 40, 49 + 179, 40 + 21}, {49, 82, 49 + 179, 82 + 21}};
// Space between a login box's edge and its text.
constexpr int kLoginBoxPadding = 4;

// Turns each carriage return into CR LF, so a, CR, b becomes two lines in the multi-line tooltip.
std::wstring CarriageReturnsAsLines(const std::string& text) {
  std::wstring wide = Widen(text);
  std::wstring out;
  for (wchar_t c : wide) {
    if (c == L'\r') {
      out += L"\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The login frame (frmeLogin): its own background; everything its controls say goes on to
// the main window.
LRESULT CALLBACK LoginFrameProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_COMMAND:
    case WM_DRAWITEM:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORBTN:
      // Passing these up lets the main window's Command, DrawItem and ColourControl serve the
      // frame's controls; ColourControl tells them apart by their parent.
      return SendMessageW(GetParent(window), message, wparam, lparam);
    case WM_ERASEBKGND:
      // Nothing is erased, because WM_PAINT fills the whole area; this avoids flicker.
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(window, &paint);
      RECT area;
      GetClientRect(window, &area);
      HBRUSH back = CreateSolidBrush(kBackground);
      FillRect(dc, &area, back);
      DeleteObject(back);
      const int dpi = static_cast<int>(GetDpiForWindow(window));
      // 16 px at 96 dpi; at 120 dpi MulDiv gives 20.
      const int corner = MulDiv(16, dpi, 96);
      HBRUSH fill = CreateSolidBrush(kPanel);
      HPEN edge = CreatePen(PS_SOLID, 1, kPanelEdge);
      HGDIOBJ oldBrush = SelectObject(dc, fill);
      HGDIOBJ oldPen = SelectObject(dc, edge);
      RoundRect(dc, area.left, area.top, area.right, area.bottom, corner, corner);
      // The white boxes of the login boxes; the borderless edit controls sit centred in them.
      for (const RECT& box : kLoginBoxes) {
        // At 144 dpi the user name box 49, 40, 228, 61 becomes 74, 60, 342, 92, with MulDiv
        // rounding halves up.
        RECT scaled{MulDiv(box.left, dpi, 96), MulDiv(box.top, dpi, 96), MulDiv(box.right, dpi, 96),
                    MulDiv(box.bottom, dpi, 96)};
        FillRect(dc, &scaled, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
      }
      // The old brush and pen go back into the DC before the new ones are deleted.
      SelectObject(dc, oldBrush);
      SelectObject(dc, oldPen);
      DeleteObject(fill);
      DeleteObject(edge);
      EndPaint(window, &paint);
      return 0;
    }
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

void RegisterClasses(WNDPROC mainProc) {
  // Registration runs once per process, however many main windows are made.
  static bool done = false;
  if (done) return;
  done = true;
  WNDCLASSEXW main{};
  main.cbSize = sizeof(main);
  main.lpfnWndProc = mainProc;
  main.hInstance = GetModuleHandleW(nullptr);
  main.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  main.hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1));
  main.lpszClassName = kMainWindowClass;
  RegisterClassExW(&main);

  WNDCLASSEXW frame{};
  frame.cbSize = sizeof(frame);
  frame.lpfnWndProc = LoginFrameProc;
  frame.hInstance = GetModuleHandleW(nullptr);
  frame.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  frame.lpszClassName = kLoginFrameClass;
  RegisterClassExW(&frame);
}

}  // namespace

struct MainWindow::Fonts {
  HFONT base = nullptr;     // Tahoma 11 px: the window's own
  HFONT account = nullptr;  // Arial bold 13 px: "You are logged in as ..."
  HFONT status = nullptr;   // Tahoma bold 15 px: the status lines
  HFONT timer = nullptr;    // Tahoma bold 16 px: the connection time
  HFONT edit = nullptr;     // Tahoma bold 12 px: the login boxes, the link, a failure
  HFONT button = nullptr;   // Segoe UI bold 17 px: Log In
  ~Fonts() {
    for (HFONT font : {base, account, status, timer, edit, button})
      if (font) DeleteObject(font);
  }
};

MainWindow::MainWindow(Win32MainLoop& loop, app::ClientOptions options) : loop_(loop) {
  // An empty directory means the executable's own directory.
  if (options.programDir.empty()) options.programDir = platform::OwnExecutableDirectory();
  programDir_ = Widen(options.programDir);
  RegisterClasses(WindowProc);
  // Returned to controls from WM_CTLCOLOR* and kept until the destructor deletes them.
  background_ = CreateSolidBrush(kBackground);
  frameBackground_ = CreateSolidBrush(kPanel);
  editBackground_ = CreateSolidBrush(RGB(0xFF, 0xFF, 0xFF));
  // The message box is owned by the window only while the window is visible; SetMessageHandler can
  // replace this handler.
  showMessage_ = [this](const std::string& text) {
    MessageBoxW(IsWindowVisible(window_) ? window_ : nullptr, Widen(text).c_str(), L"Tarnwick",
                MB_OK | MB_ICONINFORMATION);
  };

  // Fixed single border, system menu and minimise box only.
  const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
  // Passing this lets WindowProc bind the object at WM_NCCREATE. WS_EX_CONTROLPARENT, here and on
  // the frame, lets tabbing reach the frame's boxes.
  window_ = CreateWindowExW(WS_EX_CONTROLPARENT, kMainWindowClass, L"Tarnwick", style,
                            CW_USEDEFAULT, CW_USEDEFAULT, kClientWidth, kClientHeight, nullptr,
                            nullptr, GetModuleHandleW(nullptr), this);
  if (!window_) throw std::runtime_error("cannot create the main window");
  dpi_ = GetDpiForWindow(window_);
  // Zero on failure, which HandleMessage checks so that WM_NULL is never taken for it.
  taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
  // An elevated client would otherwise never hear that Explorer restarted (the message comes
  // from a less privileged process), and its tray icon would be gone for good.
  ChangeWindowMessageFilterEx(window_, taskbarCreated_, MSGFLT_ALLOW, nullptr);
  programIcon_ = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1));
  // Without resource 1, the stock application icon is used.
  if (!programIcon_) programIcon_ = LoadIconW(nullptr, IDI_APPLICATION);

  CreateFonts();
  CreateControls();
  // With no suggested rect, ApplyDpi sets the window's size from the client size and frame at dpi_
  // and then places the controls, so the controls must already exist.
  ApplyDpi(dpi_, nullptr);
  // Centred on the screen it opens on.
  RECT frame;
  GetWindowRect(window_, &frame);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof(monitor);
  GetMonitorInfoW(MonitorFromWindow(window_, MONITOR_DEFAULTTOPRIMARY), &monitor);
  const RECT& work = monitor.rcWork;
  const int width = frame.right - frame.left, height = frame.bottom - frame.top;
  // Example: a work area of 1920 by 1040 at the origin and a window of 400 by 500 put the window
  // at 760, 270.
  SetWindowPos(window_, nullptr, work.left + (work.right - work.left - width) / 2,
               work.top + (work.bottom - work.top - height) / 2, 0, 0,
               SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);

  trayMenu_ = CreatePopupMenu();
  AppendMenuW(trayMenu_, MF_STRING, kMenuOpen, L"Open");
  AppendMenuW(trayMenu_, MF_STRING, kMenuConnect, L"Connect");
  AppendMenuW(trayMenu_, MF_SEPARATOR, 0, nullptr);
  windowMenu_ = CreatePopupMenu();
  // The tray menu reads Open, Connect, separator, the two settings, separator, Exit; the window
  // menu holds only the two settings.
  for (HMENU menu : {trayMenu_, windowMenu_}) {
    // Greyed until the service has answered; their captions come with the first Show.
    AppendMenuW(menu, MF_STRING | MF_GRAYED, kMenuLockdown, L"");
    AppendMenuW(menu, MF_STRING | MF_GRAYED, kMenuLocalNetwork, L"");
  }
  AppendMenuW(trayMenu_, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(trayMenu_, MF_STRING, kMenuExit, L"Exit");
  tray_ = std::make_unique<TrayIcon>(window_, kTrayMessage, programIcon_);

  busyFrames_ = Picture::LoadFrames(PathOf("busy.gif"), S(16), S(16));
  // Created last, once every control, menu and the tray icon exist, since it is given this window.
  app_ = std::make_unique<app::ClientApp>(loop_, *this, std::move(options));
}

MainWindow::~MainWindow() {
  // Teardown runs opposite to construction: first the logic, then the tray icon, while the window
  // still exists.
  app_.reset();
  tray_.reset();
  if (window_) {
    // Detached first so that messages during destruction go to DefWindowProcW, not to a
    // half-destroyed object.
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
  }
  for (HMENU menu : {trayMenu_, windowMenu_})
    if (menu) DestroyMenu(menu);
  for (auto& [file, icon] : icons_) DestroyIcon(icon);
  for (HBRUSH brush : {background_, frameBackground_, editBackground_})
    if (brush) DeleteObject(brush);
}

void MainWindow::CreateFonts() {
  auto font = [this](const wchar_t* face, int pixels, bool bold) {
    // A negative height asks for the character height rather than the cell height.
    return CreateFontW(-S(pixels), 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE,
                       DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                       DEFAULT_PITCH | FF_DONTCARE, face);
  };
  auto fonts = std::make_unique<Fonts>();
  fonts->base = font(L"Tahoma", 11, false);
  fonts->account = font(L"Arial", 13, true);
  fonts->status = font(L"Tahoma", 15, true);
  fonts->timer = font(L"Tahoma", 16, true);
  fonts->edit = font(L"Tahoma", 12, true);
  fonts->button = font(L"Segoe UI", 17, true);
  // The previous set is deleted only here, after the whole new set is made.
  fonts_ = std::move(fonts);
}

void MainWindow::CreateControls() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  // Every control starts at zero size for Layout to place. Only those with WS_VISIBLE show at
  // first; the others wait for Show.
  auto make = [&](int id, const wchar_t* windowClass, const wchar_t* text, DWORD style,
                  bool inFrame, DWORD exStyle = 0) {
    HWND parent = inFrame ? loginFrame_ : window_;
    // The id travels in the menu slot, which is how GetDlgItem and WM_COMMAND find it.
    return CreateWindowExW(exStyle, windowClass, text, WS_CHILD | style, 0, 0, 0, 0, parent,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, nullptr);
  };
  make(kLogOutButton, WC_BUTTONW, L"Log Out", BS_PUSHBUTTON | WS_TABSTOP, false);
  make(kLoggedInAs, WC_STATICW, L"", SS_RIGHT | SS_CENTERIMAGE | SS_NOPREFIX, false);
  make(kProgressMessage, WC_STATICW, L"", SS_CENTER | SS_NOPREFIX | WS_VISIBLE, false);
  make(kConnectedLine, WC_STATICW, L"Now you can use your favorite programs",
       SS_CENTER | SS_NOPREFIX, false);
  make(kStatusLine, WC_STATICW, L"Click to connect", SS_CENTER | SS_NOPREFIX, false);
  make(kBusyIndicator, WC_STATICW, L"", SS_OWNERDRAW, false);
  make(kStatusPicture, WC_STATICW, L"", SS_OWNERDRAW | SS_NOTIFY, false);
  make(kConnectionTime, WC_STATICW, L"", SS_CENTER | SS_NOPREFIX, false);
  // Made before the boxes, button and link, which take loginFrame_ as their parent through make.
  loginFrame_ = make(kLoginFrame, kLoginFrameClass, L"", WS_VISIBLE | WS_CLIPCHILDREN, false,
                     WS_EX_CONTROLPARENT);
  make(kCountryList, WC_COMBOBOXW, L"",
       CBS_DROPDOWNLIST | CBS_OWNERDRAWFIXED | CBS_HASSTRINGS | WS_VSCROLL | WS_TABSTOP, false);
  HWND user = make(kUserNameBox, WC_EDITW, L"", ES_AUTOHSCROLL | WS_TABSTOP | WS_VISIBLE, true);
  HWND password = make(kPasswordBox, WC_EDITW, L"",
                       ES_AUTOHSCROLL | ES_PASSWORD | WS_TABSTOP | WS_VISIBLE, true);
  make(kLogInButton, WC_BUTTONW, L"Log In", BS_OWNERDRAW | WS_TABSTOP | WS_VISIBLE, true);
  make(kRegisterLink, WC_STATICW, L"Register new account",
       SS_CENTER | SS_NOTIFY | SS_NOPREFIX | WS_VISIBLE, true);
  SendMessageW(password, EM_SETPASSWORDCHAR, L'*', 0);
  // Grey hints while empty, also while the box has the focus.
  SendMessageW(user, EM_SETCUEBANNER, TRUE, reinterpret_cast<LPARAM>(L"Username"));
  SendMessageW(password, EM_SETCUEBANNER, TRUE, reinterpret_cast<LPARAM>(L"Password"));

  tooltip_ = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP,
                             CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, window_,
                             nullptr, instance, nullptr);
  TOOLINFOW tool{};
  tool.cbSize = sizeof(tool);
  // TTF_IDISHWND makes uId the picture's handle, and TTF_SUBCLASS lets the tooltip watch that
  // control's mouse itself.
  tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
  tool.hwnd = window_;
  tool.uId = reinterpret_cast<UINT_PTR>(Control(kStatusPicture));
  // The text arrives with the first Show.
  tool.lpszText = const_cast<wchar_t*>(L"");
  SendMessageW(tooltip_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
  // A maximum width makes the tooltip multi-line, so the hint's line breaks work and long lines
  // wrap at 400 px.
  SendMessageW(tooltip_, TTM_SETMAXTIPWIDTH, 0, 400);
}

HWND MainWindow::Control(int id) const {
  if (id == kLoginFrame) return loginFrame_;
  for (const Place& place : kPlaces) {
    // Frame controls are children of the frame, so GetDlgItem must ask the frame, not the main
    // window.
    if (place.id == id) return GetDlgItem(place.inFrame ? loginFrame_ : window_, id);
  }
  return nullptr;
}

// Every place and font at the window's dpi.
void MainWindow::Layout() {
  for (const Place& place : kPlaces) {
    RECT r{place.x, place.y, place.x + place.width, place.y + place.height};
    // In the error layout, the status line keeps its error place across a relayout.
    if (place.id == kStatusLine && statusLineError_) r = kStatusLineError;
    MoveWindow(Control(place.id), S(r.left), S(r.top), S(r.right - r.left), S(r.bottom - r.top),
               FALSE);
  }
  // A single-line edit control draws its text at its top: it is made as high as its text and
  // centred in its box.
  HDC dc = GetDC(window_);
  HGDIOBJ old = SelectObject(dc, fonts_->edit);
  TEXTMETRICW metrics{};
  GetTextMetricsW(dc, &metrics);
  SelectObject(dc, old);
  ReleaseDC(window_, dc);
  const int textHeight = metrics.tmHeight + 2;
  const int boxIds[] = {kUserNameBox, kPasswordBox};
  for (std::size_t i = 0; i < 2; ++i) {
    const RECT& box = kLoginBoxes[i];
    // The edit is its font's height plus 2, but never taller than the box. With a box 21 px high
    // and a font 15 px high, the edit is 17 px tall and sits 2 px down.
    const int height = std::min(textHeight, S(box.bottom - box.top));
    // Inset by kLoginBoxPadding on each side, so the text keeps off the white box's edge.
    MoveWindow(Control(boxIds[i]), S(box.left + kLoginBoxPadding),
               S(box.top) + (S(box.bottom - box.top) - height) / 2,
               S(box.right - box.left - 2 * kLoginBoxPadding), height, FALSE);
  }
  auto font = [this](int id, HFONT f) { SendMessageW(Control(id), WM_SETFONT, (WPARAM)f, FALSE); };
  font(kLogOutButton, fonts_->base);
  font(kLoggedInAs, fonts_->account);
  font(kProgressMessage, fonts_->base);
  font(kConnectedLine, fonts_->status);
  font(kStatusLine, statusLineError_ ? fonts_->edit : fonts_->status);
  font(kConnectionTime, fonts_->timer);
  font(kCountryList, fonts_->base);
  font(kUserNameBox, fonts_->edit);
  font(kPasswordBox, fonts_->edit);
  font(kLogInButton, fonts_->button);
  font(kRegisterLink, fonts_->edit);
  // wParam 0 sets the list items' height, and -1 sets the selection field's height.
  SendMessageW(Control(kCountryList), CB_SETITEMHEIGHT, 0, S(16));
  SendMessageW(Control(kCountryList), CB_SETITEMHEIGHT, static_cast<WPARAM>(-1), S(16));
  // Every MoveWindow above skipped repainting, so one redraw of the window and all its children
  // follows.
  RedrawWindow(window_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

void MainWindow::ApplyDpi(UINT dpi, const RECT* suggested) {
  dpi_ = dpi;
  // Fonts come first because Layout hands them to the controls.
  CreateFonts();
  if (suggested) {
    // The rect from WM_DPICHANGED already fits the new dpi.
    SetWindowPos(window_, nullptr, suggested->left, suggested->top,
                 suggested->right - suggested->left, suggested->bottom - suggested->top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
  } else {
    RECT frame{0, 0, S(kClientWidth), S(kClientHeight)};
    AdjustWindowRectExForDpi(&frame, GetWindowLongW(window_, GWL_STYLE), FALSE,
                             GetWindowLongW(window_, GWL_EXSTYLE), dpi_);
    SetWindowPos(window_, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  Layout();
  // Pictures are decoded at the size they are drawn, so they stay sharp.
  pictures_.clear();
  // Clearing pictureFile_ stops ShowPicture from returning early for the same name, so the picture
  // is decoded again at the new size.
  const std::string picture = std::exchange(pictureFile_, {});
  ShowPicture(picture);
  busyFrames_ = Picture::LoadFrames(PathOf("busy.gif"), S(16), S(16));
  // The flags are decoded again at the new item height.
  LoadFlags(shown_.flagLines);
}

std::wstring MainWindow::PathOf(const std::string& file) const {
  return programDir_ + L"\\" + Widen(file);
}

void MainWindow::SetLogWindow(LogWindow* log) {
  log_ = log;
  if (!log_) return;
  // Lines logged before a log window was attached are replayed in order; a null log makes AddLog
  // hold lines again.
  for (const std::string& line : pendingLog_) log_->AddLog(line);
  pendingLog_.clear();
}

void MainWindow::SetMessageHandler(std::function<void(const std::string&)> handler) {
  showMessage_ = std::move(handler);
}

// ---- What the logic says to show -----------------------------------------------------------

void MainWindow::SetText(int id, const std::string& text) {
  HWND control = Control(id);
  const std::wstring wide = Widen(text);
  // The text is compared first, so an unchanged text causes no repaint.
  const int length = GetWindowTextLengthW(control);
  std::wstring current(static_cast<std::size_t>(length) + 1, L'\0');
  GetWindowTextW(control, current.data(), length + 1);
  current.resize(static_cast<std::size_t>(length));
  if (current != wide) SetWindowTextW(control, wide.c_str());
}

void MainWindow::SetShown(int id, bool shown) {
  HWND control = Control(id);
  // Skips only when both IsWindowVisible, which also needs every parent visible, and the
  // WS_VISIBLE style match the wanted state. While the main window is hidden, a show request still
  // calls ShowWindow.
  if ((IsWindowVisible(control) != FALSE) == shown &&
      ((GetWindowLongW(control, GWL_STYLE) & WS_VISIBLE) != 0) == shown)
    return;
  // SW_SHOWNA shows the control without taking activation.
  ShowWindow(control, shown ? SW_SHOWNA : SW_HIDE);
}

void MainWindow::Show(const app::Display& d) {
  const bool status = d.statusLayout;
  // Read before shown_ is overwritten at the end; the first Show always counts as a change.
  const bool layoutChanged = !drawnOnce_ || status != shown_.statusLayout;
  // The login frame and the status controls are shown in turn, never together.
  SetShown(kLoginFrame, !status);
  SetText(kLoggedInAs, d.loggedInAs);
  SetShown(kLoggedInAs, status);
  SetShown(kLogOutButton, status);
  SetShown(kStatusPicture, status);
  SetShown(kCountryList, status);
  SetText(kProgressMessage, d.message);
  // "Logging in..." is drawn before the request, not after it.
  UpdateWindow(Control(kProgressMessage));
  SetShown(kBusyIndicator, d.busy);
  if (d.busy && !busyFrames_.empty()) {
    // Set only when there are frames to animate; setting the same id again just restarts the
    // timer.
    SetTimer(window_, kBusyTimer, kBusyFrameMs, nullptr);
  } else {
    KillTimer(window_, kBusyTimer);
  }
  SetText(kStatusLine, d.statusLine);
  // Runs before shown_ is updated, since it compares with the previous display.
  ShowStatusLine(d);
  SetShown(kStatusLine, d.statusLineShown);
  SetShown(kConnectedLine, d.connectedLineShown);
  ShowPicture(d.picture);
  // The tooltip's text changes only with the hint, or on the first Show.
  if (d.pictureHint != shown_.pictureHint || !drawnOnce_) {
    const std::wstring hint = CarriageReturnsAsLines(d.pictureHint);
    TOOLINFOW tool{};
    tool.cbSize = sizeof(tool);
    tool.hwnd = window_;
    tool.uId = reinterpret_cast<UINT_PTR>(Control(kStatusPicture));
    tool.lpszText = const_cast<wchar_t*>(hint.c_str());
    SendMessageW(tooltip_, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
  }
  ShowTrayIcon(d.trayIcon);
  tray_->SetHint(d.trayHint);
  ShowCountries(d);
  const std::wstring caption = Widen(d.connectCaption);
  // The Connect item takes its caption and enabled state from each display.
  ModifyMenuW(trayMenu_, kMenuConnect, MF_BYCOMMAND | MF_STRING, kMenuConnect, caption.c_str());
  EnableMenuItem(trayMenu_, kMenuConnect,
                 MF_BYCOMMAND | (d.connectEnabled ? MF_ENABLED : MF_GRAYED));
  ShowSettings(trayMenu_, d);
  ShowSettings(windowMenu_, d);
  SetText(kConnectionTime, d.timerText);
  SetShown(kConnectionTime, d.timerShown);
  // Painted at once, like the progress message.
  if (d.timerShown) UpdateWindow(Control(kConnectionTime));
  // Setting the timer again starts its second again.
  if (d.timerRunning &&
      (!shown_.timerRunning || !drawnOnce_ || d.timerStarts != shown_.timerStarts))
    SetTimer(window_, kConnectionTimer, 1000, nullptr);
  if (!d.timerRunning) KillTimer(window_, kConnectionTimer);
  // Every comparison above uses the previous display, so this comes last.
  shown_ = d;
  drawnOnce_ = true;
  // The country panel is part of the window's own background.
  if (layoutChanged) {
    RECT panel{S(kCountryPanel.left), S(kCountryPanel.top), S(kCountryPanel.right),
               S(kCountryPanel.bottom)};
    // Paint draws the panel only in the status layout, so switching layouts must repaint its
    // strip.
    InvalidateRect(window_, &panel, TRUE);
  }
}

// Why a connect failed: under the picture, wrapped, in a dark red that reads as an error; from
// the tray when the window is hidden. Otherwise the status line keeps its place and look.
void MainWindow::ShowStatusLine(const app::Display& d) {
  // A hidden status line never counts as an error.
  const bool error = d.statusLineIsError && d.statusLineShown;
  // The place and font change only when the error state flips.
  if (error != statusLineError_) {
    statusLineError_ = error;
    const RECT& r = error ? kStatusLineError : kStatusLineHome;
    MoveWindow(Control(kStatusLine), S(r.left), S(r.top), S(r.right - r.left), S(r.bottom - r.top),
               TRUE);
    SendMessageW(Control(kStatusLine), WM_SETFONT,
                 reinterpret_cast<WPARAM>(error ? fonts_->edit : fonts_->status), TRUE);
    // Where the line was is the window's background again.
    RedrawWindow(window_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
  }
  // A balloon appears only for a new error, either newly raised or with new text; the same error
  // shown again raises none.
  const bool isNew = error && (!shown_.statusLineIsError || shown_.statusLine != d.statusLine);
  if (isNew && !IsWindowVisible(window_))
    tray_->ShowBalloon("Tarnwick", d.statusLine, /*warning=*/true);
}

// A menu has no hints of its own: why the items are greyed is the note's line under them.
void MainWindow::ShowSettings(HMENU menu, const app::Display& d) {
  // An '&' in a caption or a reason is its own, not a mnemonic.
  const auto menuText = [](const std::string& text) {
    std::wstring out;
    for (wchar_t c : Widen(text)) {
      // Doubling keeps the ampersand: A&B becomes A&&B and shows as A&B.
      if (c == L'&') out += L'&';
      out += c;
    }
    return out;
  };
  const auto show = [&](UINT id, const app::SettingItem& item) {
    const std::wstring caption = menuText(item.caption);
    ModifyMenuW(menu, id, MF_BYCOMMAND | MF_STRING, id, caption.c_str());
    CheckMenuItem(menu, id, MF_BYCOMMAND | (item.checked ? MF_CHECKED : MF_UNCHECKED));
    EnableMenuItem(menu, id, MF_BYCOMMAND | (item.enabled ? MF_ENABLED : MF_GRAYED));
  };
  show(kMenuLockdown, d.lockdown);
  show(kMenuLocalNetwork, d.localNetwork);
  // GetMenuState gives (UINT)-1 when no item has this id.
  const bool present = GetMenuState(menu, kMenuSettingsNote, MF_BYCOMMAND) != static_cast<UINT>(-1);
  if (d.settingsNote.empty()) {
    if (present) DeleteMenu(menu, kMenuSettingsNote, MF_BYCOMMAND);
    return;
  }
  const std::wstring note = menuText(d.settingsNote);
  if (present) {
    ModifyMenuW(menu, kMenuSettingsNote, MF_BYCOMMAND | MF_STRING | MF_GRAYED, kMenuSettingsNote,
                note.c_str());
    return;
  }
  // Right under the local network's item.
  const int count = GetMenuItemCount(menu);
  // In the tray menu the settings sit at positions 3 and 4, so the note goes to 5, before the
  // separator; in the window menu it goes to 2, the end.
  int after = count - 1;
  for (int i = 0; i < count; ++i) {
    if (GetMenuItemID(menu, i) == kMenuLocalNetwork) after = i;
  }
  InsertMenuW(menu, static_cast<UINT>(after + 1), MF_BYPOSITION | MF_STRING | MF_GRAYED,
              kMenuSettingsNote, note.c_str());
}

void MainWindow::ShowPicture(const std::string& file) {
  // Pictures are cached by file name, and the same name again does nothing.
  if (file.empty() || file == pictureFile_) return;
  auto found = pictures_.find(file);
  if (found == pictures_.end()) {
    Picture picture = Picture::Load(PathOf(file), S(178), S(182));
    // A failed load is reported and not cached, so the old picture stays and the next Show tries
    // again.
    if (picture.Empty()) return ReportMissing(Narrow(PathOf(file)));
    found = pictures_.emplace(file, std::move(picture)).first;
  }
  pictureFile_ = file;
  InvalidateRect(Control(kStatusPicture), nullptr, TRUE);
}

HICON MainWindow::LoadIconFile(const std::string& file) {
  auto found = icons_.find(file);
  if (found != icons_.end()) return found->second;
  // Icons are loaded at the small-icon size for the current dpi and cached by file; failures are
  // not cached.
  const int size = GetSystemMetricsForDpi(SM_CXSMICON, dpi_);
  auto icon = static_cast<HICON>(
      LoadImageW(nullptr, PathOf(file).c_str(), IMAGE_ICON, size, size, LR_LOADFROMFILE));
  if (icon) icons_[file] = icon;
  return icon;
}

void MainWindow::ShowTrayIcon(const std::string& file) {
  if (file.empty() || file == trayIconFile_) return;
  HICON icon = LoadIconFile(file);
  // A missing icon leaves the old one in the tray and is tried again next time.
  if (!icon) return ReportMissing(Narrow(PathOf(file)));
  tray_->SetIcon(icon);
  trayIconFile_ = file;
}

void MainWindow::ReportMissing(const std::string& path) {
  // Repeats of the same path in a row are reported once: A, A gives one message, while A, B, A
  // gives three.
  if (path == lastMissing_) return;
  lastMissing_ = path;
  ShowMessage("Cannot open file \"" + path + "\".");
}

void MainWindow::ShowMessage(const std::string& text) {
  showMessage_(text);
}

void MainWindow::ShowBalloon(const std::string& text) {
  tray_->ShowBalloon("Tarnwick", text, /*warning=*/false);
}

void MainWindow::ClearLoginBoxes() {
  SetWindowTextW(Control(kUserNameBox), L"");
  SetWindowTextW(Control(kPasswordBox), L"");
}

void MainWindow::AddLog(const std::string& line) {
  // Lines wait in pendingLog_ until SetLogWindow attaches a log window.
  if (log_) {
    log_->AddLog(line);
  } else {
    pendingLog_.push_back(line);
  }
}

void MainWindow::EndProgram(int code) {
  // Ending runs once: the connection and click timers stop, the tray icon goes and the window
  // hides before onEnded_ or the loop's Quit receives the code.
  if (ending_) return;
  ending_ = true;
  KillTimer(window_, kConnectionTimer);
  KillTimer(window_, kTrayClickTimer);
  tray_->Remove();
  ShowWindow(window_, SW_HIDE);
  if (onEnded_) {
    onEnded_(code);
  } else {
    loop_.Quit(code);
  }
}

// ---- Window, tray and keys -----------------------------------------------------------------

void MainWindow::OpenWindow() {
  // A visible window is only restored if minimised, and a hidden one is shown; either way it is
  // then brought to the front.
  if (IsWindowVisible(window_)) {
    if (IsIconic(window_)) ShowWindow(window_, SW_RESTORE);
  } else {
    ShowWindow(window_, SW_SHOW);
  }
  SetForegroundWindow(window_);
  BringWindowToTop(window_);
}

void MainWindow::Close(WPARAM argument) {
  if (ending_) return;
  // kExitCloseArgument in wParam asks for the full Exit; WM_QUERYENDSESSION's handling passes it.
  if (argument == kExitCloseArgument) return app_->Exit();
  // The logic chooses what closing does, given whether the tray icon shows.
  switch (app_->CloseRequested(tray_->Shown())) {
    case app::CloseAnswer::HideToTray:
      ShowWindow(window_, SW_HIDE);
      tray_->Restore();
      break;
    case app::CloseAnswer::Minimize:
      ShowWindow(window_, SW_MINIMIZE);
      break;
    case app::CloseAnswer::Wait:
    case app::CloseAnswer::End:  // the logic has ended the program already
      break;
  }
}

bool MainWindow::PreviewMessage(MSG& message) {
  // Only messages for this window or its controls are looked at.
  if (message.hwnd != window_ && !IsChild(window_, message.hwnd)) return false;
  if ((message.message == WM_KEYDOWN || message.message == WM_SYSKEYDOWN) &&
      message.wParam == VK_F12) {
    // Ctrl+Shift+Alt+F12 with no Windows key held; a negative GetKeyState means the key is down.
    // With Alt held, F12 arrives as WM_SYSKEYDOWN.
    const bool chord = GetKeyState(VK_SHIFT) < 0 && GetKeyState(VK_CONTROL) < 0 &&
                       GetKeyState(VK_MENU) < 0 && GetKeyState(VK_LWIN) >= 0 &&
                       GetKeyState(VK_RWIN) >= 0;
    // Without a log window, the chord goes on to dialog handling.
    if (chord && log_) {
      log_->Open();
      return true;
    }
  }
  // Tab between the controls, Enter presses Log In.
  return IsDialogMessageW(window_, &message) != FALSE;
}

void MainWindow::TrayEvent(UINT mouseMessage) {
  switch (mouseMessage) {
    case WM_LBUTTONDOWN:
      // A single click acts only once the double-click time has passed without a second.
      SetTimer(window_, kTrayClickTimer, GetDoubleClickTime() + 100, nullptr);
      break;
    case WM_LBUTTONDBLCLK:
      KillTimer(window_, kTrayClickTimer);
      OpenWindow();
      break;
    case WM_RBUTTONUP:
    case WM_CONTEXTMENU:
      ShowTrayMenu();
      break;
    default:
      break;
  }
}

void MainWindow::ShowTrayMenu() {
  // Another user, or the service, may have changed the settings since they were read.
  app_->ReadServiceSettings();
  POINT at;
  GetCursorPos(&at);
  // The menu closes when the user clicks elsewhere only if the window is in front.
  SetForegroundWindow(window_);
  const UINT chosen = TrackPopupMenu(trayMenu_, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN,
                                     at.x, at.y, 0, window_, nullptr);
  PostMessageW(window_, WM_NULL, 0, 0);
  // TPM_RETURNCMD returns the chosen id instead of posting WM_COMMAND, or 0 when nothing is
  // chosen.
  if (chosen) Command(static_cast<int>(chosen), 0);
}

// The window's context menu: at the mouse, or under the window's top left corner when the
// keyboard asked for it.
void MainWindow::ShowWindowMenu(LPARAM at) {
  app_->ReadServiceSettings();
  POINT where{GET_X_LPARAM(at), GET_Y_LPARAM(at)};
  // lparam is -1 when the menu key or Shift+F10 asked for the menu.
  if (at == -1) {
    where = {0, 0};
    ClientToScreen(window_, &where);
  }
  const UINT chosen = TrackPopupMenu(windowMenu_, TPM_RETURNCMD | TPM_RIGHTBUTTON, where.x, where.y,
                                     0, window_, nullptr);
  if (chosen) Command(static_cast<int>(chosen), 0);
}

void MainWindow::Command(int id, int code) {
  switch (id) {
    case kLogInButton: {
      // Ignored unless it is a click, and ignored once the status layout shows.
      if (code != BN_CLICKED || shown_.statusLayout) return;
      auto text = [this](int box) {
        HWND control = Control(box);
        const int length = GetWindowTextLengthW(control);
        std::wstring value(static_cast<std::size_t>(length) + 1, L'\0');
        GetWindowTextW(control, value.data(), length + 1);
        value.resize(static_cast<std::size_t>(length));
        return Narrow(value);
      };
      // Reads each box's whole text and passes it, narrowed, to the logic.
      app_->LogIn(text(kUserNameBox), text(kPasswordBox));
      return;
    }
    case kLogOutButton:
      if (code == BN_CLICKED) app_->LogOut();
      return;
    case kStatusPicture:
      // STN_CLICKED needs SS_NOTIFY, which the picture and the link get at creation.
      if (code == STN_CLICKED) app_->ToggleConnection();
      return;
    case kRegisterLink:
      if (code == STN_CLICKED) {
        ShellExecuteW(window_, L"open", Widen(app::RegistrationPageUrl()).c_str(), nullptr, nullptr,
                      SW_SHOWNORMAL);
      }
      return;
    case kCountryList:
      // Sent when the user changes the selection, and the new index goes to the logic.
      if (code == CBN_SELCHANGE) {
        // CB_GETCURSEL gives CB_ERR (-1) when nothing is selected.
        app_->SelectCountry(
            static_cast<int>(SendMessageW(Control(kCountryList), CB_GETCURSEL, 0, 0)));
      }
      return;
    // Menu items reach here from TrackPopupMenu's result with code 0.
    case kMenuOpen:
      return OpenWindow();
    case kMenuConnect:
      return app_->ConnectCommand();
    case kMenuExit:
      return app_->Exit();
    // The check shows what the service has in force: the click asks for the other state.
    case kMenuLockdown:
      return app_->ChangeServiceSetting(protocol::SettingName::Lockdown, !shown_.lockdown.checked);
    case kMenuLocalNetwork:
      return app_->ChangeServiceSetting(protocol::SettingName::AllowLocalNetwork,
                                        !shown_.localNetwork.checked);
    default:
      return;
  }
}

HBRUSH MainWindow::ColourControl(HDC dc, HWND control) {
  const int id = GetDlgCtrlID(control);
  // The login boxes sit on white inside the frame.
  if (id == kUserNameBox || id == kPasswordBox) {
    SetTextColor(dc, kText);
    SetBkColor(dc, RGB(0xFF, 0xFF, 0xFF));
    return editBackground_;
  }
  const bool inFrame = GetParent(control) == loginFrame_;
  COLORREF text = kText;
  if (id == kLoggedInAs || id == kConnectedLine || id == kStatusLine || id == kConnectionTime)
    text = kLabelText;
  if (id == kStatusLine && statusLineError_) text = kErrorText;
  SetTextColor(dc, text);
  SetBkColor(dc, inFrame ? kPanel : kBackground);
  // The returned brush paints the control's background: the panel colour inside the frame, the
  // window's colour elsewhere.
  return inFrame ? frameBackground_ : background_;
}

void MainWindow::Paint() {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(window_, &paint);
  // WM_ERASEBKGND erases nothing, so the update area is filled here.
  FillRect(dc, &paint.rcPaint, background_);
  if (shown_.statusLayout) {
    RECT panel{S(kCountryPanel.left), S(kCountryPanel.top), S(kCountryPanel.right),
               S(kCountryPanel.bottom)};
    FillRect(dc, &panel, frameBackground_);
    HPEN edge = CreatePen(PS_SOLID, 1, kPanelEdge);
    HGDIOBJ old = SelectObject(dc, edge);
    MoveToEx(dc, panel.left, panel.top, nullptr);
    LineTo(dc, panel.right, panel.top);
    SelectObject(dc, old);
    DeleteObject(edge);
  }
  EndPaint(window_, &paint);
}

void MainWindow::DrawItem(const DRAWITEMSTRUCT& item) {
  switch (item.CtlID) {
    case kStatusPicture: {
      FillRect(item.hDC, &item.rcItem, background_);
      auto found = pictures_.find(pictureFile_);
      if (found == pictures_.end()) return;
      const Picture& picture = found->second;
      // The picture is centred in the control: a 160 by 160 picture in 178 by 182 sits at 9, 11.
      const int x = (item.rcItem.right - item.rcItem.left - picture.Width()) / 2;
      const int y = (item.rcItem.bottom - item.rcItem.top - picture.Height()) / 2;
      picture.Draw(item.hDC, item.rcItem.left + x, item.rcItem.top + y);
      return;
    }
    case kBusyIndicator:
      FillRect(item.hDC, &item.rcItem, background_);
      // The modulo keeps the index in range after the frames are reloaded with another count.
      if (!busyFrames_.empty())
        busyFrames_[busyFrame_ % busyFrames_.size()].Draw(item.hDC, item.rcItem.left,
                                                          item.rcItem.top);
      return;
    case kLogInButton:
      return DrawLogInButton(item);
    case kCountryList:
      return DrawCountry(item);
    default:
      return;
  }
}

// Log In: the dark button with its orange caption.
void MainWindow::DrawLogInButton(const DRAWITEMSTRUCT& item) {
  RECT area = item.rcItem;
  // The panel colour shows in the rounded corners.
  FillRect(item.hDC, &area, frameBackground_);
  const bool pressed = (item.itemState & ODS_SELECTED) != 0;
  HBRUSH fill = CreateSolidBrush(pressed ? kButtonPressed : kButton);
  HGDIOBJ oldBrush = SelectObject(item.hDC, fill);
  HGDIOBJ oldPen = SelectObject(item.hDC, GetStockObject(NULL_PEN));
  // With a null pen, RoundRect fills one pixel less to the right and bottom, hence the added
  // pixel.
  RoundRect(item.hDC, area.left, area.top, area.right + 1, area.bottom + 1, S(10), S(10));
  SelectObject(item.hDC, oldBrush);
  SelectObject(item.hDC, oldPen);
  DeleteObject(fill);
  HGDIOBJ oldFont = SelectObject(item.hDC, fonts_->button);
  SetBkMode(item.hDC, TRANSPARENT);
  SetTextColor(item.hDC, kButtonText);
  DrawTextW(item.hDC, L"Log In", -1, &area, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  SelectObject(item.hDC, oldFont);
  if (item.itemState & ODS_FOCUS) {
    RECT focus = area;
    InflateRect(&focus, -S(3), -S(3));
    DrawFocusRect(item.hDC, &focus);
  }
}

LRESULT CALLBACK MainWindow::WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    auto* self = static_cast<MainWindow*>(create->lpCreateParams);
    self->window_ = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<MainWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!self) return DefWindowProcW(window, message, wparam, lparam);
  return self->HandleMessage(message, wparam, lparam);
}

LRESULT MainWindow::HandleMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  // Zero means registration failed, and zero is WM_NULL, so it must not match.
  if (message == taskbarCreated_ && taskbarCreated_ != 0) {
    // Explorer restarted: the notification area is new and empty.
    tray_->Restore();
    return 0;
  }
  switch (message) {
    case WM_CLOSE:
      Close(wparam);
      return 0;
    case WM_QUERYENDSESSION:
      // The user's session ends (log-off, shut-down): the client ends as its Exit does, the
      // tunnel first, rather than leave it up for whoever uses the machine next.
      Close(kExitCloseArgument);
      // TRUE lets the session end.
      return TRUE;
    case WM_COMMAND:
      Command(LOWORD(wparam), HIWORD(wparam));
      return 0;
    case WM_CONTEXTMENU:
      // The login boxes have menus of their own.
      if (reinterpret_cast<HWND>(wparam) == window_ ||
          GetParent(reinterpret_cast<HWND>(wparam)) == window_) {
        ShowWindowMenu(lparam);
        return 0;
      }
      break;
    case WM_TIMER:
      // The click timer fired without a double click, so this was a single click.
      if (wparam == kTrayClickTimer) {
        KillTimer(window_, kTrayClickTimer);
        app_->TrayClick();
      } else if (wparam == kConnectionTimer) {
        app_->TimerTick();
      } else if (wparam == kBusyTimer && !busyFrames_.empty()) {
        busyFrame_ = (busyFrame_ + 1) % busyFrames_.size();
        // No erase, because DrawItem fills the background itself.
        InvalidateRect(Control(kBusyIndicator), nullptr, FALSE);
      }
      return 0;
    case kTrayMessage:
      TrayEvent(static_cast<UINT>(LOWORD(lparam)));
      return 0;
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORBTN:
      return reinterpret_cast<LRESULT>(
          ColourControl(reinterpret_cast<HDC>(wparam), reinterpret_cast<HWND>(lparam)));
    case WM_DRAWITEM:
      DrawItem(*reinterpret_cast<const DRAWITEMSTRUCT*>(lparam));
      return TRUE;
    case WM_MEASUREITEM: {
      auto* item = reinterpret_cast<MEASUREITEMSTRUCT*>(lparam);
      // The country list is the only combo box here.
      if (item->CtlType == ODT_COMBOBOX) item->itemHeight = static_cast<UINT>(S(16));
      return TRUE;
    }
    case WM_SETCURSOR: {
      // wparam is the window under the cursor; the clickable picture, button and link get a hand
      // cursor.
      const int id = GetDlgCtrlID(reinterpret_cast<HWND>(wparam));
      if (id == kStatusPicture || id == kLogInButton || id == kRegisterLink) {
        SetCursor(LoadCursorW(nullptr, IDC_HAND));
        return TRUE;
      }
      break;
    }
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT:
      Paint();
      return 0;
    case WM_DPICHANGED:
      // Both words of wparam carry the new dpi, and the high word is used.
      ApplyDpi(HIWORD(wparam), reinterpret_cast<const RECT*>(lparam));
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window_, message, wparam, lparam);
}

}  // namespace tarnwick::win32ui
