#pragma once

// TCP ports on the loopback address, for a service that hands one to a child and must know
// that nobody else holds it.

#include <vector>

#include "platform/native_handle.h"

namespace tarnwick::platform {

// A port on 127.0.0.1 that is free now (bound exclusively and let go). Another program may
// take it before the caller does: see ListenersOn. Throws std::system_error.
int FreeLoopbackPort();

// The processes listening on TCP port, on any local address of IPv4 or IPv6 (a listener on
// 0.0.0.0 or :: also takes connections to 127.0.0.1). Throws std::system_error when the table
// cannot be read.
std::vector<ProcessId> ListenersOn(int port);

}  // namespace tarnwick::platform
