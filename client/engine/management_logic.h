#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace tarnwick::platform {
class TcpClient;
}

namespace tarnwick::engine {

class TdmManagementLogic;
using TOnManagementConnected = std::function<void(TdmManagementLogic& Sender)>;

// The client of OpenVPN's management interface: releases OpenVPN's hold, turns on its state
// notifications, and later sends "exit". It sends nothing else and never a credential; after
// each command it reads at most one waiting reply line and writes it to the debug output.
// Main thread only; it blocks while it works (at most three connection attempts 500 ms apart,
// and a 500 ms reply wait per command).
class TdmManagementLogic {
 public:
  TdmManagementLogic();
  ~TdmManagementLogic();
  TdmManagementLogic(const TdmManagementLogic&) = delete;
  TdmManagementLogic& operator=(const TdmManagementLogic&) = delete;

  // Connects (up to three attempts, 500 ms after each failed one), then sends "hold release"
  // and "state on". Returns false when the client could not be prepared; throws
  // std::runtime_error("error not connected") when no attempt succeeded.
  bool Connect(const std::string& AHost, int APort);
  // Writes the command and CR LF; waits up to 500 ms for a reply and echoes one line of it to
  // the debug output. Throws "error not connected" without an open connection.
  void SendCommand(const std::string& ACmd);
  // Closes and releases the connection when there is an open one.
  void Disconnect();

  // Fired on the main thread when the TCP connection is established.
  void SetOnConnected(TOnManagementConnected h) { FOnConnected = std::move(h); }
  // True while a connection object is held (after Connect, until Disconnect releases it).
  bool HasClient() const { return FTCPCLient != nullptr; }

  static constexpr int kAttempts = 3;
  static constexpr std::chrono::milliseconds kRetryDelay{500};
  static constexpr std::chrono::milliseconds kReplyWait{500};

 private:
  void tcpClientConnected();

  TOnManagementConnected FOnConnected;
  std::unique_ptr<platform::TcpClient> FTCPCLient;
};

}  // namespace tarnwick::engine
