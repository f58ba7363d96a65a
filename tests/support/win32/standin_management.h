#pragma once

// The stand-in OpenVPN's management interface: one TCP listener on the loopback address it is
// given, one client at a time, the password from the password file first, then the commands
// the client and the service use (hold release, state, username/password, signal, exit, pid).
// Replies and notifications are those of OpenVPN 2.6's management interface.

#include <winsock2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tarnwick::standin {

// What the management client (or the exit event) has asked of the run; the run's script waits
// on it. Thread-safe.
class RunControl {
 public:
  void releaseHold();
  void giveUsername(std::string user);
  void givePassword();
  // A stop that is ignored while ignoreStops() is set (the stubborn mode).
  void requestStop(std::string reason);
  void requestRestart();
  void ignoreStops() { ignoreStops_ = true; }

  // Each waits until its condition holds or a stop is requested; false on the stop. With a
  // timeout, also false when it runs out.
  bool waitHoldRelease();
  bool waitCredentials();
  bool waitRestartOrStop(std::chrono::milliseconds timeout);
  void waitStop();
  // True once a stop was requested; its reason ("SIGTERM", "exit event").
  bool stopped();
  std::string stopReason();
  bool takeRestart();
  std::string username();

 private:
  template <class Pred>
  bool waitFor(Pred pred);

  std::mutex lock_;
  std::condition_variable changed_;
  bool holdReleased_ = false;
  bool haveUser_ = false;
  bool havePassword_ = false;
  bool restart_ = false;
  std::string user_;
  std::optional<std::string> stop_;
  std::atomic<bool> ignoreStops_{false};
};

class ManagementServer {
 public:
  // Listens on host:port (a loopback address only). password empty: none asked.
  // error() says why when it cannot listen.
  ManagementServer(RunControl& run, const std::string& host, int port, std::string password);
  ~ManagementServer();
  ManagementServer(const ManagementServer&) = delete;
  ManagementServer& operator=(const ManagementServer&) = delete;

  const std::string& error() const { return error_; }
  // The run's state changes; sent as `>STATE:` to a client that asked with "state on".
  void setState(const std::string& name, const std::string& detail = "",
                const std::string& localIp = "", const std::string& remote = "",
                const std::string& remotePort = "");
  // Whether the run waits for its hold release (told to a client on its greeting).
  void setHolding(bool holding);
  // A real-time notification (">PASSWORD:...") for the connected client, if any.
  void notify(const std::string& line);

 private:
  void serve();
  void session(SOCKET client);
  bool command(SOCKET client, const std::string& line);
  bool send(SOCKET client, const std::string& text);
  std::string stateLine(long long time) const;

  RunControl& run_;
  std::string password_;
  std::string error_;
  SOCKET listener_ = INVALID_SOCKET;
  std::atomic<bool> closing_{false};
  std::mutex lock_;  // guards the fields below
  SOCKET client_ = INVALID_SOCKET;
  bool stateOn_ = false;
  bool holding_ = false;
  long long stateTime_ = 0;
  std::string state_ = "CONNECTING", detail_, localIp_, remote_, remotePort_;
  std::thread thread_;
};

}  // namespace tarnwick::standin
