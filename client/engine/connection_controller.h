#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/engine/types.h"

namespace tarnwick::engine {

// One report of the connection controller: the connection status after a step.
struct ConnectionReport {
  TConnectStatus status = TConnectStatus::Unknown;
  // Whether the status display is to be drawn again. False only for an OpenVPN error, which
  // is always followed by the disconnected report once the run has ended.
  bool redraw = true;
  // csConnected when the tunnel came up, csDisconnected when an attempt or tunnel has ended or
  // failed; none for the steps of an attempt (connecting).
  std::optional<TConnectState> progress;
  // Empty, except for an attempt that ended before OpenVPN ran, where it says which step
  // failed (download, saving or opening the profile, starting the run).
  std::string message;
  // Set on the csDisconnected report of an attempt that ended before Connected without being
  // called off: the attempt failed. runLines then holds its log lines, oldest first (bounded),
  // for the client to say why.
  bool failed = false;
  std::vector<std::string> runLines;
};

// Raised on the main thread (OnConnectProgress together with the status the controller used to
// write into the main window).
using TOnConnectionStatus = std::function<void(const ConnectionReport& report)>;

// What the client's logic uses of the connection controller (dmOpenVPN). Main thread only.
class IConnectionController {
 public:
  virtual ~IConnectionController() = default;
  // Starts an attempt with the profile at that address, for that account, and returns at
  // once; the Connecting report has been made when it returns.
  virtual void Connect(const std::string& profileUrl, const std::string& userName,
                       const std::string& password) = 0;
  // Takes the tunnel down, or abandons an attempt still waiting for its profile; the end is
  // reported as Disconnected.
  virtual void Disconnect() = 0;
  // Takes the tunnel down to connect again at once (another country): the service holds the
  // kill switch until the next tunnel is up.
  virtual void DisconnectToSwitch() = 0;
  // True while the tunnel is up.
  virtual bool Connected() const = 0;
  virtual void SetOnStatus(TOnConnectionStatus handler) = 0;
};

}  // namespace tarnwick::engine
