/*
 * Connects to a local message socket and runs one TPipeClientThread per connection, raising its
 * notices as events on the loop's thread. Connect starts a worker and sets pipe_ and connected_.
 * Disconnect stops the worker and moves it to endingWorkers_, so a new Connect may run while old
 * workers end. WorkerTerminated, called through the worker's OnTerminate, joins and drops that
 * worker by its pipe handle. It clears the state only while that handle is still the current one.
 * lifetime_'s tokens tell posted notices that the client is gone.
 */
#include "pipes/pipe_client.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "pipes/pipe_threads.h"
#include "pipes/pipe_transport.h"

namespace tarnwick::pipes {

namespace {

// What a client waits for room in the server's backlog when Connect is given 0.
constexpr int kDefaultWaitMs = 1000;

bool SameAsciiNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Each byte is compared after std::tolower, so only single-byte case differences are
           // ignored.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

TPipeClient::TPipeClient(platform::MainLoop& loop) : loop_(loop) {}

TPipeClient::~TPipeClient() {
  destroying_ = true;
  Disconnect(false);
  lifetime_.revoke();
  // Each worker is stopped and joined as it is destroyed.
  worker_.reset();
  endingWorkers_.clear();
}

void TPipeClient::SetPipeName(const std::string& Value) {
  // The name cannot change under a running worker.
  if (connected_) throw EPipeException(kClientConnectedMessage);
  CheckPipeName(Value);
  pipeName_ = Value;
}

void TPipeClient::SetServerName(const std::string& Value) {
  if (connected_) throw EPipeException(kClientConnectedMessage);
  serverName_ = Value;
}

bool TPipeClient::ServerIsLocal() const {
  // An empty name and "." both mean this computer.
  return serverName_.empty() || serverName_ == "." ||
         SameAsciiNoCase(serverName_, LocalComputerName());
}

bool TPipeClient::Connect(int wait_ms) {
  if (connected_) return true;
  if (!ServerIsLocal()) return false;
  // Negative waits without limit.
  const int wait = wait_ms == 0 ? kDefaultWaitMs : wait_ms;
  platform::UniqueHandle socket = ConnectToPipe(pipeName_, std::chrono::milliseconds(wait));
  if (!socket) return false;
  // Each connection gets a fresh handle, so notices and terminations from an older worker can be
  // told apart from the current one.
  const PipeHandle pipe = NewPipeHandle();
  try {
    auto worker = std::make_unique<TPipeClientThread>(
        loop_, lifetime_.token(), TNoticePoster(loop_, *this, lifetime_.token()), pipe,
        std::move(socket), writeQueue_);
    // WorkerTerminated is called with the handle the worker was made for.
    worker->OnTerminate = [this, pipe] { WorkerTerminated(pipe); };
    worker->Start();
    worker_ = std::move(worker);
  } catch (...) {
    return false;
  }
  pipe_ = pipe;
  connected_ = true;
  return true;
}

void TPipeClient::Disconnect(bool CanWait) {
  if (!connected_) return;
  // The handle is copied because WorkerTerminated may clear pipe_ while the loop is served.
  const PipeHandle pipe = pipe_;
  if (worker_) {
    worker_->Stop();
    // From now on a new Connect may start another worker; this one is only ending.
    endingWorkers_.push_back(std::move(worker_));
  }
  if (CanWait && !destroying_) {
    // processUntil returns false after an hour with the worker still running, so the loop waits
    // again until it has ended.
    while (
        !loop_.processUntil([this, pipe] { return !WorkerRunning(pipe); }, std::chrono::hours(1))) {
    }
  }
  // pipe_ stays set until WorkerTerminated clears it.
  connected_ = false;
}

bool TPipeClient::WorkerRunning(PipeHandle Pipe) const {
  // A worker counts as running while it is either current or still ending.
  if (worker_ && worker_->Pipe() == Pipe) return true;
  return std::any_of(endingWorkers_.begin(), endingWorkers_.end(),
                     [Pipe](const auto& w) { return w->Pipe() == Pipe; });
}

bool TPipeClient::Write(const void* Buffer, std::size_t Count) {
  if (!connected_) return false;
  // The queue is shared with the worker, which sends its contents.
  writeQueue_.EnqueueCopy(Buffer, Count);
  return true;
}

void TPipeClient::WorkerTerminated(PipeHandle Pipe) {
  if (worker_ && worker_->Pipe() == Pipe) {
    worker_->Join();
    worker_.reset();
  } else {
    auto it = std::find_if(endingWorkers_.begin(), endingWorkers_.end(),
                           [Pipe](const auto& w) { return w->Pipe() == Pipe; });
    // A handle found in neither place has already been handled, and raises nothing.
    if (it == endingWorkers_.end()) return;
    (*it)->Join();
    endingWorkers_.erase(it);
  }
  // Only the current connection's state is cleared: a newer connection keeps its own.
  struct Finally {
    TPipeClient& c;
    PipeHandle pipe;
    ~Finally() {
      // Finally runs even when the handler throws, so the state is always cleared.
      if (c.pipe_ == pipe) {
        c.pipe_ = kInvalidPipe;
        c.connected_ = false;
      }
    }
  } finally{*this, Pipe};
  // A client being destroyed raises no disconnect.
  if (!destroying_) {
    if (auto handler = OnPipeDisconnect) handler(*this, Pipe);
  }
}

void TPipeClient::HandleNotice(const TPipeNotice& Notice, std::span<const std::uint8_t> Message) {
  // A client connects in Connect itself and has no listener: its worker's notices only.
  static const TOnPipeConnect kNoConnectEvent;
  // An empty OnPipeConnect is passed, so a Connected notice raises nothing.
  RaiseNoticeEvent(*this, {kNoConnectEvent, OnPipeMessage, OnPipeSent, OnPipeError}, Notice,
                   Message);
}

}  // namespace tarnwick::pipes
