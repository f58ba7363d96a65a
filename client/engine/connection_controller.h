#pragma once

#include <functional>
#include <string>

#include "client/engine/types.h"

namespace tarnwick::engine {

// Raised on the main thread: csConnected when the tunnel is up, csDisconnected when an attempt
// or tunnel has ended or failed. The message is empty, except for an attempt that ended before
// OpenVPN ran, where it says which step failed (download, saving or opening the profile).
using TOnConnectProgress = std::function<void(TConnectState AConnectState, const std::string& AMsg)>;

// What the main window uses of the connection controller (dmOpenVPN). Main thread only.
class IConnectionController {
 public:
  virtual ~IConnectionController() = default;
  // Starts an attempt with the profile at that address and returns at once; the window's
  // status is Connecting when it returns.
  virtual void Connect(const std::string& opvnURL) = 0;
  virtual void Disconnect() = 0;
  // True while the tunnel is up.
  virtual bool Connected() const = 0;
  virtual void SetOnConnectProgress(TOnConnectProgress handler) = 0;
};

}  // namespace tarnwick::engine
