#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "client/engine/log_sink.h"
#include "client/engine/types.h"
#include "platform/local_socket_client.h"
#include "platform/main_loop.h"
#include "protocol/record_codec.h"

namespace tarnwick::engine {

class OvpnProfile;
class OpenVpnRunner;

using TOnStateChange = std::function<void(TOpenVPNState AState)>;
// Sender is the runner that fired the event.
using TOnRunnerEvent = std::function<void(OpenVpnRunner& Sender)>;

// The worker of one run (TOpenVPNProcTh, the runner's process thread): a joinable thread that opens
// the service's pipe, checks that the system (root, LocalSystem) or this user serves it, sends the
// connect request and reads records until the end record, a failed or empty read, a malformed
// record, or a stop. An endpoint record is handed over as the run's management endpoint, never as a
// line. Everything it learns reaches the main thread as posts, in order: log texts, each record's
// text, and last the end of the run. It never waits for the main thread.
//
// Create, use and destroy it on the main thread. Destroying it drops every post still on its
// way, asks the service to end OpenVPN when the run has not ended, wakes the blocked read and
// joins the thread. Opening a socket whose server's queue is full waits up to kBusyWait and
// is not cut short by a stop.
class RunnerThread {
 public:
  struct Handlers {
    std::function<void(const std::string& text)> log;   // a text for the log window
    std::function<void(const std::string& text)> line;  // a record's text, end record included
    // The run's management endpoint, from the service's endpoint record.
    std::function<void(const protocol::ManagementEndpoint& endpoint)> endpoint;
    std::function<void()> ended;  // the run has ended; the last post
  };

  RunnerThread(platform::MainLoop& loop, std::string binFilePath, std::string confFilePath,
               Handlers handlers);
  ~RunnerThread();
  RunnerThread(const RunnerThread&) = delete;
  RunnerThread& operator=(const RunnerThread&) = delete;

  void Start();
  // Sends a disconnect request now when the connect request is out and the run has not ended;
  // when it is not out yet, it follows the connect request at once. Best effort.
  // switching: the user connects again at once (see DisconnectRequest).
  void SendStopRequest(bool switching = false);

  static constexpr std::chrono::milliseconds kBusyWait{20000};

 private:
  void Run(std::stop_token stop);
  // The reason the exchange ended early, empty when it ended as it should (or was stopped).
  std::string Exchange(std::stop_token stop);
  std::string ReadRecords(std::stop_token stop);
  void Post(std::function<void()> step);
  void SendDisconnectLocked();

  platform::MainLoop& loop_;
  const std::string binFilePath_;
  const std::string confFilePath_;
  const Handlers handlers_;
  std::mutex mutex_;
  // Set and closed only by the worker, under mutex_; the main thread sends on it and shuts it
  // down under mutex_ while the worker's read blocks.
  platform::LocalMessageClient socket_;
  bool requestSent_ = false;             // under mutex_
  bool stopWanted_ = false;              // under mutex_
  bool switching_ = false;               // under mutex_
  platform::Lifetime lifetime_;          // the posts of this worker
  const platform::ReceiverToken token_;  // taken on the main thread, read by the worker
  std::jthread thread_;                  // last: joined before anything above goes
};

// The runner (TOpenVPN): runs OpenVPN once per connection attempt through the service and keeps the
// state of that run. Main thread only; every event is raised on the main thread:
// - OnStateChange after every real change of state (never for the silent change of Start);
// - OnManagementReady when OpenVPN waits for its management client to release the hold;
// - OnAuthNeeded when OpenVPN asks for credentials.
// A run ends only when its worker ends (state opsStopped).
class OpenVpnRunner {
 public:
  // log may be null.
  OpenVpnRunner(platform::MainLoop& loop, ILogSink* log);
  // Safe while a run's worker still runs, also from inside one of the runner's own events: the
  // service is asked to end OpenVPN and the worker is stopped and joined.
  ~OpenVpnRunner();
  OpenVpnRunner(const OpenVpnRunner&) = delete;
  OpenVpnRunner& operator=(const OpenVpnRunner&) = delete;

  // Ends stray OpenVPN processes, then starts a run with the profile unless one is starting or
  // up. Errors: "must has OPENVPNCONFIG", "Error openvpn.exe file not found",
  // "OpenVPN Thread already started" (std::runtime_error).
  void Start(OvpnProfile* AConf);
  // Marks the run as stopping; the service is asked to end OpenVPN at once and again after
  // every line handled until the run has ended.
  void Stop(bool switching = false);
  // Ends the run from the client side without waiting for the service: the service is asked to
  // end OpenVPN, the worker is stopped and joined, and the state becomes opsStopped at once.
  void Abort();

  TOpenVPNState State() const { return state_; }
  void SetBinFilePath(std::string path) { binPath_ = std::move(path); }
  const std::string& AssignedIP() const { return assignedIp_; }
  // The run's management endpoint as the service named it (a socket, or a port and its
  // password); empty until its endpoint record.
  const protocol::ManagementEndpoint& ManagementEndpoint() const { return managementEndpoint_; }
  // The management connection reported the tunnel up (state CONNECTED, result SUCCESS) with
  // this tunnel address: the run is up, unless it is stopping.
  void TunnelUp(const std::string& address);
  // The management connection reported OpenVPN reconnecting: a run that was up is starting
  // again (opsStarting, reported), until the next TunnelUp. Nothing for a run that is not up.
  void TunnelDown();
  // The worker of the current run, or null.
  const RunnerThread* Thread() const { return runnerThread_.get(); }

  void SetOnStateChange(TOnStateChange h) { onStateChange_ = std::move(h); }
  void SetOnManagementReady(TOnRunnerEvent h) { onManagementReady_ = std::move(h); }
  void SetOnAuthNeeded(TOnRunnerEvent h) { onAuthNeeded_ = std::move(h); }

  // The output interpreter: judges one OpenVPN output line by itself and moves the state,
  // stops the run, records the tunnel address or fires an event.
  void ParseLine(const std::string& ALine);

 private:
  void SetState(TOpenVPNState AState);
  void Fail(TOpenVPNState error);
  void ThreadTerminated();
  void LineAvailable(const std::string& ALine);
  void AddLog(const std::string& text);

  platform::MainLoop& loop_;
  ILogSink* log_;
  std::string binPath_;
  TOpenVPNState state_ = TOpenVPNState::opsStopped;
  OvpnProfile* profile_ = nullptr;
  std::string assignedIp_;
  protocol::ManagementEndpoint managementEndpoint_;
  TOnRunnerEvent onManagementReady_;
  TOnStateChange onStateChange_;
  TOnRunnerEvent onAuthNeeded_;
  std::unique_ptr<RunnerThread> runnerThread_;
  // Set by Stop and kept for the rest of the run: a stop in progress survives any later state
  // change (for example OpenVPN reporting that its management client went away), so the
  // service is always asked to end OpenVPN once a stop began.
  bool stopRequested_ = false;
  // The stop is a switch to another server (see RunnerThread::SendStopRequest).
  bool switching_ = false;
  bool inLine_ = false;  // while a record's line is being handled
  platform::Lifetime lifetime_;
};

}  // namespace tarnwick::engine
