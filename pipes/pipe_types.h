#pragma once

// What the message-pipe components share: the handle type, the event types, the exception and
// its messages, the name rule and the limits.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>

namespace tarnwick::pipes {

// Names one connection: on a server, one connected client; on a client, its connection.
// Handles are never reused within a process, so a handle kept after OnPipeDisconnect can never
// name a later connection.
using PipeHandle = std::uintptr_t;
inline constexpr PipeHandle kInvalidPipe = ~PipeHandle{0};

// Which kind of thread reported an error.
enum TPipeContext : std::uint8_t { pcListener, pcWorker };

// The longest pipe name accepted (see CheckPipeName).
inline constexpr std::size_t kMaxPipeNameLength = 63;
// The largest message a server Write accepts; larger writes return false and send nothing.
inline constexpr std::size_t kMaxServerWrite = 65535;
// The listener pauses when a client is handed over while the server runs more than this many
// threads (the listener and at least this many workers), and resumes when a worker ends and the
// count has fallen below it. While paused, new clients wait in the socket's backlog, connected
// but unaccepted; they are served once the listener resumes.
inline constexpr int kListenerPauseThreads = 101;

// The base of TPipeServer and TPipeClient: the Sender of every pipe event.
class TPipeComponent {
 public:
  virtual ~TPipeComponent() = default;
};

// Event types. All pipe events are raised on the main thread, only when a handler is set. An
// exception thrown by a handler goes on to the main loop's error handler.
using TOnPipeConnect = std::function<void(TPipeComponent& Sender, PipeHandle Pipe)>;
using TOnPipeDisconnect = std::function<void(TPipeComponent& Sender, PipeHandle Pipe)>;
// Message holds exactly the bytes of one Write at the other end; it lives while the handler
// runs. A zero-length message raises no event.
using TOnPipeMessage = std::function<void(TPipeComponent& Sender, PipeHandle Pipe,
                                          std::span<const std::uint8_t> Message)>;
// One per completed write, with the number of bytes written.
using TOnPipeSent =
    std::function<void(TPipeComponent& Sender, PipeHandle Pipe, std::uint32_t Size)>;
// ErrorCode is an errno value. Pipe is kInvalidPipe for errors of the listener itself.
using TOnPipeError = std::function<void(TPipeComponent& Sender, PipeHandle Pipe,
                                        TPipeContext PipeContext, int ErrorCode)>;

// The library's exception; what() is one of the three messages below.
class EPipeException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kServerActiveMessage =
    "Cannot change property while server is active!";
inline constexpr const char* kClientConnectedMessage =
    "Cannot change property when client is connected!";
inline constexpr const char* kInvalidPipeNameMessage = "Invalid pipe name specified!";

// Throws EPipeException(kInvalidPipeNameMessage) when Name is empty, longer than
// kMaxPipeNameLength, or contains '\' or '/' (a name must stay one file in the pipe directory),
// or is "." or "..".
void CheckPipeName(const std::string& Name);

}  // namespace tarnwick::pipes
