#pragma once

#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/app/client_app.h"
#include "client/app/client_view.h"
#include "client/win32/picture.h"
#include "client/win32/win32_main_loop.h"

namespace tarnwick::win32ui {

class LogWindow;
class TrayIcon;

// The window class a second start looks for, and the close argument that exits.
inline constexpr wchar_t kMainWindowClass[] = L"TfrmMain";
inline constexpr WPARAM kExitCloseArgument = 5473;

// Control ids, also what a test finds the controls by.
enum ControlId : int {
  kLogOutButton = 101,
  kLoggedInAs,
  kProgressMessage,
  kConnectedLine,
  kStatusLine,
  kBusyIndicator,
  kStatusPicture,
  kConnectionTime,
  kLoginFrame,
  kCountryList,
  kUserNameBox,
  kPasswordBox,
  kLogInButton = IDOK,  // Enter in either box presses it (the dialog manager's default id)
  kRegisterLink = 120,
};

// Menu item ids of the tray menu and the window's context menu.
enum MenuId : UINT {
  kMenuOpen = 201,
  kMenuConnect,
  kMenuExit,
  // The service's protection settings, checkable; the note is a greyed line saying why they
  // are greyed, there only while they are.
  kMenuLockdown,
  kMenuLocalNetwork,
  kMenuSettingsNote,
};

// The main window (frmMain, window class TfrmMain) with its login frame, country list and tray
// icon: a thin view over the client's logic (app::ClientApp, which it owns). It draws what the
// logic says and forwards the user's clicks; it keeps no state of its own. Per-monitor DPI
// aware: every place and font is given at 96 dpi and scaled. Main thread only.
class MainWindow : public app::ClientView {
 public:
  // An empty programDir in options means the program's own directory, where the pictures,
  // icons and flags lie.
  MainWindow(Win32MainLoop& loop, app::ClientOptions options = {});
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  HWND Handle() const { return window_; }
  app::ClientApp& App() { return *app_; }
  void SetLogWindow(LogWindow* log);
  // How messages reach the user; a modal message box unless replaced.
  void SetMessageHandler(std::function<void(const std::string&)> handler);
  // Called once when the program is to end, with its exit code.
  void SetOnEnded(std::function<void(int)> handler) { onEnded_ = std::move(handler); }

  // Shows the window, restored and in front (actOpenMain).
  void OpenWindow();
  // Key preview of the loop: the log window's chord, and dialog keys (Tab, Enter).
  bool PreviewMessage(MSG& message);

  // app::ClientView
  void Show(const app::Display& display) override;
  void ShowMessage(const std::string& text) override;
  void ShowBalloon(const std::string& text) override;
  void ClearLoginBoxes() override;
  void AddLog(const std::string& line) override;
  void EndProgram(int code) override;

  HWND Control(int id) const;
  HMENU TrayMenu() const { return trayMenu_; }
  HMENU WindowMenu() const { return windowMenu_; }
  const std::string& PictureFile() const { return pictureFile_; }
  const std::string& TrayIconFile() const { return trayIconFile_; }

 private:
  struct Fonts;
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT HandleMessage(UINT message, WPARAM wparam, LPARAM lparam);
  void CreateControls();
  void CreateFonts();
  void Layout();
  void ApplyDpi(UINT dpi, const RECT* suggested);
  int S(int value) const { return MulDiv(value, static_cast<int>(dpi_), 96); }
  void Command(int id, int code);
  void Close(WPARAM argument);
  void TrayEvent(UINT mouseMessage);
  void ShowTrayMenu();
  void ShowWindowMenu(LPARAM at);
  void ShowSettings(HMENU menu, const app::Display& d);
  HBRUSH ColourControl(HDC dc, HWND control);
  void Paint();
  void DrawItem(const DRAWITEMSTRUCT& item);
  void DrawLogInButton(const DRAWITEMSTRUCT& item);
  void DrawCountry(const DRAWITEMSTRUCT& item);
  void ShowCountries(const app::Display& d);
  void ShowPicture(const std::string& file);
  void ShowTrayIcon(const std::string& file);
  void ShowStatusLine(const app::Display& d);
  void LoadPictures();
  void LoadFlags(const std::vector<std::string>& lines);
  HICON LoadIconFile(const std::string& file);
  void SetText(int id, const std::string& text);
  void SetShown(int id, bool shown);
  void ReportMissing(const std::string& path);
  std::wstring PathOf(const std::string& file) const;

  Win32MainLoop& loop_;
  HWND window_ = nullptr;
  HWND loginFrame_ = nullptr;
  HWND tooltip_ = nullptr;
  UINT dpi_ = 96;
  UINT taskbarCreated_ = 0;
  std::wstring programDir_;
  std::unique_ptr<Fonts> fonts_;
  HBRUSH background_ = nullptr;
  HBRUSH frameBackground_ = nullptr;
  HBRUSH editBackground_ = nullptr;
  HMENU trayMenu_ = nullptr;
  HMENU windowMenu_ = nullptr;
  std::unique_ptr<TrayIcon> tray_;
  HICON programIcon_ = nullptr;
  std::map<std::string, HICON> icons_;
  std::map<std::string, Picture> pictures_;
  std::vector<Picture> busyFrames_;
  std::size_t busyFrame_ = 0;
  std::vector<Picture> flags_;
  LogWindow* log_ = nullptr;
  std::vector<std::string> pendingLog_;
  std::function<void(const std::string&)> showMessage_;
  std::function<void(int)> onEnded_;
  app::Display shown_;
  bool drawnOnce_ = false;
  std::string pictureFile_;
  std::string trayIconFile_;
  std::string lastMissing_;
  bool statusLineError_ = false;
  bool ending_ = false;
  // Last: made when the window is complete, gone before the controls are.
  std::unique_ptr<app::ClientApp> app_;
};

}  // namespace tarnwick::win32ui
