#pragma once

#include <string>

#include "client/engine/types.h"

namespace tarnwick::engine {

// The main window's public fields: its whole interface to the connection controller, which
// keeps no status of its own for the window. Owned by the window; the controller holds a
// reference. Main thread only.
struct TMainWindowFields {
  // Set when an exit request waits for the tunnel to go down.
  bool FDisconnectForClose = false;
  // Directory of the client's executable, without a final '/'.
  std::string FProgramDir;
  TConnectStatus FConnectStatus = TConnectStatus::Unknown;
  std::string FUsername;
  std::string FPassword;
  // The connection status must be drawn again; cleared by the window's UpdateState.
  bool FStateChanged = false;
};

}  // namespace tarnwick::engine
