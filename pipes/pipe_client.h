#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pipes/pipe_notice.h"
#include "pipes/pipe_types.h"
#include "pipes/write_queue.h"
#include "platform/main_loop.h"

namespace tarnwick::pipes {

class TPipeClientThread;

// Opens the message socket served by a TPipeServer and exchanges messages with it through one
// worker thread. Events are raised on the main thread of `loop`; create, use and destroy the
// client there. It has no connect event.
//
// Events of one connection, in order: OnPipeMessage and OnPipeSent as messages arrive and writes
// complete; OnPipeError (pcWorker) when the connection fails for another reason than the
// server closing its end; OnPipeDisconnect once the worker has ended. Destroying a connected
// client raises nothing more.
class TPipeClient final : public TPipeComponent, private TPipeNoticeSink {
 public:
  explicit TPipeClient(platform::MainLoop& loop);
  ~TPipeClient() override;
  TPipeClient(const TPipeClient&) = delete;
  TPipeClient& operator=(const TPipeClient&) = delete;

  const std::string& PipeName() const { return pipeName_; }
  // Throws EPipeException: kClientConnectedMessage while connected, kInvalidPipeNameMessage for
  // a bad name. "PipeServer" until set.
  void SetPipeName(const std::string& Value);
  const std::string& ServerName() const { return serverName_; }
  // Empty, "." or this computer's host name (any ASCII case) name this computer; message
  // sockets are local, so any other server makes Connect fail. Throws kClientConnectedMessage
  // while connected.
  void SetServerName(const std::string& Value);

  bool Connected() const { return connected_; }
  // Handle of the current connection, kInvalidPipe when there is none.
  PipeHandle Pipe() const { return pipe_; }

  // Opens the socket and starts the worker. True when already connected. False, with no event,
  // when nobody serves the pipe, the path is too long for a socket address, the server is not
  // local, or no room in the server's backlog came free within wait_ms.
  bool Connect(int wait_ms);
  // Stops the worker. With CanWait, returns after OnPipeDisconnect has been raised (serving the
  // main loop meanwhile); without, Connected() reads false at once and OnPipeDisconnect follows
  // from the main loop.
  void Disconnect(bool CanWait);

  // Queues a copy of the bytes; false, nothing queued, when not connected. Writes still queued
  // when a connection ends go out first on the next one. A write larger than the socket can
  // carry as one message raises OnPipeError with EMSGSIZE and is dropped, never split.
  bool Write(const void* Buffer, std::size_t Count);
  bool Write(std::span<const std::uint8_t> Bytes) { return Write(Bytes.data(), Bytes.size()); }

  // The worker has ended: the server closed its end, an error, or Disconnect.
  TOnPipeDisconnect OnPipeDisconnect;
  TOnPipeMessage OnPipeMessage;
  TOnPipeSent OnPipeSent;
  TOnPipeError OnPipeError;

 private:
  void HandleNotice(const TPipeNotice& Notice, std::span<const std::uint8_t> Message) override;
  void WorkerTerminated(PipeHandle Pipe);
  bool WorkerRunning(PipeHandle Pipe) const;
  bool ServerIsLocal() const;

  platform::MainLoop& loop_;
  std::string pipeName_ = "PipeServer";
  std::string serverName_;
  bool connected_ = false;
  bool destroying_ = false;
  PipeHandle pipe_ = kInvalidPipe;
  TWriteQueue writeQueue_;
  // The worker of the current connection, and workers of earlier ones that are still ending;
  // each has its own kill event, so a new connection never clears an old worker's signal.
  std::unique_ptr<TPipeClientThread> worker_;
  std::vector<std::unique_ptr<TPipeClientThread>> endingWorkers_;
  platform::Lifetime lifetime_;
};

}  // namespace tarnwick::pipes
