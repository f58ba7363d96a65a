// The client's runner and facade under Wine against tarnwicksvc.exe, installed and started
// through Wine's service manager from a directory of its own, with the stand-in openvpn.exe
// beside it. The stand-in stands for OpenVPN for Windows, which needs a tunnel driver Wine does
// not have: it prints OpenVPN's lines and serves its management interface on the port and
// password the service gives it. What is real here: the service, its named pipe, the records,
// the management endpoint and its password, and the states the client reads from it.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/app/client_app.h"
#include "client/app/failure_messages.h"
#include "client/engine/controller.h"
#include "client/engine/openvpn_facade.h"
#include "client/engine/openvpn_runner.h"
#include "client/engine/ovpn_profile.h"
#include "platform/event_loop.h"
#include "platform/process_list.h"
#include "service/service_host.h"
#include "tests/integration/service_host_win32/win32_test_support.h"
#include "tests/support/recording_log.h"

namespace tarnwick::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using P = TOVPNProgressStatus;

constexpr const char* kName = service::ServiceHost::kServiceName;
constexpr const char* kSource = "tarnwicksvc";

// The log window's lines, as the facade writes them.
using Log = test::RecordingLog;

int OpenVpnProcesses() {
  const auto list = platform::ListProcesses();
  return static_cast<int>(std::count_if(list.begin(), list.end(), [](const auto& p) {
    std::string name = p.exeName;
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    return name == "openvpn.exe" || name == "openvpn";
  }));
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class EngineOverWindowsService : public testing::Test {
 protected:
  void SetUp() override {
    test::StopAndRemove(kName, kSource);
    ASSERT_EQ(OpenVpnProcesses(), 0);
    dir_ = test::FreshDirectory("Tarnwick VPN");
    work_ = test::FreshDirectory("engine work");
    fs::copy_file(test::BesideTest("tarnwicksvc.exe"), dir_ / "tarnwicksvc.exe");
    fs::copy_file(test::BesideTest("..\\standin\\openvpn.exe"), dir_ / "openvpn.exe");
    const auto installed =
        test::RunProgram((dir_ / "tarnwicksvc.exe").string(), {"/INSTALL", "/SILENT"});
    ASSERT_EQ(installed.exitCode, 0) << installed.output;
    const auto started = test::RunProgram(test::NetExe(), {"start", kName});
    ASSERT_EQ(started.exitCode, 0) << started.output;
    platform::InstalledService info;
    ASSERT_TRUE(test::WaitForState(kName, platform::ServiceState::Running, info, 30s));

    facade_ = std::make_unique<OpenVpnFacade>(loop_, &log_);
    facade_->SetOpenVPNBin(dir_.string());
    facade_->SetOnProgressStatus([this](P p) { reports_.push_back(p); });
  }
  void TearDown() override {
    facade_.reset();
    test::StopAndRemove(kName, kSource);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    fs::remove_all(work_, ignored);
  }

  // A profile in the test's folder; the stand-in does what its "# standin:" line says.
  std::unique_ptr<OvpnProfile> Profile(const std::string& mode, const std::string& more = "") {
    const fs::path path = work_ / (std::to_string(++profiles_) + ".ovpn");
    std::ofstream(path, std::ios::binary) << "# standin: " << mode << "\n"
                                          << "client\ndev tun\nproto udp\n"
                                          << "remote 127.0.0.1 1194\nnobind\n"
                                          << more;
    return std::make_unique<OvpnProfile>(path.string());
  }
  bool Serve(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!loop_.processUntil(done, 20ms)) {
      if (std::chrono::steady_clock::now() > end) return false;
    }
    return true;
  }
  bool Reported(P p) const {
    return std::find(reports_.begin(), reports_.end(), p) != reports_.end();
  }
  std::string Diagnostics() const { return "engine log:\n" + log_.text(); }

  fs::path dir_;
  fs::path work_;
  platform::EventLoop loop_;
  Log log_;
  std::unique_ptr<OpenVpnFacade> facade_;
  std::vector<P> reports_;
  int profiles_ = 0;
};

// Up only when the management connection, opened with the endpoint's password, reports the
// state CONNECTED; down again on a disconnect, with the stand-in gone.
TEST_F(EngineOverWindowsService, ConnectsFromTheManagementStateAndDisconnects) {
  struct Case {
    const char* name;
    const char* more;  // profile lines
    bool asked;        // OpenVPN asks for the account's login, which comes before the state
  };
  const Case cases[] = {
      {"certificate only", "", false},
      {"user name and password", "auth-user-pass\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reports_.clear();
    log_.lines.clear();
    auto conf = Profile("connect", c.more);
    facade_->Connect(conf.get(), "anna", "Xq7-secret-9Zk");
    ASSERT_TRUE(
        Serve([&] { return Reported(P::opvpConnected) || Reported(P::opvpDisconnected); }, 60s))
        << Diagnostics();
    EXPECT_EQ(reports_, (std::vector<P>{P::opvpConnecting, P::opvpConnected})) << Diagnostics();
    EXPECT_TRUE(facade_->Connected());
    EXPECT_EQ(facade_->OpenVPN().AssignedIP(), "10.8.0.2");
    const protocol::ManagementEndpoint endpoint = facade_->OpenVPN().ManagementEndpoint();
    EXPECT_TRUE(endpoint.socketPath.empty());
    EXPECT_GT(endpoint.port, 0);
    ASSERT_FALSE(endpoint.password.empty());
    EXPECT_EQ(OpenVpnProcesses(), 1);
    EXPECT_EQ(log_.text().find("management: username \"Auth\" \"anna\"") != std::string::npos,
              c.asked)
        << Diagnostics();

    facade_->Disconnect();
    ASSERT_TRUE(Serve([&] { return Reported(P::opvpDisconnected); }, 60s)) << Diagnostics();
    EXPECT_EQ(reports_, (std::vector<P>{P::opvpConnecting, P::opvpConnected, P::opvpDisconnected}));
    EXPECT_EQ(facade_->DisconnectedReason(), TDisconnectedReason::drsNormal);
    EXPECT_EQ(facade_->OpenVPN().State(), TOpenVPNState::opsStopped);
    EXPECT_TRUE(WaitFor([] { return OpenVpnProcesses() == 0; }, 20s));
    // Neither the endpoint's password nor the account's reaches the log.
    EXPECT_EQ(log_.text().find(endpoint.password), std::string::npos);
    EXPECT_EQ(log_.text().find("Xq7-secret-9Zk"), std::string::npos);
  }
}

// Runs that cannot come up end disconnected, and the log says why as the client explains it: a
// run OpenVPN fails early ends in an error first.
TEST_F(EngineOverWindowsService, RefusedAndFailedRunsEndDisconnectedSayingWhy) {
  struct Case {
    const char* name;
    std::unique_ptr<OvpnProfile> conf;
    std::vector<P> reports;
    app::Failure failure;
    const char* says;  // in the message the window shows
  };
  const std::vector<P> ended{P::opvpConnecting, P::opvpDisconnected};
  const std::vector<P> failed{P::opvpConnecting, P::opvpError, P::opvpDisconnected};
  Case cases[] = {
      {"profile refused by the service", Profile("connect", "management 127.0.0.1 11999\n"), ended,
       app::Failure::ProfileRefused, "\"management\" is not allowed"},
      {"login refused by the server", Profile("fail-auth", "auth-user-pass\n"), ended,
       app::Failure::LoginRefused, "refused your user name or password"},
      {"no tunnel adapter", Profile("no-adapter"), failed, app::Failure::TunnelDevice,
       "a free TAP-Windows, Wintun or ovpn-dco adapter"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    reports_.clear();
    log_.lines.clear();
    facade_->Connect(c.conf.get(), "anna", "Xq7-secret-9Zk");
    ASSERT_TRUE(Serve([&] { return Reported(P::opvpDisconnected); }, 60s)) << Diagnostics();
    EXPECT_EQ(reports_, c.reports) << Diagnostics();
    EXPECT_EQ(facade_->OpenVPN().State(), TOpenVPNState::opsStopped);
    const app::FailureText explained = app::ExplainFailure(log_.lines);
    EXPECT_EQ(explained.failure, c.failure) << Diagnostics();
    EXPECT_NE(explained.message.find(c.says), std::string::npos) << explained.message;
    EXPECT_TRUE(WaitFor([] { return OpenVpnProcesses() == 0; }, 20s));
  }
}

// Without the service the run ends at once, saying the service is not running.
TEST_F(EngineOverWindowsService, NoServiceEndsTheRunSayingSo) {
  const auto stopped = test::RunProgram(test::NetExe(), {"stop", kName});
  ASSERT_EQ(stopped.exitCode, 0) << stopped.output;
  platform::InstalledService info;
  ASSERT_TRUE(test::WaitForState(kName, platform::ServiceState::Stopped, info, 60s));
  auto conf = Profile("connect");
  facade_->Connect(conf.get(), "anna", "Xq7-secret-9Zk");
  ASSERT_TRUE(Serve([&] { return Reported(P::opvpDisconnected); }, 60s)) << Diagnostics();
  EXPECT_EQ(reports_, (std::vector<P>{P::opvpConnecting, P::opvpDisconnected}));
  const app::FailureText explained = app::ExplainFailure(log_.lines);
  EXPECT_EQ(explained.failure, app::Failure::ServiceNotRunning) << Diagnostics();
  EXPECT_NE(explained.message.find("\"net start svTarnwick\""), std::string::npos)
      << explained.message;
}

// The client's logic reads the protection settings from this service, which does not offer
// them yet: both items are greyed, saying so, and a change is answered with them unavailable.
TEST_F(EngineOverWindowsService, TheSettingsItemsAreGreyedAsTheServiceDoesNotOfferThem) {
  struct View : app::ClientView {
    void Show(const app::Display& display) override { shown = display; }
    void ShowMessage(const std::string& text) override { messages.push_back(text); }
    void ShowBalloon(const std::string&) override {}
    void ClearLoginBoxes() override {}
    void AddLog(const std::string& line) override { log.push_back(line); }
    void EndProgram(int) override {}
    app::Display shown;
    std::vector<std::string> messages, log;
  } view;
  app::ClientOptions options;
  options.accountUrl = "http://127.0.0.1:9/api";  // never asked here
  app::ClientApp client(loop_, view, options);

  const std::string notOffered =
      "The Tarnwick service on this system does not offer this setting yet";
  const auto expectGreyed = [&] {
    for (const app::SettingItem* item : {&view.shown.lockdown, &view.shown.localNetwork}) {
      EXPECT_FALSE(item->enabled) << item->caption;
      EXPECT_FALSE(item->checked) << item->caption;
      EXPECT_EQ(item->hint, notOffered) << item->caption;
    }
    EXPECT_EQ(view.shown.settingsNote,
              "The Tarnwick service on this system does not offer these settings yet");
  };
  client.ReadServiceSettings();
  ASSERT_TRUE(Serve([&] { return client.Idle(); }, 60s));
  expectGreyed();
  EXPECT_TRUE(view.log.empty()) << view.log.front();

  client.ChangeServiceSetting(protocol::SettingName::Lockdown, true);
  ASSERT_TRUE(Serve([&] { return client.Idle(); }, 60s));
  expectGreyed();
  EXPECT_EQ(view.log, std::vector<std::string>{"The service answers the settings change: "
                                               "tarnwicksvc: settings lockdown=unavailable "
                                               "allow-local-network=unavailable"});
  EXPECT_EQ(view.messages,
            std::vector<std::string>{"The service did not change \"Block all traffic when the VPN "
                                     "is not connected\": tarnwicksvc: settings "
                                     "lockdown=unavailable allow-local-network=unavailable"});
}

// `net stop` mid-run: the service ends its OpenVPN first, and the client's run ends stopped.
TEST_F(EngineOverWindowsService, ServiceStoppedMidRunEndsTheRunStopped) {
  auto conf = Profile("connect");
  facade_->Connect(conf.get(), "anna", "Xq7-secret-9Zk");
  ASSERT_TRUE(
      Serve([&] { return Reported(P::opvpConnected) || Reported(P::opvpDisconnected); }, 60s))
      << Diagnostics();
  ASSERT_TRUE(facade_->Connected()) << Diagnostics();

  const auto stopped = test::RunProgram(test::NetExe(), {"stop", kName});
  EXPECT_EQ(stopped.exitCode, 0) << stopped.output;
  ASSERT_TRUE(Serve([&] { return Reported(P::opvpDisconnected); }, 60s)) << Diagnostics();
  EXPECT_EQ(reports_, (std::vector<P>{P::opvpConnecting, P::opvpConnected, P::opvpDisconnected}))
      << Diagnostics();
  EXPECT_EQ(facade_->OpenVPN().State(), TOpenVPNState::opsStopped);
  EXPECT_FALSE(facade_->OpenVPN().Thread());
  EXPECT_TRUE(WaitFor([] { return OpenVpnProcesses() == 0; }, 20s));
}

// The whole attempt as the client makes it: the controller downloads the profile over HTTP,
// saves it in the user's private temporary folder under a plain Windows path the service
// accepts, and removes it once the tunnel is up.
TEST_F(EngineOverWindowsService, TheControllerFetchesSavesAndConnectsThroughTheService) {
  const char* port = std::getenv("TARNWICK_TEST_PORT_PROFILES");
  ASSERT_NE(port, nullptr) << "runs beside with_profile_server.sh";
  facade_.reset();  // the controller has its own
  std::vector<ConnectionReport> reports;
  ConnectionController controller(loop_, dir_.string(), &log_);
  controller.SetOnStatus([&](const ConnectionReport& r) { reports.push_back(r); });
  const auto ended = [&](TConnectState state) {
    return std::any_of(reports.begin(), reports.end(),
                       [&](const ConnectionReport& r) { return r.progress == state; });
  };
  controller.Connect(std::string("http://127.0.0.1:") + port + "/connect.ovpn", "anna",
                     "Xq7-secret-9Zk");
  ASSERT_TRUE(Serve(
      [&] { return ended(TConnectState::csConnected) || ended(TConnectState::csDisconnected); },
      60s))
      << Diagnostics();
  ASSERT_TRUE(controller.Connected()) << Diagnostics();

  const std::string saved = controller.CurrentFilePath();
  const fs::path privateDir = fs::temp_directory_path() / "tarnwick";
  EXPECT_EQ(fs::path(saved).parent_path(), privateDir.lexically_normal()) << saved;
  EXPECT_EQ(saved.find('/'), std::string::npos) << saved;
  EXPECT_FALSE(fs::exists(saved)) << "the profile's keys stay on disk while the tunnel is up";

  controller.Disconnect();
  ASSERT_TRUE(Serve([&] { return ended(TConnectState::csDisconnected); }, 60s)) << Diagnostics();
  EXPECT_FALSE(controller.Connected());
  EXPECT_TRUE(WaitFor([] { return OpenVpnProcesses() == 0; }, 20s));
}

}  // namespace
}  // namespace tarnwick::engine
