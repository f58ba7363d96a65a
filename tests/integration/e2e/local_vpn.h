#pragma once

// Real OpenVPN on loopback for the end-to-end tests and benchmarks: servers from
// tools/vpn-server.sh, profiles from tools/make-profile.sh, and checks that traffic really
// crosses a tunnel. Needs root and /dev/net/tun.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace tarnwick::test {

// Paths handed in by CMake.
std::string PkiDir();
std::string ToolsDir();

// A user name and password a server lets in (besides the client certificate).
struct VpnAccount {
  std::string user;
  std::string password;
};

// One local OpenVPN server: 127.0.0.1:port(), tunnel net().0/24, server address net().1 on
// device dev(), inside the network namespace "tarnwick-<dev>". The destructor stops it.
class LocalVpnServer {
 public:
  // net is three octets ("10.77.61"); proto is "udp" or "tcp". With an account, the server
  // also checks the client's user name and password (vpn-server.sh --account).
  LocalVpnServer(const std::string& workDir, std::string net, std::string dev,
                 std::string proto = "udp", const VpnAccount* account = nullptr);
  ~LocalVpnServer();
  LocalVpnServer(const LocalVpnServer&) = delete;
  LocalVpnServer& operator=(const LocalVpnServer&) = delete;

  // Waits until the server has finished its start-up; false when it ended or timed out.
  bool waitReady(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // SIGTERM and wait; the exit status as from waitpid (-1 when it would not end).
  int stop();
  bool running() { return process_->running(); }

  int port() const { return port_; }
  const std::string& net() const { return net_; }
  const std::string& dev() const { return dev_; }
  const std::string& proto() const { return proto_; }
  std::string address() const { return net_ + ".1"; }
  std::string log() const { return ReadFile(logFile_); }
  // A line of the countries file of the demo account service for this server.
  std::string countryLine(const std::string& code, const std::string& name) const;

 private:
  std::string net_, dev_, proto_, logFile_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// The demo account service (tools/demo_account_service.py) on loopback, HTTP and HTTPS, with
// the demo account (demo / demo) and one country per given line (LocalVpnServer::countryLine).
class DemoAccountService {
 public:
  DemoAccountService(const std::string& workDir, const std::vector<std::string>& countries);
  ~DemoAccountService();
  DemoAccountService(const DemoAccountService&) = delete;
  DemoAccountService& operator=(const DemoAccountService&) = delete;

  // Waits until it answers; false when it ended or timed out.
  bool waitReady(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Base addresses, e.g. "https://127.0.0.1:43121"; empty before waitReady.
  const std::string& httpsUrl() const { return https_; }
  const std::string& httpUrl() const { return http_; }
  std::string log() const { return ReadFile(logFile_); }

 private:
  std::string readyFile_, logFile_, http_, https_;
  std::unique_ptr<ChildProcess> process_;
};

// A client profile for the server (tools/make-profile.sh); rogue: a certificate the server
// does not trust.
std::string MakeProfile(const LocalVpnServer& server, bool rogue = false);

// The device that holds an IPv4 address inside net ("10.77.61"), or "" when none does.
std::string DeviceWithAddressIn(const std::string& net);

// True when one ping to address through device is answered. Always bound to the device, so
// that the ping can never leave the machine by another route.
bool PingThrough(const std::string& device, const std::string& address);

// True when the network namespace exists.
bool NetnsExists(const std::string& name);

// A copy of the system's OpenVPN under another name in dir (the client and the service end
// every process named "openvpn"); returns its path.
std::string RenamedOpenVpn(const std::string& dir, const std::string& name);

// Runs argv to its end with output to a file; (exit status as from waitpid, output).
std::pair<int, std::string> RunToEnd(const std::vector<std::string>& argv,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace tarnwick::test
