#pragma once

// Status values shared by the window and the connection engine. Each is one byte, with
// ordinal values from 0 in the order listed.

#include <cstdint>

namespace tarnwick::engine {

// The main window's connection status. Unknown: logged in, no tunnel attempt since. (No flow
// shows a Disconnecting status: a disconnect keeps the status until the tunnel is down.)
enum class TConnectStatus : std::uint8_t { Unknown, Disconnected, Connected, Connecting };
enum class TLogInStatus : std::uint8_t { NotLoggedIn, LoggedIn };

// The state of one OpenVPN run.
enum class TOpenVPNState : std::uint8_t {
  opsStarted,
  opsStopped,
  opsError,
  opsAuthError,
  opsStarting,
  opsManageDisconnected,
  opsStopping
};

// What the OpenVPN facade reports.
enum class TOVPNProgressStatus : std::uint8_t { opvpConnecting, opvpConnected, opvpError, opvpDisconnected };
enum class TDisconnectedReason : std::uint8_t { drsCancelled, drsNormal, drsError };

// What the connection controller reports to the window (csInit was never reported).
enum class TConnectState : std::uint8_t { csConnected, csDisconnected };

}  // namespace tarnwick::engine
