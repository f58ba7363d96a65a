#pragma once

// The client's logic without a toolkit: the login and connection status, what each status
// shows, the connect, disconnect, country-change, logout and exit flows, the connection timer,
// the tray decisions, the account requests and the country list. It owns that state and tells
// its view (ClientView) what to show; the connection controller reports to it through one
// status callback. Everything here runs on the main thread; account requests and keyring
// calls run on its background worker, and the service's settings requests on one of their own,
// so the view keeps drawing while they wait.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "client/app/account_api.h"
#include "client/app/background_worker.h"
#include "client/app/client_view.h"
#include "client/app/credentials.h"
#include "client/app/elapsed_time.h"
#include "client/engine/connection_controller.h"
#include "client/engine/types.h"
#include "platform/main_loop.h"
#include "protocol/request_codec.h"

namespace tarnwick::app {

struct ClientOptions {
  // Where flags.dat lies (the program's directory).
  std::string programDir;
  // The account web service; empty means AccountBaseUrl().
  std::string accountUrl;
  // Where the login is remembered: the settings file (on Windows the registry key under
  // HKEY_CURRENT_USER); empty means the user's own (Tarnwick.conf, SOFTWARE\Tarnwick).
  std::string settingsFile;
  // The time separator of the user's locale.
  char timeSeparator = ':';
  MonotonicClock clock = SteadyClock();
  // The pause after a failed "GetOVPN" attempt.
  std::chrono::milliseconds retryPause{1000};
  // A connect that has not reached Connected this long after its start is called off and
  // reported as a server that could not be reached. Above OpenVPN's 60 s TLS hand-window, so
  // OpenVPN's own, more precise message comes first when there is one.
  std::chrono::seconds connectBound{75};
  // Shared by the account requests and the profile download (the controller's); null: none.
  std::shared_ptr<platform::HttpSession> http;
};

// The main window's logic (frmMain without its controls).
class ClientApp {
 public:
  ClientApp(platform::MainLoop& loop, ClientView& view, ClientOptions options = {});
  ~ClientApp();
  ClientApp(const ClientApp&) = delete;
  ClientApp& operator=(const ClientApp&) = delete;

  // The controller is made after the window; it must outlive this object or be detached
  // (nullptr) first.
  void SetController(engine::IConnectionController* controller);

  // Start-up: ends stray OpenVPN processes, reads the stored login, logs in with it, loads
  // the country list and reads the service's settings. Starting() holds until the country
  // list has been answered.
  void Start();
  bool Starting() const { return starting_; }

  // The user's commands, as the view forwards them.
  void LogIn(const std::string& userName, const std::string& password);
  void LogOut();
  // A click on the status picture: connect when down, disconnect when up or connecting.
  void ToggleConnection();
  // The tray menu's Connect or Disconnect item.
  void ConnectCommand();
  void SelectCountry(int index);
  // A single click on the tray icon (the view has told it from a double click).
  void TrayClick();
  // The Exit command, also the close request 5473: ends the program, after the tunnel is down.
  void Exit();
  // Any other close request of the window; trayAvailable says whether the desktop has a tray.
  CloseAnswer CloseRequested(bool trayAvailable);
  // Once a second while Shown().timerRunning (connected, or connecting: the connect bound).
  void TimerTick();
  // The protection settings the service keeps for the machine (the lockdown, the local
  // network's exception). Read again whenever a menu that shows them opens, as another user
  // or the service may have changed them; a read already waiting covers a second one.
  void ReadServiceSettings();
  // A click on a setting's item: the change goes to the service, and its answer is shown.
  void ChangeServiceSetting(protocol::SettingName name, bool on);

  const Display& Shown() const { return display_; }
  engine::TConnectStatus ConnectStatus() const { return status_; }
  bool LoggedIn() const { return loggedIn_; }
  bool ExitRequested() const { return exitProgram_; }
  // An exit waits for the tunnel to go down.
  bool WaitingToExit() const { return disconnectForClose_; }
  // A country change waits for the tunnel to go down, to connect to the new country.
  bool ReconnectPending() const { return connectAfterDisconnected_; }
  const std::string& UserName() const { return userName_; }
  // No account request, keyring call or settings request is waiting or running.
  bool Idle() const { return worker_.Pending() == 0 && settingsWorker_.Pending() == 0; }

 private:
  struct AccountAnswer {
    bool ok = false;
    std::string text;  // the answer, or the error when !ok
  };
  struct CountryAnswer;
  struct SettingsAnswer;

  void OnStatus(const engine::ConnectionReport& report);
  void ConnectProgress(const engine::ConnectionReport& report);
  void ConnectEnded(const engine::ConnectionReport& report);
  void ClearFailure();
  void WatchConnect(engine::TConnectStatus status);
  void ConnectToSelectedCountry();
  void ProfileUrlAnswered(const AccountAnswer& answer);
  void LoginAnswered(const std::string& userName, const std::string& password,
                     const AccountAnswer& answer);
  void LoadServerList();
  void CountriesAnswered(CountryAnswer answer);
  void ServiceSettingsAnswered(const SettingsAnswer& answer);
  void GreySettings(const std::string& reason);
  void SaveCredentials();
  void RequestDisconnect();
  void Close();
  void StartTimeCounter();
  void StopTimeCounter();
  void UpdateConnectCaption();
  void DrawStatus();
  void SwitchLayout();
  // Brings the display in line with the state and shows it.
  void Render();
  template <class Work, class Done>
  void RunJob(Work work, Done done);

  ClientView& view_;
  ClientOptions options_;
  engine::IConnectionController* controller_ = nullptr;
  Display display_;

  bool loggedIn_ = false;
  std::string userName_;
  std::string password_;
  engine::TConnectStatus status_ = engine::TConnectStatus::Unknown;
  // The status is to be drawn again (FStateChanged).
  bool statusChanged_ = true;
  bool statusBusy_ = false;
  bool reconnect_ = false;
  bool connectAfterDisconnected_ = false;
  bool exitProgram_ = false;
  bool disconnectForClose_ = false;
  bool noTrayNoted_ = false;
  bool loginInFlight_ = false;
  // A profile address is being asked for; its answer counts only for this attempt.
  bool awaitingProfileUrl_ = false;
  int profileRequest_ = 0;
  bool starting_ = false;
  std::chrono::steady_clock::time_point timerStart_;
  // Why the last connect failed, shown in the status line until the next click; empty: none.
  std::string failureText_;
  // The connect bound's watch: since when the attempt is Connecting, and whether it ran out.
  bool watchingConnect_ = false;
  std::chrono::steady_clock::time_point connectStart_;
  bool connectTimedOut_ = false;
  // From the tunnel's first Connected until it is down: a Connecting meanwhile is OpenVPN
  // reconnecting (after a resume or a network change), not a new attempt.
  bool tunnelSession_ = false;
  bool rendering_ = false;
  bool renderAgain_ = false;
  // A settings read is queued and not yet answered.
  bool settingsReadQueued_ = false;

  // Used on the worker thread only, one job at a time.
  AccountApi api_;
  CredentialStore credentials_;
  // Last: stopped and joined before what their jobs use goes. The settings requests have a
  // worker of their own, so that a menu's items never wait behind an account request.
  BackgroundWorker worker_;
  BackgroundWorker settingsWorker_;
};

}  // namespace tarnwick::app
