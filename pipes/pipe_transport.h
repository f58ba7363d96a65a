#pragma once

// The system side of the pipes, one form per system: local message sockets on Linux
// (pipes/posix), message-mode named pipes on Windows (pipes/win32). The components and their
// threads see only these calls and the per-system parts of the threads.

#include <chrono>
#include <memory>
#include <string>

#include "platform/native_handle.h"

namespace tarnwick::pipes {

// What a listening server holds between its start and its stop (the listening socket and its
// file, or the free pipe instance). Owned by the listener thread once it runs.
class TListenEndpoint;
struct TListenEndpointDeleter {
  void operator()(TListenEndpoint* Endpoint) const;
};
using PListenEndpoint = std::unique_ptr<TListenEndpoint, TListenEndpointDeleter>;

// Starts serving Name on this computer. Throws std::system_error (or std::runtime_error saying
// what is wrong) when it cannot, for instance when a live server already serves the name.
PListenEndpoint OpenListenEndpoint(const std::string& Name);

// Opens a connection to the server of Name on this computer, waiting up to Wait for a free
// place when the server is busy (negative: without limit). Invalid, with errno set, when nobody
// serves the name or no place came free in time.
platform::UniqueHandle ConnectToPipe(const std::string& Name, std::chrono::milliseconds Wait);

// This computer's name, as a client may give it for "this computer".
std::string LocalComputerName();

}  // namespace tarnwick::pipes
