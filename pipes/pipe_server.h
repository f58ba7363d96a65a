#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pipes/pipe_notice.h"
#include "pipes/pipe_types.h"
#include "platform/local_socket.h"
#include "platform/main_loop.h"

namespace tarnwick::platform {
class Event;
}

namespace tarnwick::pipes {

class TPipeListenThread;
class TPipeServerThread;
class TWriteQueue;

// Serves the message socket protocol::PipePath(PipeName()) (on Windows the named pipe
// \\.\pipe\<PipeName>, see pipes/win32/pipe_instance.h) to any number of local clients.
// A listener thread accepts clients; each client gets its own write queue and worker thread.
// Everything the server reports is raised as an event on the main thread of `loop`, in the
// order its threads noticed it. Create, use and destroy it on that main thread.
//
// Events seen for one client, in order: OnPipeConnect; OnPipeMessage and OnPipeSent as messages
// arrive and writes complete; OnPipeError (pcWorker) when the connection fails for another
// reason than the client closing its end; OnPipeDisconnect last, after the client's entry is
// gone, so Write to that handle returns false from then on. A stop raises no OnPipeDisconnect
// and drops error events; destroying the server raises nothing more.
//
// Access (Linux; Windows uses the pipe's access list and reads the client's SID): the server
// creates the pipe directory (root's, mode 0755) when it is missing and refuses to serve from one
// that another user owns or that others may write to; the socket file is made mode 0666, so any
// local user can connect; the peer's uid, gid, groups and pid are read for every connection
// (ClientCredentials) so the owner can log or check them.
//
// Bounds, so that no local user can grow the server or starve the others: at most
// MaxClientsPerUser connections per uid (root excepted; one more is closed unserved and
// reported to OnClientRefused), a connection that sends nothing within IdleLimit is ended, a
// connection whose queued writes would pass MaxQueuedBytes is dropped, and a worker stops
// reading while the main thread has its earlier messages to handle.
class TPipeServer final : public TPipeComponent, private TPipeNoticeSink {
 public:
  explicit TPipeServer(platform::MainLoop& loop);
  // Stops when active and waits for every thread of the server to end.
  ~TPipeServer() override;
  TPipeServer(const TPipeServer&) = delete;
  TPipeServer& operator=(const TPipeServer&) = delete;

  bool Active() const { return active_; }
  // true: binds the socket and starts the listener; throws std::system_error (the server stays
  // inactive) when the socket cannot be made, for instance when a live server already serves
  // the name. false: stops. A stop ends the listener and every worker, serving the main loop
  // meanwhile, for at most kStopTimeoutMs; it ends with ClientCount() 0 and Active() false.
  // Threads still ending after that can no longer reach any client entry, and the destructor
  // waits for them.
  void SetActive(bool Value);

  const std::string& PipeName() const { return pipeName_; }
  // Throws EPipeException: kServerActiveMessage while active, kInvalidPipeNameMessage for a bad
  // name. "PipeServer" until set.
  void SetPipeName(const std::string& Value);

  // Queues a copy of the bytes for the client; true means queued, not yet sent. False, and
  // nothing queued, when Pipe names no connected client or Count > kMaxServerWrite. A client
  // whose queue would pass MaxQueuedBytes (it does not read) is dropped (DropClient) and
  // OnPipeError reports ENOBUFS for it.
  bool Write(PipeHandle Pipe, const void* Buffer, std::size_t Count);
  bool Write(PipeHandle Pipe, std::span<const std::uint8_t> Bytes) {
    return Write(Pipe, Bytes.data(), Bytes.size());
  }
  // Ends one connection now: its queued writes are disposed unsent, and OnPipeDisconnect
  // follows as for a client that left. Nothing when Pipe names no connected client.
  void DropClient(PipeHandle Pipe);
  // Write to every client, newest first; false at the first write that fails.
  bool Broadcast(const void* Buffer, std::size_t Count);

  int ClientCount() const { return static_cast<int>(clients_.size()); }
  // The handle of client Index, in order of connection; throws std::out_of_range.
  PipeHandle GetClient(int Index) const;
  // Who connected as Pipe (uid, gid and pid of the peer process), or nullopt for an unknown
  // handle. Available from OnPipeConnect on.
  std::optional<platform::PeerCredentials> ClientCredentials(PipeHandle Pipe) const;
  // True while the listener is paused at kListenerPauseThreads.
  bool ListenerPaused() const { return paused_; }

  static constexpr int kStopTimeoutMs = 10000;

  // Set before activation (see the bounds above); zero, the default, means no limit.
  int MaxClientsPerUser = 0;
  std::chrono::milliseconds IdleLimit{0};
  std::size_t MaxQueuedBytes = 0;

  // A connection over MaxClientsPerUser was closed unserved. Main thread.
  std::function<void(const platform::PeerCredentials& Peer)> OnClientRefused;

  // A client is handed over to its worker. Main thread.
  TOnPipeConnect OnPipeConnect;
  // A client's entry has been removed (the client left, or its worker failed).
  TOnPipeDisconnect OnPipeDisconnect;
  // One whole message from a client.
  TOnPipeMessage OnPipeMessage;
  // One write to a client has completed.
  TOnPipeSent OnPipeSent;
  // The listener (pcListener, Pipe kInvalidPipe) or a worker (pcWorker) failed; ErrorCode is an
  // errno value. A write that cannot be sent whole (larger than the socket can carry as one
  // message) raises EMSGSIZE and is dropped; the connection goes on.
  TOnPipeError OnPipeError;

 private:
  struct ClientEntry;

  void StartListening();
  void StopListening();
  void AddWorker(platform::UniqueHandle& Socket, const platform::PeerCredentials& Peer);
  void PauseListener();
  void ResumeListener();
  void RemoveClient(PipeHandle Pipe);
  void PostDisconnect(PipeHandle Pipe);
  void WorkerTerminated(PipeHandle Pipe);
  void ListenerTerminated(TPipeListenThread* Listener);
  void HandleNotice(const TPipeNotice& Notice, std::span<const std::uint8_t> Message) override;
  ClientEntry* FindClient(PipeHandle Pipe) const;
  void AbandonThreads();
  void WaitForAllThreads();

  platform::MainLoop& loop_;
  std::string pipeName_ = "PipeServer";
  bool active_ = false;
  bool inShutDown_ = false;
  bool paused_ = false;
  int threadCount_ = 0;
  // One per activation, shared by its listener and workers: setting it once ends them all.
  std::shared_ptr<platform::Event> killEv_;
  std::unique_ptr<TPipeListenThread> listener_;
  std::vector<std::unique_ptr<ClientEntry>> clients_;
  // Threads of a stop that ran out of time: no longer part of the server's state; joined when
  // they end, or by the destructor.
  std::vector<std::unique_ptr<TPipeListenThread>> endingListeners_;
  std::vector<std::unique_ptr<ClientEntry>> endingClients_;
  platform::Lifetime lifetime_;
};

}  // namespace tarnwick::pipes
