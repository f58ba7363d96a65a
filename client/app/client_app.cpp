#include "client/app/client_app.h"

#include <exception>
#include <utility>

#include "client/app/failure_messages.h"
#include "client/engine/service_settings_request.h"
#include "protocol/ovpn_protocol.h"

namespace tarnwick::app {

using engine::ConnectionReport;
using engine::TConnectState;
using engine::TConnectStatus;

namespace {

const char* const kEnabledHint =
    "Tarnwick is enabled, click to disable\nright click for more options";
const char* const kDisabledHint =
    "Tarnwick is disabled, click to enable\nright click for more options";
const char* const kInvalidLogin = "Invalid User Name or Password.";

bool IsDown(TConnectStatus status) {
  return status == TConnectStatus::Unknown || status == TConnectStatus::Disconnected;
}

}  // namespace

struct ClientApp::SettingsAnswer {
  std::optional<protocol::SettingChange> asked;
  std::optional<protocol::SettingsInForce> settings;
  std::string error;  // why there are no settings
};

struct ClientApp::CountryAnswer {
  bool reached = false;
  std::string error;  // the transport error when !reached, else a conversion or file error
  std::vector<std::string> flagLines;
  std::vector<CountryEntry> entries;
};

ClientApp::ClientApp(platform::MainLoop& loop, ClientView& view, ClientOptions options)
    : view_(view),
      options_(std::move(options)),
      api_(options_.accountUrl.empty() ? AccountBaseUrl() : options_.accountUrl, options_.http),
      credentials_(options_.settingsFile),
      worker_(loop),
      settingsWorker_(loop) {
  api_.SetRetryPause(options_.retryPause);
}

ClientApp::~ClientApp() {
  if (controller_) controller_->SetOnStatus({});
}

void ClientApp::SetController(engine::IConnectionController* controller) {
  if (controller_) controller_->SetOnStatus({});
  controller_ = controller;
  if (controller_)
    controller_->SetOnStatus([this](const ConnectionReport& report) { OnStatus(report); });
}

template <class Work, class Done>
void ClientApp::RunJob(Work work, Done done) {
  worker_.Run(std::move(work), [this, done = std::move(done)](auto result) mutable {
    done(std::move(result));
    Render();
  });
  Render();
}

// ---- Start-up ------------------------------------------------------------------------------

void ClientApp::Start() {
  starting_ = true;
  struct Loaded {
    StoredCredentials stored;
    std::string notice;
  };
  RunJob(
      [store = &credentials_](std::stop_token) {
        Loaded loaded{store->LoadCredentials(), {}};
        loaded.notice = store->TakeNotice();
        return loaded;
      },
      [this](Loaded loaded) {
        if (!loaded.notice.empty()) view_.AddLog(loaded.notice);
        if (!loaded.stored.Username.empty()) LogIn(loaded.stored.Username, loaded.stored.Password);
        LoadServerList();
      });
  ReadServiceSettings();
}

void ClientApp::LoadServerList() {
  RunJob(
      [api = &api_, dir = options_.programDir](std::stop_token stop) {
        CountryAnswer answer;
        std::string text;
        try {
          text = api->RequestServerList(stop);
          answer.reached = true;
          answer.flagLines = LoadFlagsFile(dir + "/flags.dat");
          answer.entries = BuildCountryList(text, answer.flagLines);
        } catch (const std::exception& e) {
          answer.error = e.what();
        }
        return answer;
      },
      [this](CountryAnswer answer) { CountriesAnswered(std::move(answer)); });
}

void ClientApp::CountriesAnswered(CountryAnswer answer) {
  starting_ = false;
  if (!answer.reached) {
    view_.ShowMessage("Can't download servers information " + answer.error);
    view_.EndProgram(1);
    return;
  }
  if (!answer.error.empty()) view_.ShowMessage(answer.error);
  display_.flagLines = std::move(answer.flagLines);
  display_.countries = std::move(answer.entries);
  display_.selectedCountry = display_.countries.empty() ? -1 : 0;
}

// ---- Login ---------------------------------------------------------------------------------

void ClientApp::LogIn(const std::string& userName, const std::string& password) {
  if (loginInFlight_ || loggedIn_) return;
  if (userName.empty() || password.empty()) {
    view_.ShowMessage("Please enter Username and Password.");
    return;
  }
  loginInFlight_ = true;
  display_.message = "Logging in...";
  RunJob(
      [api = &api_, userName, password](std::stop_token stop) {
        try {
          return AccountAnswer{true, api->RequestProfileUrl(userName, password, "US", stop)};
        } catch (const std::exception& e) {
          return AccountAnswer{false, e.what()};
        }
      },
      [this, userName, password](AccountAnswer answer) {
        LoginAnswered(userName, password, answer);
      });
}

void ClientApp::LoginAnswered(const std::string& userName, const std::string& password,
                              const AccountAnswer& answer) {
  loginInFlight_ = false;
  display_.message.clear();
  if (!answer.ok) {
    view_.ShowMessage("error " + answer.text);
  } else if (!IsAcceptedResponse(answer.text)) {
    view_.ShowMessage(kInvalidLogin);
  } else {
    userName_ = userName;
    password_ = password;
    SaveCredentials();
    loggedIn_ = true;
  }
}

void ClientApp::LogOut() {
  RequestDisconnect();
  awaitingProfileUrl_ = false;
  userName_.clear();
  password_.clear();
  SaveCredentials();
  view_.ClearLoginBoxes();
  loggedIn_ = false;
  statusChanged_ = true;
  Render();
}

void ClientApp::SaveCredentials() {
  // A keyring that prompts, or none at all, must not hold up the window: the worker waits.
  RunJob(
      [store = &credentials_, user = userName_, password = password_](std::stop_token) {
        store->SaveCredentials(user, password);
        return store->TakeNotice();
      },
      [this](std::string notice) {
        if (!notice.empty()) view_.AddLog(notice);
      });
}

// ---- Connecting and disconnecting ----------------------------------------------------------

void ClientApp::ToggleConnection() {
  if (!loggedIn_) return;
  ClearFailure();
  if (!IsDown(status_)) {
    RequestDisconnect();
  } else if (awaitingProfileUrl_) {
    // A second click while the profile address is asked for: the attempt is called off.
    awaitingProfileUrl_ = false;
  } else {
    ConnectCommand();
  }
  Render();
}

void ClientApp::ConnectCommand() {
  // A tunnel that is reconnecting can be taken down; a first attempt runs its course.
  if (!loggedIn_ || (status_ == TConnectStatus::Connecting && !tunnelSession_)) return;
  ClearFailure();
  // After a new login the caption can still read "Disconnect" from an earlier tunnel while the
  // status is Unknown; with nothing to take down, the command connects.
  if (display_.connectCaption == "Disconnect" && IsDown(status_))
    display_.connectCaption = "Connect";
  if (display_.connectCaption == "Connect")
    ConnectToSelectedCountry();
  else
    ToggleConnection();
  Render();
}

void ClientApp::RequestDisconnect() {
  if (controller_) controller_->Disconnect();
}

void ClientApp::ConnectToSelectedCountry() {
  std::string code;
  try {
    const int entry = display_.selectedCountry;
    const int flag = entry < 0 || entry >= static_cast<int>(display_.countries.size())
                         ? -1
                         : display_.countries[static_cast<std::size_t>(entry)].flagIndex;
    code = CountryCodeOfFlag(display_.flagLines, flag);
  } catch (const std::exception& e) {
    view_.ShowMessage(std::string("error ") + e.what());
    return;
  }
  awaitingProfileUrl_ = true;
  const int request = ++profileRequest_;
  RunJob(
      [api = &api_, user = userName_, password = password_, code](std::stop_token stop) {
        try {
          return AccountAnswer{true, api->RequestProfileUrl(user, password, code, stop)};
        } catch (const std::exception& e) {
          return AccountAnswer{false, e.what()};
        }
      },
      [this, request](AccountAnswer answer) {
        // Called off, or replaced by a later attempt, or the user logged out meanwhile.
        if (request != profileRequest_ || !awaitingProfileUrl_) return;
        awaitingProfileUrl_ = false;
        ProfileUrlAnswered(answer);
      });
}

void ClientApp::ProfileUrlAnswered(const AccountAnswer& answer) {
  if (!answer.ok) {
    view_.ShowMessage("error " + answer.text);
  } else if (!IsAcceptedResponse(answer.text)) {
    view_.ShowMessage(kInvalidLogin);
    LogOut();
  } else if (controller_) {
    controller_->Connect(answer.text, userName_, password_);
  }
}

void ClientApp::SelectCountry(int index) {
  // Picking the entry already chosen is no change.
  if (index == display_.selectedCountry) return;
  display_.selectedCountry = index;
  if (!IsDown(status_)) {
    reconnect_ = true;
    if (controller_) controller_->DisconnectToSwitch();
    connectAfterDisconnected_ = true;
  }
  Render();
}

void ClientApp::ClearFailure() {
  if (failureText_.empty()) return;
  failureText_.clear();
  statusChanged_ = true;
}

void ClientApp::OnStatus(const ConnectionReport& report) {
  status_ = report.status;
  if (report.redraw) statusChanged_ = true;
  WatchConnect(report.status);
  if (report.progress) ConnectProgress(report);
  Render();
}

// The connect bound: the view's once-a-second tick runs while an attempt is Connecting.
void ClientApp::WatchConnect(TConnectStatus status) {
  if (status == TConnectStatus::Connecting) {
    if (watchingConnect_) return;
    watchingConnect_ = true;
    connectTimedOut_ = false;
    // A new attempt: the last one's failure is history.
    failureText_.clear();
    connectStart_ = options_.clock();
    display_.timerRunning = true;
  } else if (watchingConnect_) {
    watchingConnect_ = false;
    display_.timerRunning = false;
  }
}

void ClientApp::ConnectProgress(const ConnectionReport& report) {
  switch (*report.progress) {
    case TConnectState::csConnected:
      display_.trayIcon = "green.ico";
      // Back after a reconnect: the same session, so its time goes on from the first Connected.
      if (tunnelSession_) {
        display_.timerRunning = true;
      } else {
        StartTimeCounter();
      }
      tunnelSession_ = true;
      UpdateConnectCaption();
      break;
    case TConnectState::csDisconnected:
      if (disconnectForClose_) {
        // The exit that waited for the tunnel goes on.
        Exit();
        return;
      }
      display_.trayIcon = "red.ico";
      tunnelSession_ = false;
      StopTimeCounter();
      UpdateConnectCaption();
      ConnectEnded(report);
      break;
  }
}

// A failed attempt says why in the status line, and the log has the detail.
void ClientApp::ConnectEnded(const ConnectionReport& report) {
  if (connectTimedOut_) {
    connectTimedOut_ = false;
    failureText_ = TimedOutFailure(options_.connectBound).message;
  } else if (!report.message.empty()) {
    // An attempt that failed before OpenVPN ran.
    failureText_ = report.message;
    view_.ShowMessage(report.message);
  } else if (report.failed) {
    failureText_ = ExplainFailure(report.runLines).message;
  } else {
    return;
  }
  view_.AddLog("Connect failed: " + failureText_);
}

// ---- Tray, close and exit ------------------------------------------------------------------

void ClientApp::TrayClick() {
  if (loggedIn_) ToggleConnection();
}

void ClientApp::Exit() {
  exitProgram_ = true;
  Close();
}

void ClientApp::Close() {
  if (IsDown(status_) || disconnectForClose_) {
    view_.EndProgram(0);
    return;
  }
  disconnectForClose_ = true;
  RequestDisconnect();
}

CloseAnswer ClientApp::CloseRequested(bool trayAvailable) {
  if (exitProgram_) {
    const bool ends = IsDown(status_) || disconnectForClose_;
    Close();
    return ends ? CloseAnswer::End : CloseAnswer::Wait;
  }
  if (trayAvailable) {
    view_.ShowBalloon("Tarnwick is minimized to tray");
    return CloseAnswer::HideToTray;
  }
  // With no tray to come back from, a hidden window would be lost.
  if (!noTrayNoted_)
    view_.AddLog(
        "No system tray is available on this desktop, so closing the window minimizes it "
        "instead of hiding it to the tray.");
  noTrayNoted_ = true;
  return CloseAnswer::Minimize;
}

// ---- Elapsed time --------------------------------------------------------------------------

void ClientApp::StartTimeCounter() {
  timerStart_ = options_.clock();
  display_.timerRunning = true;
  ++display_.timerStarts;
}

void ClientApp::StopTimeCounter() {
  display_.timerRunning = false;
  display_.timerShown = false;
}

void ClientApp::TimerTick() {
  if (!display_.timerRunning) return;
  if (watchingConnect_) {
    if (status_ == TConnectStatus::Connecting &&
        options_.clock() - connectStart_ >= options_.connectBound && !connectTimedOut_) {
      view_.AddLog("No connection after " + std::to_string(options_.connectBound.count()) +
                   " seconds: the attempt is called off.");
      connectTimedOut_ = true;
      RequestDisconnect();
      Render();
    }
    // A first attempt has no time to show yet; a reconnecting session keeps counting.
    if (!tunnelSession_) return;
  }
  display_.timerText = ElapsedText(options_.clock() - timerStart_, options_.timeSeparator);
  display_.timerShown = true;
  Render();
}

// ---- The service's settings ---------------------------------------------------------------

void ClientApp::ReadServiceSettings() {
  if (settingsReadQueued_) return;
  settingsReadQueued_ = true;
  settingsWorker_.Run(
      [](std::stop_token) {
        SettingsAnswer answer;
        answer.settings = engine::RequestServiceSettings(std::nullopt, answer.error);
        return answer;
      },
      [this](SettingsAnswer answer) {
        settingsReadQueued_ = false;
        ServiceSettingsAnswered(answer);
      });
}

void ClientApp::ChangeServiceSetting(protocol::SettingName name, bool on) {
  const protocol::SettingChange change{name, on};
  settingsWorker_.Run(
      [change](std::stop_token) {
        SettingsAnswer answer{change, {}, {}};
        answer.settings = engine::RequestServiceSettings(change, answer.error);
        return answer;
      },
      [this](SettingsAnswer answer) { ServiceSettingsAnswered(answer); });
  // Until the service answers, the items show what is in force.
  Render();
}

void ClientApp::ServiceSettingsAnswered(const SettingsAnswer& answer) {
  if (!answer.settings) {
    // A read's failure is the menus' to show, at each opening; a click's goes to the log too.
    const std::string reason = (answer.asked ? "The setting was not changed: "
                                             : "The service's settings cannot be read: ") +
                               answer.error;
    GreySettings(reason);
    if (answer.asked) view_.AddLog(reason);
    Render();
    return;
  }
  const protocol::SettingsInForce& in = *answer.settings;
  std::vector<std::string> missing;
  const auto show = [&](SettingItem& item, const std::optional<bool>& value) {
    item.enabled = value.has_value();
    item.checked = value.value_or(false);
    item.hint = value ? "" : "The Tarnwick service on this system does not offer this setting yet";
    if (!value) missing.push_back("\"" + item.caption + "\"");
  };
  show(display_.lockdown, in.lockdown);
  show(display_.localNetwork, in.allowLocalNetwork);
  if (missing.empty()) {
    display_.settingsNote.clear();
  } else if (missing.size() == 2) {
    display_.settingsNote = "The Tarnwick service on this system does not offer these settings yet";
  } else {
    display_.settingsNote =
        "The Tarnwick service on this system does not offer " + missing.front() + " yet";
  }
  if (answer.asked) {
    // The service's own words; the service logs the change with who asked.
    std::string text = protocol::SettingsAnswer(in);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    view_.AddLog("The service answers the settings change: " + text);
    const bool lockdown = answer.asked->name == protocol::SettingName::Lockdown;
    const std::optional<bool>& now = lockdown ? in.lockdown : in.allowLocalNetwork;
    if (now != answer.asked->on) {
      const SettingItem& item = lockdown ? display_.lockdown : display_.localNetwork;
      view_.ShowMessage("The service did not change \"" + item.caption + "\": " + text);
    }
  }
  Render();
}

// Items that cannot be read or changed are greyed, unchecked (what is in force is not known),
// and say why.
void ClientApp::GreySettings(const std::string& reason) {
  for (SettingItem* item : {&display_.lockdown, &display_.localNetwork}) {
    item->enabled = false;
    item->checked = false;
    item->hint = reason;
  }
  display_.settingsNote = reason;
}

// ---- What is shown -------------------------------------------------------------------------

void ClientApp::UpdateConnectCaption() {
  if (status_ == TConnectStatus::Connected) display_.connectCaption = "Disconnect";
  if (status_ == TConnectStatus::Disconnected) display_.connectCaption = "Connect";
}

// The status-to-display table. Each status is drawn once per change; what a status leaves
// alone keeps what the one before showed.
void ClientApp::DrawStatus() {
  Display& d = display_;
  if (!loggedIn_) {
    d.statusLineShown = false;
    return;
  }
  if (!statusChanged_) return;
  statusChanged_ = false;
  switch (status_) {
    case TConnectStatus::Connecting:
      d.pictureHint.clear();
      d.statusLine = "Connecting...";
      d.statusLineIsError = false;
      d.statusLineShown = true;
      // Not "you can use your programs" while the tunnel is down for a reconnect.
      d.connectedLineShown = false;
      statusBusy_ = true;
      d.picture = "connecting.png";
      d.countriesEnabled = false;
      d.trayHint.clear();
      d.trayIcon = "yellow.ico";
      break;
    case TConnectStatus::Connected:
      statusBusy_ = false;
      d.picture = "connected.png";
      d.pictureHint = d.trayHint = kEnabledHint;
      d.connectedLineShown = true;
      d.statusLineShown = false;
      d.countriesEnabled = true;
      break;
    case TConnectStatus::Unknown:
    case TConnectStatus::Disconnected:
      d.statusLineShown = true;
      d.connectedLineShown = false;
      if (connectAfterDisconnected_) {
        // A country change: the old tunnel is down, the new one is asked for.
        statusBusy_ = true;
        d.countriesEnabled = false;
        connectAfterDisconnected_ = false;
        d.picture = "connecting.png";
        ConnectToSelectedCountry();
        reconnect_ = false;
      } else {
        UpdateConnectCaption();
        statusBusy_ = false;
        d.picture = "disconnected.png";
        d.pictureHint = d.trayHint = kDisabledHint;
        if (!failureText_.empty()) {
          d.statusLine = failureText_;
          d.statusLineIsError = true;
        } else if (!reconnect_) {
          d.statusLine = "Click to connect";
          d.statusLineIsError = false;
        }
        d.countriesEnabled = true;
      }
      break;
  }
}

void ClientApp::SwitchLayout() {
  Display& d = display_;
  if (loggedIn_ && !d.statusLayout) {
    status_ = TConnectStatus::Unknown;
    statusChanged_ = true;
    d.trayIcon = "red.ico";
    statusBusy_ = false;
    d.loggedInAs = "You are logged in as " + userName_;
    d.statusLayout = true;
  } else if (!loggedIn_ && d.statusLayout) {
    d.trayIcon = "blue.ico";
    d.trayHint = "Tarnwick";
    statusBusy_ = false;
    d.statusLayout = false;
    d.statusLineShown = false;
    d.connectedLineShown = false;
  }
}

void ClientApp::Render() {
  if (rendering_) {
    renderAgain_ = true;
    return;
  }
  rendering_ = true;
  do {
    renderAgain_ = false;
    DrawStatus();
    SwitchLayout();
    // A new login sets the status to be drawn: drawn now, not at a later turn.
    DrawStatus();
  } while (renderAgain_);
  display_.busy = statusBusy_ || loginInFlight_ || awaitingProfileUrl_ || starting_;
  display_.connectEnabled = status_ != TConnectStatus::Connecting || tunnelSession_;
  rendering_ = false;
  view_.Show(display_);
}

}  // namespace tarnwick::app
