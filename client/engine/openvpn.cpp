#include "client/engine/openvpn.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "client/engine/openvpn_conf.h"
#include "platform/local_socket.h"
#include "platform/local_socket_client.h"
#include "utils/ovpn_protocol.h"
#include "utils/process_utils.h"

namespace tarnwick::engine {

// The connection to the service, shared by the process thread (which opens, reads and closes
// it) and the main thread (which may send a disconnect request or shut it down).
struct ServiceChannel {
  std::mutex mutex;
  platform::LocalMessageClient socket;  // Open and Close under mutex
  bool requestSent = false;             // under mutex
  bool shutDown = false;                // under mutex: no more opening
};

namespace {

constexpr const char* kThreadStarted = "Thread started.";
constexpr const char* kThreadExit = " OpenVPN Thread exit";

// "disconnect", CR and the NUL, as one message.
std::string DisconnectMessage() {
  std::string m(protocol::kDisconnect);
  m += protocol::kLineSeparator;
  m += '\0';
  return m;
}

// Raised on the process thread when its owner has let go of it: the exchange ends quietly.
struct LetGo {};

}  // namespace

std::string OpenVPNParameters(const std::string& profilePath) {
  return "--config \"" + profilePath + "\" " + std::string(protocol::kManagementOptions);
}

std::string ConnectRequest(const std::string& binFilePath, const std::string& profilePath) {
  std::string r(protocol::kConnect);
  r += protocol::kLineSeparator;
  r += protocol::OpenVpnCommandLine(binFilePath, profilePath);
  r += protocol::kLineSeparator;
  r += binFilePath;
  return r;
}

// ---------------------------------------------------------------------------------------------
// TOpenVPNProcTh

TOpenVPNProcTh::TOpenVPNProcTh(platform::MainLoop& loop, platform::ReceiverToken owner,
                               ILogSink* log, std::string binFilePath, std::string confFilePath,
                               TOpenVPNState state)
    : FState(state),
      FBinFilePath(std::move(binFilePath)),
      loop_(loop),
      owner_(std::move(owner)),
      log_(log),
      confFilePath_(std::move(confFilePath)),
      channel_(std::make_shared<ServiceChannel>()) {}

TOpenVPNProcTh::~TOpenVPNProcTh() = default;

void TOpenVPNProcTh::Resume() {
  std::thread([self = shared_from_this()] { self->Execute(); }).detach();
}

void TOpenVPNProcTh::SendStopRequest() {
  std::lock_guard lock(channel_->mutex);
  if (!channel_->requestSent || !channel_->socket.IsOpen()) return;
  const std::string m = DisconnectMessage();
  channel_->socket.Send(m.data(), m.size());
}

void TOpenVPNProcTh::Abandon(bool askServiceToStop) {
  abandoned_ = true;
  std::lock_guard lock(channel_->mutex);
  channel_->shutDown = true;
  if (askServiceToStop && channel_->requestSent && channel_->socket.IsOpen()) {
    const std::string m = DisconnectMessage();
    channel_->socket.Send(m.data(), m.size());
  }
  channel_->socket.Shutdown();
}

// Runs step on the main thread while the owner still holds this thread; the thread waits for
// it. When the owner has let go, the step is skipped and the exchange ends.
void TOpenVPNProcTh::Synchronized(const std::function<void()>& step) {
  if (abandoned_) throw LetGo{};
  loop_.synchronize([this, &step] {
    if (abandoned_ || owner_.expired()) return;
    inStep_ = true;
    try {
      step();
    } catch (...) {
      inStep_ = false;
      throw;
    }
    inStep_ = false;
  });
  if (abandoned_) throw LetGo{};
}

void TOpenVPNProcTh::DoLogMsg() {
  Synchronized([this] {
    if (log_) log_->AddLog(FMsg);
  });
}

void TOpenVPNProcTh::DoLineAvailable() {
  Synchronized([this] {
    if (FOnLineAvailable) FOnLineAvailable(FLine, *this);
  });
}

void TOpenVPNProcTh::SendDisconnect() {
  std::lock_guard lock(channel_->mutex);
  const std::string m = DisconnectMessage();
  channel_->socket.Send(m.data(), m.size());
}

void TOpenVPNProcTh::Exchange() {
  const std::string request = ConnectRequest(FBinFilePath, confFilePath_);
  // Sized to the request: its text and one NUL, whatever the length of the paths.
  std::vector<char> buffer(request.begin(), request.end());
  buffer.push_back('\0');

  {
    std::lock_guard lock(channel_->mutex);
    if (channel_->shutDown) throw LetGo{};
  }
  platform::LocalMessageClient socket;
  const auto opened = socket.Open(platform::PipePath(std::string(protocol::kPipeName)), kBusyWait);
  if (opened == platform::LocalMessageClient::OpenResult::BusyTimedOut)
    throw std::runtime_error("Could not open pipe: 20 second wait timed out.");
  if (opened != platform::LocalMessageClient::OpenResult::Opened)
    throw std::runtime_error("error could not open pipe ");
  // The request names the user's profile: only root or this user may serve it.
  if (!socket.PeerIsRootOrSelf()) throw std::runtime_error("error could not open pipe ");
  {
    std::lock_guard lock(channel_->mutex);
    if (channel_->shutDown) throw LetGo{};
    channel_->socket = std::move(socket);
    if (!channel_->socket.Send(buffer.data(), buffer.size())) {
      channel_->socket.Close();
      return;
    }
    channel_->requestSent = true;
  }

  std::vector<char> record(protocol::kRecordSize + 1, '\0');
  bool sawEnd = false;
  try {
    while (FState != TOpenVPNState::opsStopped) {
      const long n = channel_->socket.Receive(record.data(), protocol::kRecordSize);
      if (n > 0) {
        FLine.assign(record.data(), strnlen(record.data(), static_cast<std::size_t>(n)));
        if (FLine == protocol::kEndMarker) {
          FState = TOpenVPNState::opsStopped;
          sawEnd = true;
        }
        DoLineAvailable();
      }
      if (!sawEnd && (FState == TOpenVPNState::opsStopping || FStopRequested)) SendDisconnect();
      if (n <= 0) break;
    }
  } catch (...) {
    // The exchange ends early while the service may still run OpenVPN with nobody to manage
    // it: ask the service to end it before letting go of the connection.
    if (!sawEnd) SendDisconnect();
    std::lock_guard lock(channel_->mutex);
    channel_->socket.Close();
    throw;
  }
  std::lock_guard lock(channel_->mutex);
  channel_->socket.Close();
}

void TOpenVPNProcTh::Execute() {
  try {
    FMsg = kThreadStarted;
    DoLogMsg();
    Exchange();
  } catch (const LetGo&) {
  } catch (const std::exception& e) {
    utils::DebugOut(std::string("OpenVPN exchange ended: ") + e.what());
  } catch (...) {
  }
  if (!abandoned_) {
    try {
      FMsg = kThreadExit;
      DoLogMsg();
    } catch (...) {
    }
    if (!abandoned_) loop_.post(owner_, onTerminate_);
  }
  finished_ = true;
}

// ---------------------------------------------------------------------------------------------
// TOpenVPN

TOpenVPN::TOpenVPN(platform::MainLoop& loop, ILogSink* log)
    : loop_(loop),
      log_(log),
      strayKiller_([] { utils::KillProcessesByName(protocol::kOpenVpnExe); }) {}

TOpenVPN::~TOpenVPN() {
  lifetime_.revoke();
  if (FTh) LetGo(std::exchange(FTh, nullptr));
  // Wait for every thread let go of, so none can reach the loop or this object after it is
  // gone; a thread whose step is running right now (this destructor is called from inside its
  // line handler) leaves without another call into the loop.
  // The thread's last act is not a post, so the loop is served in short turns while waiting.
  for (auto& th : letGo_) {
    if (th->InStep()) continue;
    while (!th->Finished())
      loop_.processUntil([&] { return th->Finished(); }, std::chrono::milliseconds(5));
  }
}

void TOpenVPN::LetGo(std::shared_ptr<TOpenVPNProcTh> thread) {
  thread->Abandon(true);
  letGo_.erase(
      std::remove_if(letGo_.begin(), letGo_.end(), [](const auto& t) { return t->Finished(); }),
      letGo_.end());
  letGo_.push_back(std::move(thread));
}

void TOpenVPN::Start(TOpenVPNConf* AConf) {
  if (strayKiller_) strayKiller_();
  if (FState == TOpenVPNState::opsStarted || FState == TOpenVPNState::opsStarting) return;
  FState = TOpenVPNState::opsStarting;
  if (AConf) FConf = AConf;
  if (!FConf) throw std::runtime_error("must has OPENVPNCONFIG");
  if (FBinFilePath.empty()) throw std::runtime_error("Error openvpn.exe file not found");
  if (FTh) throw std::runtime_error("OpenVPN Thread already started");
  auto th = std::make_shared<TOpenVPNProcTh>(loop_, lifetime_.token(), log_, FBinFilePath,
                                             FConf->FilePath(), FState);
  const std::uint64_t run = ++runSerial_;
  // Posted by the thread as its last act; the owner's token drops it once the owner is gone.
  th->SetOnTerminate([this, run] { ThreadTerminated(run); });
  th->FOnLineAvailable = [this](const std::string& line, TOpenVPNProcTh& thd) {
    LineAvailable(line, thd);
  };
  FTh = th;
  th->Resume();
}

void TOpenVPN::Stop() {
  if (FState == TOpenVPNState::opsStopped || FState == TOpenVPNState::opsStopping) return;
  if (FTh) FTh->FStopRequested = true;
  SetState(TOpenVPNState::opsStopping);
  FAssignedIP.clear();
  // Ask the service at once rather than after OpenVPN's next line, which may be a minute away
  // while it is still trying to reach its server. Inside a line handler the thread sends the
  // request itself as soon as the handler returns.
  if (FTh && !FTh->InStep()) FTh->SendStopRequest();
}

void TOpenVPN::Abort() {
  if (!FTh) {
    SetState(TOpenVPNState::opsStopped);
    return;
  }
  LetGo(std::exchange(FTh, nullptr));
  SetState(TOpenVPNState::opsStopped);
}

void TOpenVPN::SetState(TOpenVPNState AState) {
  if (AState == FState) return;
  FState = AState;
  if (FTh) FTh->FState = AState;
  if (FOnStateChange) FOnStateChange(FState);
}

void TOpenVPN::ThreadTerminated(std::uint64_t run) {
  // A thread let go of by Abort has been replaced; its end changes nothing.
  if (!FTh || run != runSerial_) return;
  FTh = nullptr;
  SetState(TOpenVPNState::opsStopped);
}

void TOpenVPN::LineAvailable(const std::string& ALine, TOpenVPNProcTh&) {
  AddLog(ALine);
  ParseLine(ALine);
}

void TOpenVPN::AddLog(const std::string& text) {
  if (log_) log_->AddLog(text);
}

}  // namespace tarnwick::engine
