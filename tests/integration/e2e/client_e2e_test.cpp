// The whole road of a connect with nothing faked: the client's windows (offscreen) with the
// real connection engine, the real tarnwicksvc, real OpenVPN, real OpenVPN servers on
// loopback and the demo account service. Needs root and /dev/net/tun.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QObject>
#include <QPlainTextEdit>
#include <QStringList>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "client/engine/controller.h"
#include "client/ui/log_window.h"
#include "client/ui/main_window.h"
#include "client/ui/qt_main_loop.h"
#include "platform/process_list.h"
#include "protocol/ovpn_protocol.h"
#include "tests/integration/e2e/client_driver.h"
#include "tests/integration/e2e/local_vpn.h"
#include "tests/support/http_server.h"
#include "tests/unit/ui/ui_test_support.h"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;
using engine::TConnectStatus;

// Generous bounds for waits on real processes; never a measure of speed.
constexpr auto kTunnelWait = 60s;

int ParentOf(int pid) {
  // /proc/<pid>/stat: "pid (comm) state ppid ..."; comm may hold blanks, so start after ')'.
  std::string stat;
  try {
    stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  } catch (...) {
    return -1;
  }
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  char state = 0;
  int ppid = -1;
  std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid);
  return ppid;
}

bool Alive(int pid) {
  return ::kill(pid, 0) == 0;
}

// The OpenVPN processes that the given service started (other test programs may run their
// own at the same time).
std::vector<int> OpenVpnOf(pid_t service) {
  std::vector<int> pids;
  for (const auto& p : platform::ListProcesses())
    if (p.exeName == protocol::kOpenVpnExe && ParentOf(p.pid) == service) pids.push_back(p.pid);
  return pids;
}

class ClientE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    App();
    dir_ = std::make_unique<TempDir>();
    de_ = std::make_unique<LocalVpnServer>(dir_->path(), "10.77.81", "tnsrve2e1", "udp");
    nl_ = std::make_unique<LocalVpnServer>(dir_->path(), "10.77.82", "tnsrve2e2", "tcp");
    accounts_ = std::make_unique<DemoAccountService>(
        dir_->path(), std::vector<std::string>{de_->countryLine("de", "Germany"),
                                               nl_->countryLine("nl", "Netherlands")});
    ASSERT_TRUE(de_->waitReady()) << de_->log();
    ASSERT_TRUE(nl_->waitReady()) << nl_->log();
    ASSERT_TRUE(accounts_->waitReady()) << accounts_->log();
  }
  static void TearDownTestSuite() {
    accounts_.reset();
    nl_.reset();
    de_.reset();
    dir_.reset();
  }

  void SetUp() override {
    ASSERT_EQ(0u, ::geteuid()) << "end-to-end tests need root";
    service_ = std::make_unique<Service>(work_.path(), TARNWICK_SVC_PATH);
    ASSERT_TRUE(service_->waitReady()) << service_->log();
    ::setenv(protocol::kPipeDirVariable, service_->pipeDir().c_str(), 1);
    ::setenv("TARNWICK_ACCOUNT_URL", (accounts_->httpsUrl() + "/api").c_str(), 1);
    ::setenv("TARNWICK_CA_BUNDLE", (PkiDir() + "/ca.crt").c_str(), 1);
  }
  void TearDown() override {
    client_.reset();
    service_.reset();
  }

  bool NoOpenVpnOfService() {
    const pid_t svc = service_->process().pid();
    return WaitFor([&] { return OpenVpnOf(svc).empty(); }, kDownWait);
  }

  Client& StartClient() {
    client_ = std::make_unique<Client>();
    return *client_;
  }

  // Logs in as demo and connects to the selected country; the tunnel is up on return.
  void LogInAndConnect(Client& c) {
    c.window.App().LogIn("demo", "demo");
    ASSERT_TRUE(
        c.waitFor([&] { return c.window.App().LoggedIn() || !c.messages.isEmpty(); }, kTunnelWait));
    ASSERT_TRUE(c.window.App().LoggedIn()) << c.messages.join("|").toStdString();
    c.window.App().ToggleConnection();
    ASSERT_TRUE(c.waitStatus(TConnectStatus::Connected, kTunnelWait)) << c.logText();
  }

  static std::unique_ptr<TempDir> dir_;
  static std::unique_ptr<LocalVpnServer> de_, nl_;
  static std::unique_ptr<DemoAccountService> accounts_;
  TempDir work_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<Client> client_;
};

std::unique_ptr<TempDir> ClientE2eTest::dir_;
std::unique_ptr<LocalVpnServer> ClientE2eTest::de_, ClientE2eTest::nl_;
std::unique_ptr<DemoAccountService> ClientE2eTest::accounts_;

TEST_F(ClientE2eTest, ConnectPingChangeCountryAndLogOutWhileConnected) {
  Client& c = StartClient();
  ASSERT_EQ(2, c.window.countryList->count());
  ASSERT_EQ(0, c.window.countryList->currentIndex());
  ASSERT_NO_FATAL_FAILURE(LogInAndConnect(c));

  const std::string deDevice = DeviceWithAddressIn(de_->net());
  ASSERT_NE("", deDevice) << c.logText();
  EXPECT_TRUE(PingThrough(deDevice, de_->address()));

  // Another country while connected: the tunnel goes down and comes up in the new subnet.
  c.window.countryList->setCurrentIndex(1);
  emit c.window.countryList->activated(1);  // as a pick by the user
  ASSERT_TRUE(c.waitFor(
      [&] {
        return c.status() == TConnectStatus::Connected && !DeviceWithAddressIn(nl_->net()).empty();
      },
      kTunnelWait))
      << c.logText();
  EXPECT_EQ("", DeviceWithAddressIn(de_->net()));
  EXPECT_TRUE(PingThrough(DeviceWithAddressIn(nl_->net()), nl_->address()));

  // Logging out takes the tunnel down and shows the login layout.
  c.window.App().LogOut();
  ASSERT_TRUE(c.waitStatus(TConnectStatus::Disconnected, kDownWait)) << c.logText();
  EXPECT_FALSE(c.window.App().LoggedIn());
  EXPECT_TRUE(WaitFor([&] { return DeviceWithAddressIn(nl_->net()).empty(); }, kDownWait));
  EXPECT_TRUE(NoOpenVpnOfService());
  EXPECT_TRUE(c.messages.isEmpty()) << c.messages.join("|").toStdString();
}

TEST_F(ClientE2eTest, ExitWhileConnectedEndsOnlyAfterTheTunnelIsDown) {
  Client& c = StartClient();
  ASSERT_NO_FATAL_FAILURE(LogInAndConnect(c));
  ASSERT_NE("", DeviceWithAddressIn(de_->net()));

  c.window.exitAction->trigger();
  // The exit waits for the disconnect: not ended while the tunnel is still reported up.
  bool endedWhileUp = false;
  ASSERT_TRUE(c.waitFor(
      [&] {
        if (c.ended && c.status() == TConnectStatus::Connected) endedWhileUp = true;
        return c.ended;
      },
      kDownWait))
      << c.logText();
  EXPECT_FALSE(endedWhileUp);
  EXPECT_EQ(TConnectStatus::Disconnected, c.status());
  EXPECT_TRUE(WaitFor([&] { return DeviceWithAddressIn(de_->net()).empty(); }, kDownWait));
  EXPECT_TRUE(NoOpenVpnOfService());
}

TEST_F(ClientE2eTest, KilledServiceOrOpenVpnShowsDisconnectedAndConnectWorksAgain) {
  struct Case {
    const char* name;
    bool killService;
  };
  const Case cases[] = {{"service", true}, {"openvpn", false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Client& c = StartClient();
    ASSERT_NO_FATAL_FAILURE(LogInAndConnect(c));
    const auto openvpn = OpenVpnOf(service_->process().pid());
    ASSERT_EQ(1u, openvpn.size());

    if (k.killService) {
      ASSERT_TRUE(service_->process().signal(SIGKILL));
    } else {
      ASSERT_EQ(0, ::kill(openvpn.front(), SIGKILL));
    }
    ASSERT_TRUE(c.waitStatus(TConnectStatus::Disconnected, kDownWait)) << c.logText();
    EXPECT_TRUE(
        c.waitFor([&] { return c.window.PictureFile().endsWith("disconnected.png"); }, kDownWait))
        << c.window.PictureFile().toStdString();

    // Nothing hangs: with the service started again, the same client connects again.
    if (k.killService) {
      service_->process().wait(10s);
      service_.reset();
      service_ = std::make_unique<Service>(work_.path(), TARNWICK_SVC_PATH);
      ASSERT_TRUE(service_->waitReady()) << service_->log();
      // The OpenVPN that outlived the killed service held the management port; the new
      // service ends it before it serves.
      EXPECT_TRUE(WaitFor([&] { return !Alive(openvpn.front()); }, kDownWait));
    }
    c.window.App().ToggleConnection();
    ASSERT_TRUE(c.waitStatus(TConnectStatus::Connected, kTunnelWait)) << c.logText();
    EXPECT_TRUE(PingThrough(DeviceWithAddressIn(de_->net()), de_->address()));
    EXPECT_TRUE(WaitFor([&] { return !Alive(openvpn.front()); }, kDownWait));
    client_.reset();
    EXPECT_TRUE(NoOpenVpnOfService());
  }
}

// A JSON string of text, for the canned answers of the profile server.
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char ch : text) {
    if (ch == '"' || ch == '\\') out += '\\';
    if (ch == '\n') {
      out += "\\n";
      continue;
    }
    out += ch;
  }
  return out + "\"";
}

// The profile with its remote line pointing at another port.
std::string WithPort(std::string profile, int oldPort, int newPort) {
  const std::string from = "remote 127.0.0.1 " + std::to_string(oldPort);
  const auto at = profile.find(from);
  if (at == std::string::npos) throw std::runtime_error("no remote line in the profile");
  profile.replace(at, from.size(), "remote 127.0.0.1 " + std::to_string(newPort));
  return profile;
}

// Each failure ends Disconnected with its message in the status line under the picture, in
// the error colour, and each relayed line once in the log window. The account service only
// hands out good profiles, so the bad ones come from a plain HTTP server on loopback and are
// given to the real controller as the account service's answer would be.
TEST_F(ClientE2eTest, EachFailedConnectSaysWhyInTheWindow) {
  const std::string good = MakeProfile(*de_);
  TempDir routesDir;
  const std::string routes = routesDir.file("routes.json");
  WriteFile(routes,
            "{\"/refused.ovpn\": {\"body\": " + JsonString(good + "management 127.0.0.1 11999\n") +
                "}, \"/closed.ovpn\": {\"body\": " +
                JsonString(WithPort(good, de_->port(), FreeTcpPort())) +
                "}, \"/rogue.ovpn\": {\"body\": " + JsonString(MakeProfile(*de_, true)) + "}}");
  HttpTestServerOptions options;
  options.routes = routes;
  HttpTestServer profiles(options);
  const int refusedLine = static_cast<int>(std::count(good.begin(), good.end(), '\n')) + 1;

  struct Case {
    const char* name;
    const char* path;  // served profile; null: the account service's, with the service stopped
    std::string says;
  };
  const Case cases[] = {
      {"service stopped", nullptr,
       "The Tarnwick service is not running. Start it with \"sudo systemctl start svTarnwick\""},
      {"profile refused by the service", "/refused.ovpn",
       "The Tarnwick service refused the VPN profile: line " + std::to_string(refusedLine) +
           ": \"management\" is not allowed: the service manages OpenVPN itself."},
      {"server port closed", "/closed.ovpn",
       "The VPN server could not be reached: it refused the connection."},
      {"certificate refused by the server", "/rogue.ovpn",
       "The VPN server and this computer could not agree on a secure connection"},
  };
  Client& c = StartClient();
  c.window.App().LogIn("demo", "demo");
  ASSERT_TRUE(c.waitFor([&] { return c.window.App().LoggedIn(); }, kTunnelWait));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.path) {
      c.controller->Connect(profiles.url(k.path), "demo", "demo");
    } else {
      service_.reset();
      c.window.App().ToggleConnection();
    }
    ASSERT_TRUE(c.waitFor(
        [&] {
          return c.window.App().Shown().statusLineIsError &&
                 c.status() == TConnectStatus::Disconnected;
        },
        kTunnelWait + 30s))
        << c.logText();
    const std::string shown = c.window.statusLine->text().toStdString();
    EXPECT_EQ(shown.rfind(k.says, 0), 0u) << shown << "\n" << c.logText();
    EXPECT_TRUE(c.window.statusLine->isVisibleTo(&c.window));
    EXPECT_TRUE(c.window.statusLine->styleSheet().contains("#b00020")) << "reads as an error";
    const std::string log = c.logText();
    EXPECT_NE(log.find("Connect failed: " + shown), std::string::npos);
    EXPECT_EQ(log.find("\n\n"), std::string::npos) << "each line once, no empty lines";
    EXPECT_TRUE(c.window.PictureFile().endsWith("disconnected.png"));
    if (!k.path) {
      service_ = std::make_unique<Service>(work_.path(), TARNWICK_SVC_PATH);
      ASSERT_TRUE(service_->waitReady()) << service_->log();
    }
  }
  client_.reset();
  EXPECT_TRUE(NoOpenVpnOfService());
}

TEST_F(ClientE2eTest, AccountServiceDownAtStartUpEndsTheProgramWithItsMessage) {
  const int closedPort = FreeTcpPort();
  ::setenv("TARNWICK_ACCOUNT_URL", ("http://127.0.0.1:" + std::to_string(closedPort)).c_str(), 1);
  Client& c = StartClient();
  EXPECT_TRUE(c.ended);
  ASSERT_EQ(1, c.messages.size()) << c.messages.join("|").toStdString();
  EXPECT_TRUE(c.messages.front().startsWith("Can't download servers information "))
      << c.messages.front().toStdString();
  EXPECT_EQ(0, c.window.countryList->count());
}

}  // namespace
}  // namespace tarnwick::test
