#include "pipes/pipe_server.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "pipes/pipe_threads.h"
#include "pipes/pipe_transport.h"
#include "pipes/write_queue.h"
#include "platform/event.h"

namespace tarnwick::pipes {

namespace {
// Connections of root (LocalSystem on Windows) are not counted against a per-user cap.
constexpr platform::UserNumber kRootUid = 0;
constexpr const char* kLocalSystemSid = "S-1-5-18";

bool IsSystemAccount(const platform::PeerCredentials& Peer) {
  return Peer.sid.empty() ? Peer.uid == kRootUid : Peer.sid == kLocalSystemSid;
}

// Users are told apart by SID where the system names them so (Windows), else by uid.
bool SameUser(const platform::PeerCredentials& a, const platform::PeerCredentials& b) {
  return a.sid.empty() && b.sid.empty() ? a.uid == b.uid : a.sid == b.sid;
}
}  // namespace

struct TPipeServer::ClientEntry {
  PipeHandle Pipe;
  platform::PeerCredentials Peer;
  TWriteQueue WriteQueue;
  std::unique_ptr<TPipeServerThread> Worker;
};

TPipeServer::TPipeServer(platform::MainLoop& loop) : loop_(loop) {}

TPipeServer::~TPipeServer() {
  // Nothing more reaches this server or its handlers, whose owner may be half gone already.
  lifetime_.revoke();
  if (killEv_) killEv_->set();
  WaitForAllThreads();
}

void TPipeServer::SetActive(bool Value) {
  if (Value == active_) return;
  if (active_) StopListening();
  if (Value) StartListening();
}

void TPipeServer::SetPipeName(const std::string& Value) {
  if (active_) throw EPipeException(kServerActiveMessage);
  CheckPipeName(Value);
  pipeName_ = Value;
}

void TPipeServer::StartListening() {
  if (active_) return;
  auto kill = std::make_shared<platform::Event>();
  // An endpoint the listener never took is closed (its socket file removed) on the way out.
  auto listener = std::make_unique<TPipeListenThread>(
      loop_, lifetime_.token(), TNoticePoster(loop_, *this, lifetime_.token()),
      OpenListenEndpoint(pipeName_), kill,
      [this](platform::UniqueHandle& Connection, const platform::PeerCredentials& Peer) {
        AddWorker(Connection, Peer);
      });
  TPipeListenThread* raw = listener.get();
  listener->OnTerminate = [this, raw] { ListenerTerminated(raw); };
  listener->Start();
  killEv_ = std::move(kill);
  listener_ = std::move(listener);
  ++threadCount_;
  paused_ = false;
  active_ = true;
}

void TPipeServer::StopListening() {
  // A handler run by the stop may ask for it again; the running stop finishes the job.
  if (!active_ || inShutDown_) return;
  inShutDown_ = true;
  // The kill event also wakes a paused listener.
  killEv_->set();
  struct Finally {
    TPipeServer& s;
    ~Finally() {
      if (s.threadCount_ > 0) s.AbandonThreads();
      s.inShutDown_ = false;
      s.active_ = false;
      s.paused_ = false;
    }
  } finally{*this};
  loop_.processUntil([this] { return threadCount_ == 0; },
                     std::chrono::milliseconds(kStopTimeoutMs));
}

void TPipeServer::AbandonThreads() {
  // The threads still see the kill event; when they end, their termination finds them here and
  // only joins them.
  if (listener_) endingListeners_.push_back(std::move(listener_));
  for (auto& entry : clients_) endingClients_.push_back(std::move(entry));
  clients_.clear();
  threadCount_ = 0;
}

bool TPipeServer::Write(PipeHandle Pipe, const void* Buffer, std::size_t Count) {
  if (Count > kMaxServerWrite) return false;
  ClientEntry* entry = FindClient(Pipe);
  if (!entry) return false;
  if (MaxQueuedBytes > 0 && entry->WriteQueue.Bytes() + Count > MaxQueuedBytes) {
    DropClient(Pipe);
    if (auto handler = OnPipeError) handler(*this, Pipe, pcWorker, ENOBUFS);
    return false;
  }
  entry->WriteQueue.EnqueueCopy(Buffer, Count);
  return true;
}

void TPipeServer::DropClient(PipeHandle Pipe) {
  auto it = std::find_if(clients_.begin(), clients_.end(),
                         [Pipe](const auto& entry) { return entry->Pipe == Pipe; });
  if (it == clients_.end()) return;
  // The worker still reads the entry's queue until it ends; it is joined from endingClients_
  // like the workers of a stop that ran out of time.
  (*it)->Worker->Drop();
  (*it)->WriteQueue.Clear();
  endingClients_.push_back(std::move(*it));
  clients_.erase(it);
  PostDisconnect(Pipe);
  --threadCount_;
  if (!inShutDown_ && threadCount_ < kListenerPauseThreads) ResumeListener();
}

bool TPipeServer::Broadcast(const void* Buffer, std::size_t Count) {
  // Copied first: nothing here runs handlers, but the list must not be walked while it changes.
  std::vector<PipeHandle> pipes;
  for (auto it = clients_.rbegin(); it != clients_.rend(); ++it) pipes.push_back((*it)->Pipe);
  for (PipeHandle pipe : pipes) {
    if (!Write(pipe, Buffer, Count)) return false;
  }
  return true;
}

PipeHandle TPipeServer::GetClient(int Index) const {
  if (Index < 0 || Index >= ClientCount())
    throw std::out_of_range("pipe client index out of range");
  return clients_[static_cast<std::size_t>(Index)]->Pipe;
}

std::optional<platform::PeerCredentials> TPipeServer::ClientCredentials(PipeHandle Pipe) const {
  const ClientEntry* entry = FindClient(Pipe);
  if (!entry) return std::nullopt;
  return entry->Peer;
}

TPipeServer::ClientEntry* TPipeServer::FindClient(PipeHandle Pipe) const {
  for (auto it = clients_.rbegin(); it != clients_.rend(); ++it) {
    if ((*it)->Pipe == Pipe) return it->get();
  }
  return nullptr;
}

void TPipeServer::AddWorker(platform::UniqueHandle& Socket, const platform::PeerCredentials& Peer) {
  if (MaxClientsPerUser > 0 && !IsSystemAccount(Peer) &&
      std::count_if(clients_.begin(), clients_.end(), [&](const auto& entry) {
        return SameUser(entry->Peer, Peer);
      }) >= MaxClientsPerUser) {
    // Closed unserved (the socket closes with the caller's handle): no worker is started.
    if (auto handler = OnClientRefused) handler(Peer);
    return;
  }
  if (threadCount_ > kListenerPauseThreads && listener_) PauseListener();
  auto entry = std::make_unique<ClientEntry>();
  entry->Pipe = NewPipeHandle();
  entry->Peer = Peer;
  ClientEntry& added = *entry;
  clients_.push_back(std::move(entry));
  ++threadCount_;
  try {
    added.Worker = std::make_unique<TPipeServerThread>(
        loop_, lifetime_.token(), TNoticePoster(loop_, *this, lifetime_.token()), added.Pipe,
        std::move(Socket), killEv_, added.WriteQueue);
    added.Worker->IdleLimit = IdleLimit;
    const PipeHandle pipe = added.Pipe;
    added.Worker->OnTerminate = [this, pipe] { WorkerTerminated(pipe); };
    added.Worker->Start();
  } catch (...) {
    // The socket closes with the unstarted worker (or here, when it was never moved).
    added.Worker.reset();
    RemoveClient(added.Pipe);
    --threadCount_;
  }
}

void TPipeServer::PauseListener() {
  paused_ = true;
  listener_->Pause();
}

void TPipeServer::ResumeListener() {
  if (!paused_ || !listener_) return;
  paused_ = false;
  listener_->Resume();
}

void TPipeServer::RemoveClient(PipeHandle Pipe) {
  auto it = std::find_if(clients_.rbegin(), clients_.rend(),
                         [Pipe](const auto& entry) { return entry->Pipe == Pipe; });
  if (it == clients_.rend()) return;
  // Queued writes are disposed unsent with the entry.
  clients_.erase(std::next(it).base());
  PostDisconnect(Pipe);
}

void TPipeServer::PostDisconnect(PipeHandle Pipe) {
  if (!inShutDown_) {
    loop_.post(lifetime_.token(), [this, Pipe] {
      if (auto handler = OnPipeDisconnect) handler(*this, Pipe);
    });
  }
}

void TPipeServer::WorkerTerminated(PipeHandle Pipe) {
  if (ClientEntry* entry = FindClient(Pipe)) {
    entry->Worker->Join();
    RemoveClient(Pipe);
    --threadCount_;
    if (!inShutDown_ && threadCount_ < kListenerPauseThreads) ResumeListener();
    return;
  }
  auto it = std::find_if(endingClients_.begin(), endingClients_.end(),
                         [Pipe](const auto& entry) { return entry->Pipe == Pipe; });
  if (it != endingClients_.end()) {
    (*it)->Worker->Join();
    endingClients_.erase(it);
  }
}

void TPipeServer::ListenerTerminated(TPipeListenThread* Listener) {
  if (listener_.get() == Listener) {
    listener_->Join();
    listener_.reset();
    paused_ = false;
    --threadCount_;
    if (!inShutDown_ && threadCount_ == 0) active_ = false;
    return;
  }
  auto it = std::find_if(endingListeners_.begin(), endingListeners_.end(),
                         [Listener](const auto& l) { return l.get() == Listener; });
  if (it != endingListeners_.end()) {
    (*it)->Join();
    endingListeners_.erase(it);
  }
}

void TPipeServer::WaitForAllThreads() {
  AbandonThreads();
  // A listener waiting for the main thread to take a client gives up on its stop request, and
  // workers never wait for the main thread: each thread is stopped and joined as it goes.
  endingListeners_.clear();
  endingClients_.clear();
}

void TPipeServer::HandleNotice(const TPipeNotice& Notice, std::span<const std::uint8_t> Message) {
  const bool error =
      Notice.Kind == TNoticeKind::ListenError || Notice.Kind == TNoticeKind::WorkerError;
  if (error && inShutDown_) return;
  // A dropped connection's last messages are not served.
  if (Notice.Kind == TNoticeKind::Received && !FindClient(Notice.Pipe)) return;
  RaiseNoticeEvent(*this, {OnPipeConnect, OnPipeMessage, OnPipeSent, OnPipeError}, Notice, Message);
}

}  // namespace tarnwick::pipes
