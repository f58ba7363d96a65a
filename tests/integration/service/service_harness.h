#pragma once

// Runs a copy of tarnwicksvc in a fresh directory with an `openvpn` of the test's choice beside
// it, and talks to it over its real socket.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "tests/support/test_support.h"

namespace tarnwick::test {

using namespace std::chrono_literals;

class ServiceHarness {
 public:
  // With openvpnScript, `openvpn` is that script; with an empty one, a link to the system's.
  explicit ServiceHarness(const std::string& openvpnScript);
  ~ServiceHarness();
  ServiceHarness(const ServiceHarness&) = delete;
  ServiceHarness& operator=(const ServiceHarness&) = delete;

  // Starts the service (with extra environment) and waits until its socket answers.
  void start(const std::map<std::string, std::string>& extraEnv = {});
  ChildProcess& process() { return *service_; }

  const std::string& root() const { return dir_.path(); }
  std::string appDir() const { return dir_.file("app"); }
  std::string pipeDir() const { return dir_.file("pipe"); }
  std::string pipePath() const;
  std::string profileDir() const { return pipeDir() + "/profiles"; }
  std::string file(const std::string& name) const { return dir_.file(name); }
  // What the service wrote to its standard error (its log entries).
  std::string log() const { return ReadFile(dir_.file("service.log")); }
  bool waitForLog(const std::string& text, std::chrono::milliseconds timeout = 10s) const;

  std::string commandLine(const std::string& profile) const;
  // A connect request exactly as the client sends it.
  std::string connectRequest(const std::string& profile) const;

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> service_;
};

// One client connection to the service's socket.
class PipeClient {
 public:
  explicit PipeClient(const std::string& path);
  // Connects from a child process running as uid/gid with the given supplementary groups, so
  // the service sees that peer. The child lives on as long as this object, as a client
  // process does (the service ends the runs of a client process that has gone); close()
  // closes only the connection.
  static PipeClient AsUser(const std::string& path, uid_t uid, gid_t gid,
                           const std::vector<gid_t>& groups = {});

  bool send(const std::string& bytes);
  // Raises the socket's send buffer (as root, past the system limit) for large messages.
  bool setSendBuffer(int bytes);
  // The next whole message, or nullopt when the connection ends or nothing arrives in time.
  // Endpoint records are taken aside (endpoints()), never returned.
  std::optional<std::string> next(std::chrono::milliseconds timeout = 15s);
  // The texts of the records up to and including the second end record (or until the
  // connection ends or goes quiet). Every record must be exactly 1025 bytes; a record of
  // another size is returned as "<size N>".
  std::vector<std::string> readRun(std::chrono::milliseconds timeout = 15s);
  // True when the service has closed the connection within the timeout (records still waiting
  // are read and dropped on the way).
  bool ended(std::chrono::milliseconds timeout = 15s);
  // The management sockets named by the endpoint records met so far, in order.
  const std::vector<std::string>& endpoints() const { return endpoints_; }
  void close() { fd_.reset(); }

 private:
  // The connecting child of AsUser, killed and reaped with the last copy.
  struct Peer {
    pid_t pid = 0;
    ~Peer();
  };
  explicit PipeClient(platform::UniqueFd fd, std::shared_ptr<Peer> peer = nullptr)
      : fd_(std::move(fd)), peer_(std::move(peer)) {}
  platform::UniqueFd fd_;
  std::shared_ptr<Peer> peer_;
  std::vector<std::string> endpoints_;
};

// A loopback OpenVPN server (tools/vpn-server.sh) on a free UDP port, its files in dir, and a
// client profile for it at profile() (tools/make-profile.sh): what the tunnel tests connect a
// real OpenVPN to. Needs root and /dev/net/tun. The destructor stops the server.
class LoopbackVpnServer {
 public:
  // net is three octets ("10.77.85"), dev the server's tun device.
  LoopbackVpnServer(const std::string& dir, const std::string& net, const std::string& dev);
  ~LoopbackVpnServer();
  LoopbackVpnServer(const LoopbackVpnServer&) = delete;
  LoopbackVpnServer& operator=(const LoopbackVpnServer&) = delete;

  // Empty once the server is up and the profile written; else what failed, with the log.
  const std::string& error() const { return error_; }
  const std::string& profile() const { return profile_; }
  int port() const { return port_; }

 private:
  std::string profile_, error_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// OpenVPN's management interface at the run's socket, as the client drives it: connect, turn
// the state notifications on, release the hold. An invalid descriptor when it cannot connect.
platform::UniqueFd ReleaseHold(const std::string& socketPath);

// True while a process of OpenVPN's name runs.
bool OpenVpnRunning();

// The text of a record: its bytes up to the first NUL.
std::string RecordText(const std::string& record);

}  // namespace tarnwick::test
