#pragma once

// One real OpenVPN run through the real service against a loopback OpenVPN server, with a
// private message bus where a stand-in logind announces a resume from sleep (the service is
// pointed at it through TARNWICK_SLEEP_BUS). The rig holds the run's management connection as
// the client would and records OpenVPN's state notifications. Needs root and /dev/net/tun; run
// under flock /tmp/tarnwick-tunnel.lock. Shared by the reconnect test and its benchmark.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/service/service_harness.h"
#include "tests/integration/service/stand_in_logind.h"
#include "tests/support/test_support.h"

namespace tarnwick::test {

class ResumeRig {
 public:
  using Clock = std::chrono::steady_clock;
  struct State {
    Clock::time_point at;
    std::string name;    // RECONNECTING, WAIT, CONNECTED, ...
    std::string detail;  // SIGUSR1, ping-restart, SUCCESS, ...
  };

  // net is three octets of the server's tunnel ("10.77.88"), dev its device name.
  ResumeRig(std::string net, std::string dev);
  ~ResumeRig();
  ResumeRig(const ResumeRig&) = delete;
  ResumeRig& operator=(const ResumeRig&) = delete;

  // Starts the bus, the stand-in logind, the server and the service, asks for a run and waits
  // until it is connected. Empty on success, else what went wrong with the logs.
  std::string Start();

  // logind's PrepareForSleep(false): the machine has resumed.
  void Resume();
  // The server restarts (SIGUSR1 to its OpenVPN) and so forgets the run's session, as a
  // server does whose client slept past its time-out; returns once it serves again.
  bool ServerForgetsSessions(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // The states notified since index `from`; waits until a CONNECTED,SUCCESS follows a
  // RECONNECTING among them, and returns when that CONNECTED came (nothing on time-out).
  std::optional<Clock::time_point> WaitReconnected(std::size_t from,
                                                   std::chrono::milliseconds timeout);
  std::vector<State> States();
  std::size_t StateCount();

  std::string Logs();
  ServiceHarness& Service() { return h_; }

 private:
  void ReadRecords(std::stop_token stop);
  void ReadManagement(std::stop_token stop, int fd);
  pid_t ServerOpenVpnPid();

  std::string net_, dev_;
  ServiceHarness h_{""};
  bool serviceStarted_ = false;
  int port_ = 0;
  std::unique_ptr<StandInLogind> logind_;
  std::unique_ptr<ChildProcess> server_;
  std::unique_ptr<PipeClient> client_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<State> states_;  // guarded by mutex_
  std::string transcript_;     // guarded by mutex_
  std::string endpoint_;       // guarded by mutex_
  platform::UniqueFd management_;
  std::jthread recordReader_;
  std::jthread managementReader_;
};

}  // namespace tarnwick::test
