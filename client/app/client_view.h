#pragma once

// What the client's logic tells its view. The view draws and forwards the user's clicks; it
// holds no state of its own. Plain strings are UTF-8.

#include <string>
#include <vector>

#include "client/app/server_list.h"

namespace tarnwick::app {

// One of the protection settings the service keeps for the machine, as a checkable item of the
// tray menu and of the window's menu.
struct SettingItem {
  std::string caption;
  bool checked = false;
  // False while the service has not answered, cannot be asked, or does not offer the setting.
  bool enabled = false;
  std::string hint;  // why the item is greyed; empty when it is not

  bool operator==(const SettingItem&) const = default;
};

// Everything the main window and its tray icon show (frmMain's controls, by role).
struct Display {
  // Status layout (status picture, status lines, country list, Log Out) or login layout (the
  // login frame).
  bool statusLayout = false;
  std::string loggedInAs;  // "You are logged in as <user>", in the status layout
  std::string message;     // the progress line above the status ("Logging in...")
  bool busy = false;       // the small busy animation
  bool statusLineShown = false;
  std::string statusLine;           // "Click to connect", "Connecting...", why a connect failed
  bool statusLineIsError = false;   // the status line says why a connect failed
  bool connectedLineShown = false;  // "Now you can use your favorite programs"
  std::string picture;              // file name of the status picture; empty: none yet
  std::string pictureHint;
  std::string trayIcon;  // file name of the tray icon; empty: the program's own icon
  std::string trayHint = "Tarnwick";
  std::vector<CountryEntry> countries;  // in list order
  int selectedCountry = -1;
  bool countriesEnabled = true;
  // The flags file's lines: line i names the picture of flag index i.
  std::vector<std::string> flagLines;
  std::string connectCaption = "Connect";  // the Connect item of the tray menu
  bool connectEnabled = true;
  bool timerShown = false;
  std::string timerText;
  // While true the view calls TimerTick once a second.
  bool timerRunning = false;
  // Counts the starts of the connection time: at a new one the view's ticks start again from
  // now, so that the first tick falls a whole second after it (the ticks may have been
  // running for the connect's bound since an earlier moment).
  int timerStarts = 0;
  SettingItem lockdown{"Block all traffic when the VPN is not connected", false, false, ""};
  SettingItem localNetwork{"Allow local network", false, false, ""};
  // A greyed line under the two items saying why they are greyed; empty: no line.
  std::string settingsNote;

  bool operator==(const Display&) const = default;
};

// What a close request leads to.
enum class CloseAnswer {
  HideToTray,  // hide the window; the program and any tunnel keep running
  Minimize,    // no tray to come back from: minimise instead
  Wait,        // exit requested, the tunnel is going down first: keep the window
  End,         // the program ends now
};

// The view over the client's logic: the main window on one platform.
class ClientView {
 public:
  virtual ~ClientView() = default;
  // Draws everything as given.
  virtual void Show(const Display& display) = 0;
  // A message the user must see (a message box).
  virtual void ShowMessage(const std::string& text) = 0;
  // A short note from the tray icon.
  virtual void ShowBalloon(const std::string& text) = 0;
  // Empties the login frame's user name and password boxes.
  virtual void ClearLoginBoxes() = 0;
  // One line for the log window.
  virtual void AddLog(const std::string& line) = 0;
  // The program is to end with this exit code.
  virtual void EndProgram(int code) = 0;
};

}  // namespace tarnwick::app
