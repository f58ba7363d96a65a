#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/engine/openvpn_runner.h"
#include "platform/event_loop.h"

namespace tarnwick::engine {
namespace {

using S = TOpenVPNState;

// Lines as the service relays them: the LF of the line before at the front, CR at the end.
std::string Relayed(const std::string& text) {
  return "\n" + text + "\r";
}

// Lines captured from OpenVPN 2.6 on Linux (time stamps kept as printed).
const std::string kTcpRefused =
    "2026-12-16 06:36:08 TCP: connect to [AF_INET]127.0.0.1:52801 failed: Connection refused";
const std::string kUdpRefused =
    "2026-12-16 06:36:14 read UDPv4 [ECONNREFUSED]: Connection refused (fd=3,code=111)";
const std::string kTcpTimedOut =
    "2026-12-16 06:36:31 TCP: connect to [AF_INET]127.0.0.1:40651 failed: Connection timed out";
const std::string kRouteFailed = "2026-12-16 06:38:02 ERROR: Linux route add command failed";
const std::string kFatal = "2026-12-16 06:40:00 Exiting due to fatal error";
const std::string kHold =
    "2026-12-16 06:40:00 MANAGEMENT: >HOLD:Waiting for hold release:0\r\n"
    "2026-12-16 06:40:00 Need hold release from management interface, waiting...";

struct Outcome {
  std::vector<S> events;
  std::string ip;
  int managementReady = 0;
  int authNeeded = 0;
  S state = S::opsStopped;
};

// A runner without a run: the interpreter works on any state, and Stop from a stopped run is
// nothing, so a case may first bring the run up: a prep entry "up <address>" is the management
// connection's CONNECTED,SUCCESS notification, any other is a relayed line.
Outcome Judge(const std::vector<std::string>& prep, const std::string& line) {
  platform::EventLoop loop;
  OpenVpnRunner runner(loop, nullptr);
  Outcome out;
  runner.SetOnStateChange([&](S s) { out.events.push_back(s); });
  runner.SetOnManagementReady([&](OpenVpnRunner&) { ++out.managementReady; });
  runner.SetOnAuthNeeded([&](OpenVpnRunner&) { ++out.authNeeded; });
  for (const auto& p : prep) {
    if (p.starts_with("up ")) {
      runner.TunnelUp(p.substr(3));
    } else {
      runner.ParseLine(p);
    }
  }
  out = Outcome{};
  runner.ParseLine(line);
  out.ip = runner.AssignedIP();
  out.state = runner.State();
  return out;
}

TEST(ParseLine, RowsDecideInOrder) {
  const std::string up = ">STATE:1765867000,CONNECTED,SUCCESS,10.77.1.2,127.0.0.1,1194,,,";
  struct Case {
    const char* name;
    std::vector<std::string> prep;
    std::string line;
    std::vector<S> events;
    std::string ip;
    int managementReady;
    int authNeeded;
  };
  const Case cases[] = {
      // The output never brings the tunnel up, whatever it says: anyone who can get text into
      // it (a management command echoed, a pushed message) would otherwise make the window
      // show Connected.
      {"notification text relayed", {}, Relayed(up), {}, "", 0, 0},
      {"echoed management command",
       {},
       Relayed("MANAGEMENT: CMD 'CONNECTED,SUCCESS,x'"),
       {},
       "",
       0,
       0},
      {"bare words", {}, "CONNECTED,SUCCESS,10.0.0.9", {}, "", 0, 0},
      {"relayed notification while up keeps the address",
       {"up 10.0.0.1"},
       Relayed(up),
       {},
       "10.0.0.1",
       0,
       0},
      {"TLS error restart",
       {},
       Relayed(">STATE:1,RECONNECTING,tls-error,,,,,"),
       {S::opsError, S::opsStopping},
       "",
       0,
       0},
      {"restart without tls-error",
       {},
       Relayed(">STATE:1,RECONNECTING,ping-restart,,,,,"),
       {},
       "",
       0,
       0},
      {"Windows refused",
       {},
       Relayed("TCP: connect to 1.2.3.4:1194 failed: WSAECONNREFUSED"),
       {S::opsError, S::opsStopping},
       "",
       0,
       0},
      {"Windows time-out", {}, Relayed("WSATIMEOUT"), {S::opsError, S::opsStopping}, "", 0, 0},
      // Released again after its own restart, OpenVPN repeats the failure while the run ends.
      {"the same failure again while the run ends",
       {Relayed(kTcpRefused)},
       Relayed(kTcpRefused),
       {},
       "",
       0,
       0},
      {"Windows route",
       {},
       Relayed("ERROR: Windows route add command failed [adaptive]: returned error code 1"),
       {S::opsError, S::opsStopping},
       "",
       0,
       0},
      {"fatal error", {}, Relayed(kFatal), {S::opsError, S::opsStopping}, "", 0, 0},
      {"Linux TCP refused", {}, Relayed(kTcpRefused), {S::opsError, S::opsStopping}, "", 0, 0},
      {"Linux UDP refused", {}, Relayed(kUdpRefused), {S::opsError, S::opsStopping}, "", 0, 0},
      {"Linux TCP timed out", {}, Relayed(kTcpTimedOut), {S::opsError, S::opsStopping}, "", 0, 0},
      {"Linux route", {}, Relayed(kRouteFailed), {S::opsError, S::opsStopping}, "", 0, 0},
      // OpenVPN would try the same name again for ever.
      {"name not resolved",
       {},
       Relayed("2026-12-16 13:34:16 RESOLVE: Cannot resolve host address: "
               "nosuch-host.invalid:1194 (Name or service not known)"),
       {S::opsError, S::opsStopping},
       "",
       0,
       0},
      {"error line while up clears the address",
       {"up 10.0.0.5"},
       Relayed(kFatal),
       {S::opsError, S::opsStopping},
       "",
       0,
       0},
      {"auth failed",
       {},
       Relayed("AUTH: Received control message: AUTH_FAILED"),
       {S::opsAuthError, S::opsStopping},
       "",
       0,
       0},
      {"AUTH: alone", {}, Relayed("AUTH: Received control message: PUSH_REPLY"), {}, "", 0, 0},
      {"auth failed in lower case", {}, Relayed("AUTH: auth_failed"), {}, "", 0, 0},
      {"inactivity while up",
       {"up 10.0.0.5"},
       Relayed("[server] Inactivity timeout (--ping-restart), restarting"),
       {S::opsStopping},
       "",
       0,
       0},
      {"inactivity while stopped",
       {},
       Relayed("[server] Inactivity timeout (--ping-restart)"),
       {},
       "",
       0,
       0},
      {"management client gone",
       {"up 10.0.0.5"},
       Relayed("MANAGEMENT: Client disconnected"),
       {S::opsManageDisconnected},
       "10.0.0.5",
       0,
       0},
      {"credentials asked", {}, Relayed("Need 'Auth' username/password"), {}, "", 0, 1},
      {"ASSIGN_IP beats hold release",
       {},
       Relayed("ASSIGN_IP Need hold release from management interface"),
       {},
       "",
       0,
       0},
      {"hold release, CR LF at both ends", {}, "\r\n" + kHold + "\r\n", {}, "", 1, 0},
      {"hold release while up", {"up 10.0.0.5"}, Relayed(kHold), {}, "10.0.0.5", 1, 0},
      {"end record", {}, "#END#", {}, "", 0, 0},
      {"plain log line", {}, Relayed("Initialization Sequence Completed"), {}, "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = Judge(c.prep, c.line);
    EXPECT_EQ(got.events, c.events);
    EXPECT_EQ(got.ip, c.ip);
    EXPECT_EQ(got.managementReady, c.managementReady);
    EXPECT_EQ(got.authNeeded, c.authNeeded);
  }
}

}  // namespace
}  // namespace tarnwick::engine
