#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "client/engine/management_line.h"
#include "platform/main_loop.h"

namespace tarnwick::platform {
class TcpClient;
}

namespace tarnwick::engine {

class ManagementClient;
using TOnManagementConnected = std::function<void(ManagementClient& Sender)>;

// The client of OpenVPN's management interface (TdmManagementLogic): releases OpenVPN's hold, turns
// on its state notifications, and later sends "exit". It sends nothing else and never a credential;
// after each command it reads at most one waiting reply line and writes it to the debug output.
// Main thread only. Connect blocks while it works (at most three connection attempts 500 ms
// apart, and a 500 ms reply wait per command); ConnectInBackground does the same work on a
// worker thread and reports back through the main loop, so the window stays responsive.
class ManagementClient {
 public:
  ManagementClient();
  ~ManagementClient();
  ManagementClient(const ManagementClient&) = delete;
  ManagementClient& operator=(const ManagementClient&) = delete;

  // Connects (up to three attempts, 500 ms after each failed one), then sends "hold release"
  // and "state on". Returns false when the client could not be prepared; throws
  // std::runtime_error("error not connected") when no attempt succeeded.
  bool Connect(const std::string& AHost, int APort);
  // Connect's work on a worker thread: done(error) is posted to the main thread when it is
  // over, with an empty error once the hold is released, else why not (OnConnected is posted
  // too when the TCP connection came). Commands, Disconnect and the destructor wait for the
  // worker first; Disconnect and the destructor also stop it (between its blocking calls).
  void ConnectInBackground(platform::MainLoop& loop, const std::string& AHost, int APort,
                           std::function<void(const std::string& error)> done);
  // The run's own endpoint: connects to the Unix socket at socketPath (up to three attempts,
  // 500 ms apart), refuses a listener that is not root before sending anything, then sends
  // "state on" and "hold release" and keeps reading the connection on a worker thread until
  // Disconnect. Each state notification reaches onState on the main thread; done(error) is
  // posted once the hold is released (empty error) or the connection failed or went away
  // before (the reason). A line over ManagementLineReader::kMaxLine ends the connection with
  // an error. Commands sent meanwhile go out on the worker, in order.
  void ConnectToEndpoint(platform::MainLoop& loop, const std::string& socketPath,
                         std::function<void(const ManagementState& state)> onState,
                         std::function<void(const std::string& error)> done);
  // Writes the command and CR LF; waits up to 500 ms for a reply and echoes one line of it to
  // the debug output. Throws "error not connected" without an open connection.
  void SendCommand(const std::string& ACmd);
  // Closes and releases the connection when there is an open one.
  void Disconnect();

  // Fired on the main thread when the TCP connection is established.
  void SetOnConnected(TOnManagementConnected h) { onConnected_ = std::move(h); }
  // True while a connection object is held (after Connect, until Disconnect releases it): how
  // a caller sees that Disconnect released the connection and a refused port held none.
  bool HasClient() const { return socket_ != nullptr; }

  static constexpr int kAttempts = 3;
  static constexpr std::chrono::milliseconds kRetryDelay{500};
  static constexpr std::chrono::milliseconds kReplyWait{500};

 private:
  void tcpClientConnected();
  bool Prepare(int APort);
  bool Attach(const std::string& AHost, int APort, std::stop_token stop);
  void Send(const std::string& ACmd);
  void StopWorker();
  // The endpoint worker's work; the reason it ended, empty when it was stopped.
  std::string Serve(const std::string& socketPath, platform::MainLoop& loop,
                    const std::function<void(const ManagementState&)>& onState,
                    const std::function<void(const std::string&)>& released, std::stop_token stop);
  bool SendQueued();

  TOnManagementConnected onConnected_;
  std::unique_ptr<platform::TcpClient> socket_;  // the worker's alone while it runs
  platform::Lifetime lifetime_;
  // Commands for the endpoint worker, sent in order on its thread.
  std::mutex queueMutex_;
  std::vector<std::string> queue_;
  bool serving_ = false;  // main thread: an endpoint worker owns the connection
  std::jthread worker_;
};

}  // namespace tarnwick::engine
