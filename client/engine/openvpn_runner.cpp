#include "client/engine/openvpn_runner.h"

#include <cerrno>
#include <cstring>
#include <span>
#include <stdexcept>
#include <vector>

#include "client/engine/ovpn_profile.h"
#include "protocol/ovpn_protocol.h"
#include "protocol/record_codec.h"
#include "protocol/request_codec.h"
#include "utils/process_utils.h"

namespace tarnwick::engine {

namespace {

constexpr const char* kThreadStarted = "Thread started.";
constexpr const char* kThreadExit = " OpenVPN Thread exit";

std::string ErrnoText(int error) {
  return std::strerror(error);
}

// The service cuts OpenVPN's output after each CR, so a relayed record holds the LF of the
// line before and the CR of its own ("\nline\r"). The line's text is without them, so the log
// window shows each line once.
void StripLineEnd(std::string& line) {
  const auto isEnd = [](char c) { return c == '\r' || c == '\n'; };
  while (!line.empty() && isEnd(line.back())) line.pop_back();
  std::size_t start = 0;
  while (start < line.size() && isEnd(line[start])) ++start;
  line.erase(0, start);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// RunnerThread

RunnerThread::RunnerThread(platform::MainLoop& loop, std::string binFilePath,
                           std::string confFilePath, Handlers handlers)
    : loop_(loop),
      binFilePath_(std::move(binFilePath)),
      confFilePath_(std::move(confFilePath)),
      handlers_(std::move(handlers)),
      token_(lifetime_.token()) {}

RunnerThread::~RunnerThread() {
  lifetime_.revoke();
  {
    // A run that has not ended leaves OpenVPN with nobody to manage it: the service ends it.
    std::lock_guard lock(mutex_);
    SendDisconnectLocked();
  }
  thread_.request_stop();  // the stop callback wakes the blocked read
  if (thread_.joinable()) thread_.join();
}

void RunnerThread::Start() {
  thread_ = std::jthread([this](std::stop_token stop) { Run(std::move(stop)); });
}

void RunnerThread::SendStopRequest(bool switching) {
  std::lock_guard lock(mutex_);
  stopWanted_ = true;
  switching_ = switching;
  SendDisconnectLocked();
}

void RunnerThread::SendDisconnectLocked() {
  if (!requestSent_ || !socket_.IsOpen()) return;
  const std::string m = protocol::DisconnectRequest(switching_);
  socket_.Send(m.data(), m.size());
}

void RunnerThread::Post(std::function<void()> step) {
  loop_.post(token_, std::move(step));
}

void RunnerThread::Run(std::stop_token stop) {
  Post([h = handlers_.log] { h(kThreadStarted); });
  std::string reason;
  {
    // The wake-up: a read blocked on the socket returns at once.
    std::stop_callback wake(stop, [this] {
      std::lock_guard lock(mutex_);
      socket_.Shutdown();
    });
    reason = Exchange(stop);
    std::lock_guard lock(mutex_);
    socket_.Close();
  }
  if (stop.stop_requested()) return;  // the owner ended the run and hears nothing more
  if (!reason.empty()) {
    utils::DebugOut("OpenVPN exchange ended: " + reason);
    Post([h = handlers_.log, reason] { h(reason); });
  }
  Post([h = handlers_.log] { h(kThreadExit); });
  Post(handlers_.ended);
}

std::string RunnerThread::Exchange(std::stop_token stop) {
  using Client = platform::LocalMessageClient;
  const std::string path =
      Client::PathOf(protocol::PipeDirectory(), std::string(protocol::kPipeName));
  Client socket;
  const auto opened = socket.Open(path, kBusyWait);
  if (opened == Client::OpenResult::BusyTimedOut)
    return "cannot connect to the service at " + path + ": it stayed busy for 20 seconds";
  if (opened != Client::OpenResult::Opened)
    return "cannot connect to the service at " + path + ": " + socket.OpenError();
  // The request names the user's profile: only the system or this user may serve it.
  if (!socket.PeerIsSystemOrSelf())
    return "refused the service at " + path +
           ": it is served by a user who is neither the system nor this user";
  const std::string request = protocol::ConnectRequest(binFilePath_, confFilePath_);
  {
    std::lock_guard lock(mutex_);
    if (stop.stop_requested()) return {};
    socket_ = std::move(socket);
    if (!socket_.Send(request.data(), request.size()))
      return "cannot send the connect request to the service: " + ErrnoText(errno);
    requestSent_ = true;
    // A stop asked for before the request was out follows it at once.
    if (stopWanted_) SendDisconnectLocked();
  }
  return ReadRecords(stop);
}

std::string RunnerThread::ReadRecords(std::stop_token stop) {
  // One byte more than a record, so a longer message shows as one.
  std::vector<char> buffer(protocol::kRecordSize + 1);
  for (;;) {
    const long n = socket_.Receive(buffer.data(), buffer.size());
    if (stop.stop_requested()) return {};
    if (n < 0) return "reading from the service failed: " + ErrnoText(errno);
    if (n == 0) return "the service closed the connection before the run ended";
    const std::span<const char> message(buffer.data(), std::size_t(n));
    if (auto endpoint = protocol::ParseEndpointRecord(message)) {
      Post([h = handlers_.endpoint, endpoint = std::move(*endpoint)] { h(endpoint); });
      continue;
    }
    auto text = protocol::ParseRecord(message);
    if (!text) {
      // Nothing more from this connection is trusted; OpenVPN must not run on unmanaged.
      std::lock_guard lock(mutex_);
      SendDisconnectLocked();
      return "the service sent a malformed record (" + std::to_string(n) + " bytes)";
    }
    StripLineEnd(*text);
    const bool end = protocol::IsEndRecord(*text);
    Post([h = handlers_.line, line = std::move(*text)] { h(line); });
    if (end) return {};
  }
}

// ---------------------------------------------------------------------------------------------
// OpenVpnRunner

OpenVpnRunner::OpenVpnRunner(platform::MainLoop& loop, ILogSink* log) : loop_(loop), log_(log) {}

OpenVpnRunner::~OpenVpnRunner() {
  lifetime_.revoke();
  runnerThread_.reset();
}

void OpenVpnRunner::Start(OvpnProfile* AConf) {
  if (state_ == TOpenVPNState::opsStarted || state_ == TOpenVPNState::opsStarting) return;
  // Refusals first: a refused start leaves the runner as it was, ready for a valid one.
  OvpnProfile* conf = AConf ? AConf : profile_;
  if (!conf) throw std::runtime_error("must has OPENVPNCONFIG");
  if (binPath_.empty()) throw std::runtime_error("Error openvpn.exe file not found");
  if (runnerThread_) throw std::runtime_error("OpenVPN Thread already started");
  profile_ = conf;
  state_ = TOpenVPNState::opsStarting;  // silently: no event for this change
  managementEndpoint_ = {};
  assignedIp_.clear();
  stopRequested_ = false;
  switching_ = false;
  RunnerThread::Handlers handlers{
      [this](const std::string& text) { AddLog(text); },
      [this](const std::string& line) { LineAvailable(line); },
      [this](const protocol::ManagementEndpoint& endpoint) { managementEndpoint_ = endpoint; },
      [this] { ThreadTerminated(); },
  };
  runnerThread_ =
      std::make_unique<RunnerThread>(loop_, binPath_, profile_->FilePath(), std::move(handlers));
  runnerThread_->Start();
}

void OpenVpnRunner::Stop(bool switching) {
  if (state_ == TOpenVPNState::opsStopped || state_ == TOpenVPNState::opsStopping) return;
  stopRequested_ = true;
  switching_ = switching;
  SetState(TOpenVPNState::opsStopping);
  assignedIp_.clear();
  // Ask the service at once rather than after OpenVPN's next line, which may be a minute away
  // while it is still trying to reach its server. Inside a line's handling the request follows
  // the line.
  if (runnerThread_ && !inLine_) runnerThread_->SendStopRequest(switching_);
}

void OpenVpnRunner::Abort() {
  runnerThread_.reset();
  SetState(TOpenVPNState::opsStopped);
}

void OpenVpnRunner::TunnelUp(const std::string& address) {
  if (stopRequested_ || state_ == TOpenVPNState::opsStopping) return;
  assignedIp_ = address;
  SetState(TOpenVPNState::opsStarted);
}

void OpenVpnRunner::TunnelDown() {
  if (stopRequested_ || state_ != TOpenVPNState::opsStarted) return;
  assignedIp_.clear();
  SetState(TOpenVPNState::opsStarting);
}

void OpenVpnRunner::SetState(TOpenVPNState AState) {
  if (AState == state_) return;
  state_ = AState;
  if (onStateChange_) onStateChange_(state_);
}

void OpenVpnRunner::ThreadTerminated() {
  runnerThread_.reset();  // its last post: the join is immediate
  SetState(TOpenVPNState::opsStopped);
}

void OpenVpnRunner::LineAvailable(const std::string& ALine) {
  const platform::ReceiverToken alive = lifetime_.token();
  AddLog(ALine);
  inLine_ = true;
  try {
    ParseLine(ALine);
  } catch (const std::exception& e) {
    // A handler that fails leaves the run unmanaged: the service ends OpenVPN.
    if (alive.expired()) return;
    inLine_ = false;
    utils::DebugOut(std::string("OpenVPN exchange ended: ") + e.what());
    AddLog(e.what());
    Abort();
    return;
  }
  // An event handler may have freed the runner.
  if (alive.expired()) return;
  inLine_ = false;
  // While stopping, the service is asked again after every line until the run has ended.
  const bool stopping = stopRequested_ || state_ == TOpenVPNState::opsStopping;
  if (stopping && runnerThread_ && !protocol::IsEndRecord(ALine))
    runnerThread_->SendStopRequest(switching_);
}

void OpenVpnRunner::AddLog(const std::string& text) {
  if (log_) log_->AddLog(text);
}

}  // namespace tarnwick::engine
