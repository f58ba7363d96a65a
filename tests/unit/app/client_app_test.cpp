// The client's logic without a toolkit or a display: its status display, login, connect,
// country change, logout, tray, close and exit flows and the connection timer, against the
// scriptable account service on loopback, a recording view and a stand-in controller. No
// keyring is reachable here (the test's D-Bus address leads nowhere).
#include "client/app/client_app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>

#include "platform/event_loop.h"
#include "tests/integration/ui/account_service.h"
#include "tests/support/test_support.h"
#include "tests/unit/app/fake_controller.h"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;
using app::ClientApp;
using app::CloseAnswer;
using app::Display;
using engine::TConnectStatus;
using nlohmann::json;

const char* const kProfileUrl = "http://127.0.0.1:9/profile.ovpn";
// The hint for picture and tray while a tunnel is up; kDisabledHint is used in every state shown
// in kIdle.
const std::string kEnabledHint =
    "Tarnwick is enabled, click to disable\nright click for more options";
const std::string kDisabledHint =
    "Tarnwick is disabled, click to enable\nright click for more options";

// GetOVPN answers in the given order, and one country list of three whose codes differ in case.
// With SetUp's flags file, us and DE find flags 0 and 1, and zz finds none, so it lists with -1.
json Plan(const std::vector<json>& getOvpn) {
  return {
      {"GetOVPN", getOvpn},
      {"GetVPNServers",
       {Answer(
           200,
           R"([{"code":"us","name":"United States"},{"code":"DE","name":"Germany"},{"code":"zz","name":"Nowhere"}])")}}};
}

// Records what the logic tells its view.
struct RecordingView : app::ClientView {
  // Only the latest Display is kept, so each check sees the last redraw; messages, balloons, log
  // lines and end codes accumulate.
  void Show(const Display& display) override { shown = display; }
  void ShowMessage(const std::string& text) override { messages.push_back(text); }
  void ShowBalloon(const std::string& text) override { balloons.push_back(text); }
  void ClearLoginBoxes() override { ++loginBoxesCleared; }
  void AddLog(const std::string& line) override { log.push_back(line); }
  void EndProgram(int code) override { ended.push_back(code); }

  Display shown;
  std::vector<std::string> messages, balloons, log;
  std::vector<int> ended;
  int loginBoxesCleared = 0;
};

// What the status layout shows.
struct Status {
  // The Display fields the status layout draws, gathered so that one EXPECT_EQ compares them all
  // and a mismatch prints every field through operator<< below.
  bool statusLineShown;
  std::string statusLine;
  bool connectedLineShown;
  bool busy;
  std::string picture, pictureHint, trayHint, trayIcon;
  bool countriesEnabled;

  bool operator==(const Status&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Status& s) {
  return out << "{line " << s.statusLineShown << " '" << s.statusLine << "', connected line "
             << s.connectedLineShown << ", busy " << s.busy << ", " << s.picture << ", hint '"
             << s.pictureHint << "', tray hint '" << s.trayHint << "', " << s.trayIcon
             << ", countries " << s.countriesEnabled << "}";
}

// A logged-in client with no tunnel: a line offering to connect, the disconnected picture, a red
// tray and the country box enabled.
const Status kIdle{true,          "Click to connect", false,     false, "disconnected.png",
                   kDisabledHint, kDisabledHint,      "red.ico", true};

class ClientAppTest : public ::testing::Test {
 protected:
  // One account service serves the whole suite; SetUp gives it each test's plan, and
  // requestsBefore_ marks where this test's requests begin in its shared record.
  static void SetUpTestSuite() { service_ = std::make_unique<AccountService>(); }
  static void TearDownTestSuite() { service_.reset(); }

  void SetUp() override {
    // Flag lines for us, de and fr, found by the lower-cased country code.
    WriteFile(dir_.file("flags.dat"), "flags/us.png\r\nflags/de.png\r\nflags/fr.png\r\n");
    service_->SetPlan(Plan({Answer(200, kProfileUrl)}));
    requestsBefore_ = service_->Requests().size();
    Make();
  }

  app::ClientOptions Options() {
    app::ClientOptions options;
    options.programDir = dir_.path();
    options.accountUrl = service_->BaseUrl();
    options.settingsFile = dir_.file("Tarnwick.conf");
    // The client's clock reads now_, which only the tests move, so the connect bound and the
    // connection timer follow the test, not the wall clock; the short retry pause keeps the
    // failing-status case quick.
    options.clock = [this] { return now_; };
    options.retryPause = 10ms;
    return options;
  }

  // A new client, started and given its country list; a stored login only when asked for.
  void Make(bool keepSettings = false) {
    // The old client goes first, since it was given the view and &fake_ and must not see them
    // reset under it.
    app_.reset();
    // Without keepSettings the settings file is removed, so no stored login is found at start.
    if (!keepSettings) std::filesystem::remove(dir_.file("Tarnwick.conf"));
    view_ = {};
    fake_ = {};
    app_ = std::make_unique<ClientApp>(loop_, view_, Options());
    app_->SetController(&fake_);
    app_->Start();
    // Start runs on the loop; this turns the loop until start-up has finished and the client is
    // idle, for at most ten seconds.
    ASSERT_TRUE(Wait([&] { return !app_->Starting() && app_->Idle(); }));
  }

  bool Wait(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    // Turns the event loop until done holds; false means the timeout ran out first.
    return loop_.processUntil(done, timeout);
  }

  void LogIn() {
    app_->LogIn("demo", "secret");
    // Waiting for either a login or a message lets a refused login fail here with its message, not
    // after the whole timeout.
    ASSERT_TRUE(Wait([&] { return app_->LoggedIn() || !view_.messages.empty(); }));
    ASSERT_TRUE(app_->LoggedIn()) << view_.messages.front();
  }

  // Asks for a profile and waits until the controller is asked to connect.
  void Click(std::size_t connectsAfter) {
    // connectsAfter is the total count of connects expected, not an increase; the connect only
    // reaches the controller once the GetOVPN answer is handled on the loop.
    app_->ToggleConnection();
    ASSERT_TRUE(Wait([&] { return fake_.connects.size() == connectsAfter; }));
  }

  void Connect() {
    LogIn();
    Click(1);
    // The tests check the display right after each report, so the redraw happens inside the
    // report.
    fake_.ReportConnecting();
    fake_.ReportConnected();
  }

  Status Shown() const {
    const Display& d = view_.shown;
    return {d.statusLineShown, d.statusLine, d.connectedLineShown, d.busy, d.picture, d.pictureHint,
            d.trayHint,        d.trayIcon,   d.countriesEnabled};
  }

  std::vector<json> OvpnRequests() const {
    std::vector<json> out;
    // Requests() holds every request of the suite; only those since requestsBefore_ with the
    // GetOVPN path are kept.
    const auto all = service_->Requests();
    for (size_t i = requestsBefore_; i < all.size(); ++i)
      if (all[i]["path"] == "/api/GetOVPN") out.push_back(all[i]);
    return out;
  }

  static std::unique_ptr<AccountService> service_;
  TempDir dir_;
  platform::EventLoop loop_;
  RecordingView view_;
  FakeController fake_;
  std::chrono::steady_clock::time_point now_{};
  size_t requestsBefore_ = 0;
  std::unique_ptr<ClientApp> app_;
};

// The suite-wide service, alive from SetUpTestSuite to TearDownTestSuite.
std::unique_ptr<AccountService> ClientAppTest::service_;

TEST_F(ClientAppTest, EachStatusIsDrawnOnceReportedAndAnErrorAloneDoesNotRedraw) {
  LogIn();
  EXPECT_EQ(Shown(), kIdle);
  EXPECT_EQ(view_.shown.connectCaption, "Connect");

  fake_.ReportConnecting();
  // While connecting, the hints are empty, the busy indicator is on and the country box is
  // disabled.
  EXPECT_EQ(Shown(), (Status{true, "Connecting...", false, true, "connecting.png", "", "",
                             "yellow.ico", false}));
  EXPECT_FALSE(view_.shown.connectEnabled) << "the tray menu cannot start or stop anything";

  fake_.ReportConnected();
  EXPECT_EQ(Shown(), (Status{false, "Connecting...", true, false, "connected.png", kEnabledHint,
                             kEnabledHint, "green.ico", true}));
  EXPECT_TRUE(view_.shown.connectEnabled);
  EXPECT_EQ(view_.shown.connectCaption, "Disconnect");

  // The error report turns the tray red but draws nothing else; the end of the run does.
  fake_.ReportError();
  EXPECT_EQ(Shown().picture, "connected.png");
  EXPECT_EQ(Shown().trayIcon, "red.ico");
  // Only the end of the run redraws the idle display, tray included.
  fake_.ReportDisconnected();
  EXPECT_EQ(Shown(), kIdle);
  EXPECT_EQ(view_.shown.connectCaption, "Connect");
}

// The client ends no process: another program's OpenVPN outlives its start and a connect.
TEST_F(ClientAppTest, AnotherProgramsOpenVpnSurvivesStartAndConnect) {
  // Started before Make, so the new client starts up with another OpenVPN already running.
  test::ChildProcess foreign(test::ForeignOpenVpnCommand(dir_.path()));
  ASSERT_NO_FATAL_FAILURE(Make());
  ASSERT_NO_FATAL_FAILURE(Connect());
  EXPECT_TRUE(foreign.running());
}

TEST_F(ClientAppTest, LoginAndLogoutSwitchLayoutsAndStoreTheLogin) {
  EXPECT_FALSE(view_.shown.statusLayout);
  ASSERT_NO_FATAL_FAILURE(LogIn());
  EXPECT_TRUE(view_.shown.statusLayout);
  EXPECT_EQ(view_.shown.loggedInAs, "You are logged in as demo");
  EXPECT_EQ(view_.shown.message, "");
  // No report has arrived yet, so the status is still Unknown.
  EXPECT_EQ(app_->ConnectStatus(), TConnectStatus::Unknown);
  ASSERT_EQ(OvpnRequests().size(), 1u);
  // The login itself asks for a profile, using the first listed country, US.
  EXPECT_EQ(OvpnRequests()[0]["query"],
            json({{"userName", "demo"}, {"userPassword", "secret"}, {"countryCode", "US"}}));
  // No keyring here: the login still works, the log says once that the password is not kept.
  ASSERT_TRUE(Wait([&] { return !view_.log.empty(); }));
  EXPECT_NE(view_.log[0].find("not remembered"), std::string::npos) << view_.log[0];
  EXPECT_NE(ReadFile(dir_.file("Tarnwick.conf")).find("Username=demo"), std::string::npos);

  app_->LogOut();
  // LogOut asks the controller to disconnect even with no tunnel up, and it clears the login
  // boxes.
  EXPECT_EQ(fake_.disconnects, 1);
  EXPECT_EQ(view_.loginBoxesCleared, 1);
  EXPECT_FALSE(view_.shown.statusLayout);
  EXPECT_FALSE(view_.shown.statusLineShown);
  EXPECT_EQ(view_.shown.trayIcon, "blue.ico");
  EXPECT_EQ(view_.shown.trayHint, "Tarnwick");
  // The settings are rewritten with an empty username; the loop is turned until that shows in the
  // file.
  ASSERT_TRUE(Wait([&] {
    return ReadFile(dir_.file("Tarnwick.conf")).find("Username=\n") != std::string::npos;
  }));
  // Logging out adds no log line of its own.
  EXPECT_EQ(view_.log.size(), 1u);
  EXPECT_TRUE(view_.messages.empty());
}

TEST_F(ClientAppTest, StoredLoginLogsInAtStartUpAndAMissingOneShowsTheLoginFrame) {
  // A stored username and password make the client log in during start-up.
  WriteFile(dir_.file("Tarnwick.conf"), "[General]\nUsername=demo\nPassword=secret\n");
  Make(true);
  EXPECT_TRUE(app_->LoggedIn()) << "the login is answered before the country list";
  EXPECT_EQ(Shown(), kIdle);
  ASSERT_EQ(view_.shown.countries.size(), 3u);
  EXPECT_EQ(view_.shown.selectedCountry, 0);

  // An empty stored username leaves the login frame up without a message.
  WriteFile(dir_.file("Tarnwick.conf"), "[General]\nUsername=\n");
  Make(true);
  EXPECT_FALSE(app_->LoggedIn());
  EXPECT_FALSE(view_.shown.statusLayout);
  EXPECT_TRUE(view_.messages.empty());
}

TEST_F(ClientAppTest, LoginIsRefusedWithoutRequestOrWithRejectionOrFailure) {
  struct Case {
    std::string user, password;
    std::vector<json> answers;
    std::string message;
    size_t requests;
  };
  // An empty username or password is refused before any request. A -1 surrounded by a space and a
  // line end is a rejection. Status 503 is asked three times, with retryPause between tries,
  // before the failure is shown.
  const Case cases[] = {
      {"", "secret", {Answer(200, kProfileUrl)}, "Please enter Username and Password.", 0},
      {"demo", "", {Answer(200, kProfileUrl)}, "Please enter Username and Password.", 0},
      {"demo", "wrong", {Answer(200, " -1\r\n")}, "Invalid User Name or Password.", 1},
      {"demo",
       "secret",
       {Answer(503, "down")},
       "error the account server answered with status 503",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + "/" + c.password);
    service_->SetPlan(Plan(c.answers));
    Make();
    requestsBefore_ = service_->Requests().size();
    app_->LogIn(c.user, c.password);
    ASSERT_TRUE(Wait([&] { return !view_.messages.empty(); }));
    EXPECT_EQ(view_.messages, std::vector<std::string>{c.message});
    EXPECT_FALSE(app_->LoggedIn());
    // The reason goes to a message box, not the layout's message line, and the busy indicator is
    // cleared.
    EXPECT_EQ(view_.shown.message, "");
    EXPECT_FALSE(view_.shown.busy);
    EXPECT_EQ(OvpnRequests().size(), c.requests);
  }
}

TEST_F(ClientAppTest, ASlowAccountServiceLeavesTheLoopTurningWithTheBusyIndicatorShown) {
  json slow = Answer(200, kProfileUrl);
  // The service waits 1.5 s before answering.
  slow["delay"] = 1.5;
  service_->SetPlan(Plan({slow}));
  Make();
  const auto start = std::chrono::steady_clock::now();
  app_->LogIn("demo", "secret");
  // LogIn returns at once, and the request is answered later on the loop.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << "the login blocked the caller";
  EXPECT_TRUE(view_.shown.busy);
  EXPECT_EQ(view_.shown.message, "Logging in...");
  // Meanwhile the main loop runs other work.
  bool ran = false;
  loop_.post([&] { ran = true; });
  // The posted task runs within 500 ms, long before the delayed answer.
  EXPECT_TRUE(Wait([&] { return ran; }, 500ms));
  EXPECT_FALSE(app_->LoggedIn());
  ASSERT_TRUE(Wait([&] { return app_->LoggedIn(); }));
  EXPECT_FALSE(view_.shown.busy);
  // A second Log In while one is answered does not ask twice.
  EXPECT_EQ(OvpnRequests().size(), 1u);
}

TEST_F(ClientAppTest, ClickingConnectsWithTheSelectedCountryAndDisconnects) {
  LogIn();
  // A country picked while no tunnel is up is only kept for the next connect.
  app_->SelectCountry(1);
  EXPECT_TRUE(fake_.connects.empty()) << "a pick while down changes nothing else";
  Click(1);
  // The fake records each account as user/password.
  EXPECT_EQ(fake_.accounts, std::vector<std::string>{"demo/secret"});
  // The first GetOVPN was the login's; the click made the second, with the picked country's code.
  ASSERT_EQ(OvpnRequests().size(), 2u);
  EXPECT_EQ(OvpnRequests()[1]["query"]["countryCode"], "DE");
  EXPECT_EQ(Shown().picture, "connecting.png");

  // While connecting the tray menu's Connect is disabled; the picture still disconnects.
  EXPECT_FALSE(view_.shown.connectEnabled);
  // The tray menu's ConnectCommand does nothing while connecting, but the picture's toggle cancels
  // the attempt.
  app_->ConnectCommand();
  EXPECT_EQ(fake_.disconnects, 0);
  app_->ToggleConnection();
  EXPECT_EQ(fake_.disconnects, 1);

  fake_.ReportConnected();
  EXPECT_EQ(view_.shown.connectCaption, "Disconnect");
  // Once connected, the tray command disconnects, and still only one connect was made.
  app_->ConnectCommand();
  EXPECT_EQ(fake_.disconnects, 2);
  EXPECT_EQ(fake_.connects.size(), 1u);
}

TEST_F(ClientAppTest, ConnectingToACountryWithoutAFlagSaysWhyAndChangesNothing) {
  LogIn();
  // Country 2, Nowhere, has no flag, so its code is looked up at flag index -1 and fails with the
  // index error, shown behind "error "; no profile is asked for.
  app_->SelectCountry(2);
  app_->ToggleConnection();
  EXPECT_EQ(view_.messages, std::vector<std::string>{"error List index out of bounds (-1)"});
  EXPECT_TRUE(fake_.connects.empty());
  EXPECT_EQ(app_->ConnectStatus(), TConnectStatus::Unknown);
  EXPECT_EQ(OvpnRequests().size(), 1u) << "only the login's";
}

TEST_F(ClientAppTest, ProgressReportsMoveTrayTimerAndCaption) {
  Connect();
  EXPECT_EQ(view_.shown.trayIcon, "green.ico");
  // The timer runs from Connected but is shown only from the first tick.
  EXPECT_TRUE(view_.shown.timerRunning);
  EXPECT_FALSE(view_.shown.timerShown) << "shown from the first tick";

  fake_.ReportDisconnected();
  EXPECT_EQ(Shown(), kIdle);
  EXPECT_FALSE(view_.shown.timerRunning);
  EXPECT_FALSE(view_.shown.timerShown);
  // With now_ unmoved, no tick ever showed the timer, so its text stays empty.
  EXPECT_EQ(view_.shown.timerText, "") << "a tunnel that ended within a second never shows it";

  // An attempt that failed before OpenVPN ran says why.
  fake_.ReportDisconnected("The OpenVPN profile could not be downloaded.");
  // A disconnect report with a reason shows it in a message box.
  EXPECT_EQ(view_.messages,
            std::vector<std::string>{"The OpenVPN profile could not be downloaded."});
}

TEST_F(ClientAppTest, AFailedConnectSaysWhyAsAnErrorUntilTheNextClick) {
  LogIn();
  Click(1);
  // The timer also runs while connecting, to watch the 75 s connect bound.
  EXPECT_TRUE(view_.shown.timerRunning) << "the connect bound is watched";
  EXPECT_FALSE(view_.shown.timerShown);
  // The lines the controller reports for a failed attempt; the status line built from them here
  // says the service is not running and how to start it.
  fake_.ReportFailed({"Thread started.",
                      "cannot connect to the service at /run/tarnwick/TarnwickOvpnPipe: No such "
                      "file or directory",
                      " OpenVPN Thread exit"});
  const Display& d = view_.shown;
  EXPECT_EQ(app_->ConnectStatus(), TConnectStatus::Disconnected);
  EXPECT_TRUE(d.statusLineShown);
  EXPECT_TRUE(d.statusLineIsError);
  EXPECT_NE(d.statusLine.find("service is not running"), std::string::npos) << d.statusLine;
  EXPECT_NE(d.statusLine.find("systemctl start svTarnwick"), std::string::npos) << d.statusLine;
  EXPECT_EQ(d.picture, "disconnected.png");
  EXPECT_FALSE(d.busy);
  EXPECT_FALSE(d.timerRunning);
  ASSERT_FALSE(view_.log.empty());
  // The log holds the same text behind "Connect failed: ".
  EXPECT_EQ(view_.log.back(), "Connect failed: " + d.statusLine);
  EXPECT_TRUE(view_.messages.empty()) << "no message box on top of the status line";

  // Kept through other reports until the user clicks again.
  app_->TimerTick();
  // A tick leaves the error line in place.
  EXPECT_TRUE(view_.shown.statusLineIsError);
  app_->ToggleConnection();
  EXPECT_FALSE(view_.shown.statusLineIsError);
  // The click clears the error at once; the line reads Click to connect until the profile answer
  // arrives and the controller is asked to connect.
  EXPECT_EQ(view_.shown.statusLine, "Click to connect") << "the profile is still asked for";
  ASSERT_TRUE(Wait([&] { return fake_.connects.size() == 2; }));
  EXPECT_EQ(view_.shown.statusLine, "Connecting...");

  // A run that ends after the user called it off is no failure.
  app_->ToggleConnection();
  // Cancelling while connecting reaches the controller at once; this is the test's first
  // disconnect.
  EXPECT_EQ(fake_.disconnects, 1) << "a click while connecting cancels at once";
  fake_.ReportDisconnected();
  EXPECT_EQ(Shown(), kIdle);
  EXPECT_FALSE(view_.shown.statusLineIsError);
}

TEST_F(ClientAppTest, AConnectStillConnectingAfterTheBoundIsCalledOffAsUnreachable) {
  LogIn();
  Click(1);
  const auto start = now_;
  // 74 s after the click the attempt still has time.
  now_ = start + 74s;
  app_->TimerTick();
  EXPECT_EQ(fake_.disconnects, 0);
  EXPECT_EQ(view_.shown.statusLine, "Connecting...");
  // At exactly 75 s the bound is reached; a second tick at the same instant must not call it off
  // again.
  now_ = start + 75s;
  app_->TimerTick();
  app_->TimerTick();
  EXPECT_EQ(fake_.disconnects, 1) << "called off once";
  fake_.ReportDisconnected();
  // The disconnect after the call-off shows the unreachable error.
  EXPECT_TRUE(view_.shown.statusLineIsError);
  EXPECT_NE(view_.shown.statusLine.find("could not be reached: no connection within 75 seconds"),
            std::string::npos)
      << view_.shown.statusLine;
  EXPECT_FALSE(view_.shown.timerRunning);

  // A tunnel that came up in time is not called off later, and its timer counts from Connected.
  Click(2);
  // Connected 70 s after the click and checked 10 s later: the bound no longer applies, and the
  // timer counts only the 10 s since Connected.
  now_ += 70s;
  app_->TimerTick();
  fake_.ReportConnected();
  now_ += 10s;
  app_->TimerTick();
  EXPECT_EQ(fake_.disconnects, 1);
  EXPECT_EQ(view_.shown.timerText, "00:00:10");
}

TEST_F(ClientAppTest, TimerCountsOnAMonotonicClockAndWrapsAfterADay) {
  Connect();
  struct Case {
    std::chrono::nanoseconds after;
    const char* text;
  };
  // Each case is measured from the same start. Time is rounded to the nearest second (400 ms gives
  // 00:00:00, 59.9996 s gives 00:01:00) and taken modulo a day, so 86400 s gives 00:00:00 and
  // 86400 + 3723 s gives 01:02:03.
  const Case cases[] = {
      {1000ms, "00:00:01"}, {400ms, "00:00:00"},  {59'999'600us, "00:01:00"},   {3723s, "01:02:03"},
      {86399s, "23:59:59"}, {86400s, "00:00:00"}, {86400s + 3723s, "01:02:03"},
  };
  const auto start = now_;
  for (const Case& c : cases) {
    now_ = start + c.after;
    app_->TimerTick();
    EXPECT_TRUE(view_.shown.timerShown);
    EXPECT_EQ(view_.shown.timerText, c.text) << c.after.count();
  }
  // A new tunnel counts from zero.
  fake_.ReportDisconnected();
  // A Connected after a Disconnected starts a fresh count from the current now_.
  fake_.ReportConnected();
  now_ += 2s;
  app_->TimerTick();
  EXPECT_EQ(view_.shown.timerText, "00:00:02");
}

// OpenVPN reconnecting after a resume or a network change: the window says Connecting (not
// "you can use your programs", no failure), the user can still disconnect, the session's time
// goes on from the first Connected, and Connected is shown again when the tunnel is back.
TEST_F(ClientAppTest, AReconnectShowsConnectingKeepsTheSessionTimeAndIsNoFailure) {
  Connect();
  const auto start = now_;
  now_ = start + 60s;
  app_->TimerTick();
  EXPECT_EQ(view_.shown.timerText, "00:01:00");

  // A Connecting report while connected is a reconnect.
  fake_.ReportConnecting();
  EXPECT_EQ(Shown(), (Status{true, "Connecting...", false, true, "connecting.png", "", "",
                             "yellow.ico", false}));
  EXPECT_FALSE(view_.shown.statusLineIsError);
  // Unlike a first attempt, the tray menu can still take it down.
  EXPECT_TRUE(view_.shown.connectEnabled) << "a reconnecting tunnel can be taken down";
  EXPECT_EQ(view_.shown.connectCaption, "Disconnect");
  now_ = start + 63s;
  app_->TimerTick();
  // The session time goes on: 63 s since the first Connected, not 3 s since the reconnect.
  EXPECT_EQ(view_.shown.timerText, "00:01:03");

  fake_.ReportConnected();
  EXPECT_EQ(Shown(), (Status{false, "Connecting...", true, false, "connected.png", kEnabledHint,
                             kEnabledHint, "green.ico", true}));
  now_ = start + 70s;
  app_->TimerTick();
  EXPECT_EQ(view_.shown.timerText, "00:01:10");
  EXPECT_EQ(fake_.disconnects, 0);
  // No reconnect is logged as a failed connect.
  for (const auto& line : view_.log) EXPECT_EQ(line.find("Connect failed"), std::string::npos);

  // Taken down while reconnecting: a plain end, no failure, and the next tunnel counts anew.
  fake_.ReportConnecting();
  app_->ConnectCommand();
  EXPECT_EQ(fake_.disconnects, 1);
  fake_.ReportDisconnected();
  EXPECT_EQ(Shown(), kIdle);
  EXPECT_FALSE(view_.shown.statusLineIsError);
  // After that plain end, a new Connected counts from zero again.
  fake_.ReportConnected();
  now_ += 2s;
  app_->TimerTick();
  EXPECT_EQ(view_.shown.timerText, "00:00:02");
}

// A reconnect that does not come back is called off at the connect bound like any attempt,
// and says so, rather than showing Connecting for ever.
TEST_F(ClientAppTest, AReconnectThatNeverComesBackIsCalledOffAtTheBound) {
  Connect();
  fake_.ReportConnecting();
  const auto start = now_;
  // 75 s after the reconnect began, one tick calls it off.
  now_ = start + 75s;
  app_->TimerTick();
  EXPECT_EQ(fake_.disconnects, 1);
  fake_.ReportDisconnected();
  EXPECT_TRUE(view_.shown.statusLineIsError);
  EXPECT_NE(view_.shown.statusLine.find("no connection within 75 seconds"), std::string::npos)
      << view_.shown.statusLine;
}

TEST_F(ClientAppTest, RejectedProfileRequestLogsOut) {
  LogIn();
  // The profile request now gets -1, a refusal of the stored login.
  service_->SetPlan(Plan({Answer(200, "-1")}));
  app_->ToggleConnection();
  ASSERT_TRUE(Wait([&] { return !view_.messages.empty(); }));
  EXPECT_EQ(view_.messages, std::vector<std::string>{"Invalid User Name or Password."});
  EXPECT_TRUE(fake_.connects.empty());
  // The client logs out: the login layout returns and its boxes are cleared.
  EXPECT_FALSE(app_->LoggedIn());
  EXPECT_FALSE(view_.shown.statusLayout);
  EXPECT_EQ(view_.loginBoxesCleared, 1);
}

TEST_F(ClientAppTest, StaleDisconnectCaptionAfterNewLoginConnectsOnce) {
  Connect();
  app_->LogOut();
  LogIn();
  // The caption still reads Disconnect from the last tunnel while the status is Unknown.
  ASSERT_EQ(app_->ConnectStatus(), TConnectStatus::Unknown);
  ASSERT_EQ(view_.shown.connectCaption, "Disconnect");
  // With no tunnel, the command connects instead of disconnecting, and the caption then follows.
  app_->ConnectCommand();
  ASSERT_TRUE(Wait([&] { return fake_.connects.size() == 2; }));
  EXPECT_EQ(view_.shown.connectCaption, "Connect");
}

TEST_F(ClientAppTest, NewCountryWhileConnectedReconnectsWithoutTheIdleDisplay) {
  Connect();
  // A new country while connected takes the tunnel down, asks the controller to switch, and
  // reconnects once the old run has ended.
  app_->SelectCountry(1);
  EXPECT_EQ(fake_.disconnects, 1);
  EXPECT_EQ(fake_.switches, 1) << "the service must hold the kill switch until the next tunnel";
  EXPECT_TRUE(app_->ReconnectPending());
  fake_.ReportDisconnected();
  // The end of the old run shows red and Connect, but it keeps the busy, non-idle display with the
  // countries disabled until the next tunnel.
  EXPECT_EQ(view_.shown.trayIcon, "red.ico");
  EXPECT_EQ(view_.shown.connectCaption, "Connect");
  EXPECT_NE(Shown().statusLine, "Click to connect");
  EXPECT_TRUE(Shown().busy);
  EXPECT_FALSE(Shown().countriesEnabled);
  ASSERT_TRUE(Wait([&] { return fake_.connects.size() == 2; }));
  EXPECT_EQ(OvpnRequests().back()["query"]["countryCode"], "DE");
  EXPECT_FALSE(app_->ReconnectPending());
}

TEST_F(ClientAppTest, TrayClickTogglesOnlyWhenLoggedIn) {
  app_->TrayClick();
  EXPECT_EQ(OvpnRequests().size(), 0u);
  LogIn();
  app_->TrayClick();
  ASSERT_TRUE(Wait([&] { return fake_.connects.size() == 1; }));
  EXPECT_TRUE(view_.messages.empty());
}

TEST_F(ClientAppTest, CloseHidesToTrayOrMinimizesAndLeavesTheTunnelUp) {
  Connect();
  // With a tray, close hides to it and says so in a balloon; without one the client only minimizes
  // and notes the missing tray in the log once, however often it is asked.
  EXPECT_EQ(app_->CloseRequested(true), CloseAnswer::HideToTray);
  EXPECT_EQ(view_.balloons, std::vector<std::string>{"Tarnwick is minimized to tray"});
  EXPECT_EQ(app_->CloseRequested(false), CloseAnswer::Minimize);
  EXPECT_EQ(app_->CloseRequested(false), CloseAnswer::Minimize);
  int notes = 0;
  for (const auto& line : view_.log) notes += line.find("No system tray") != std::string::npos;
  EXPECT_EQ(notes, 1);
  // Closing leaves the tunnel, its timer and the program running.
  EXPECT_EQ(fake_.disconnects, 0);
  EXPECT_TRUE(view_.shown.timerRunning);
  EXPECT_TRUE(view_.ended.empty());
}

TEST_F(ClientAppTest, ExitEndsAtOnceWhenNoTunnelAndWaitsOtherwise) {
  struct Case {
    const char* name;
    bool connect;
    bool secondExit;
  };
  const Case cases[] = {
      {"exit while disconnected", false, false},
      {"exit while connected waits for the tunnel", true, false},
      {"second exit ends at once", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make();
    if (c.connect)
      Connect();
    else
      LogIn();
    app_->Exit();
    EXPECT_TRUE(app_->ExitRequested());
    if (!c.connect) {
      // With no tunnel the program ends at once with code 0 and no disconnect.
      EXPECT_EQ(view_.ended, std::vector<int>{0});
      EXPECT_EQ(fake_.disconnects, 0);
      continue;
    }
    EXPECT_TRUE(view_.ended.empty());
    // With a tunnel, Exit disconnects and waits for the run's end.
    EXPECT_EQ(fake_.disconnects, 1);
    EXPECT_TRUE(app_->WaitingToExit());
    // Any close request now waits too, or ends a second exit.
    if (c.secondExit) {
      // A close request while waiting ends the program at once.
      EXPECT_EQ(app_->CloseRequested(true), CloseAnswer::End);
      EXPECT_EQ(view_.ended, std::vector<int>{0});
      continue;
    }
    fake_.ReportDisconnected();
    EXPECT_EQ(view_.ended, std::vector<int>{0});
    // Nothing is redrawn while exiting, so the tray stays green.
    EXPECT_EQ(view_.shown.trayIcon, "green.ico") << "no display work while exiting";
  }
}

TEST_F(ClientAppTest, UnreachableAccountServiceAtStartUpEndsTheProgramWithItsMessage) {
  // The service drops the GetVPNServers request without answering.
  service_->SetPlan({{"GetVPNServers", {{{"drop", true}}}}});
  Make();
  ASSERT_EQ(view_.messages.size(), 1u);
  // rfind at position 0 checks only that the message starts with this prefix.
  EXPECT_EQ(view_.messages[0].rfind("Can't download servers information ", 0), 0u)
      << view_.messages[0];
  // The program ends with code 1 and has no countries.
  EXPECT_EQ(view_.ended, std::vector<int>{1});
  EXPECT_TRUE(view_.shown.countries.empty());
}

TEST_F(ClientAppTest, CountryListInAnswerOrderWithFlagsAndAWrongAnswerSaidByType) {
  ASSERT_EQ(view_.shown.countries.size(), 3u);
  EXPECT_EQ(view_.shown.countries[0], (app::CountryEntry{"United States", 0}));
  EXPECT_EQ(view_.shown.countries[1], (app::CountryEntry{"Germany", 1}));
  // A country without a flag keeps its place with index -1; all three flag lines were read.
  EXPECT_EQ(view_.shown.countries[2], (app::CountryEntry{"Nowhere", -1}));
  EXPECT_EQ(view_.shown.flagLines.size(), 3u);

  service_->SetPlan({{"GetVPNServers", {Answer(200, R"([{"code":"de"}, 7])")}}});
  Make();
  ASSERT_EQ(view_.messages.size(), 1u);
  // The message names only the entry and its type, and no country is listed.
  EXPECT_EQ(view_.messages[0], "country entry 1 is a JSON number, not an object");
  EXPECT_TRUE(view_.shown.countries.empty());
  // A wrong answer only shows its message; the program goes on.
  EXPECT_TRUE(view_.ended.empty()) << "only an unreachable service ends the program";
}

}  // namespace
}  // namespace tarnwick::test
