#include "client/engine/management_client.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "client/engine/account_login.h"
#include "platform/tcp_client.h"
#include "protocol/ovpn_protocol.h"
#include "utils/process_utils.h"

namespace tarnwick::engine {
namespace {

// The management port is on this machine: a connection either comes at once or not at all.
constexpr std::chrono::milliseconds kConnectTimeout{5000};
// Once a reply has begun, the rest of its line is waited for at most this long.
constexpr std::chrono::milliseconds kLineTimeout{5000};
// What OpenVPN's management interface says first when it has a password.
constexpr std::string_view kPasswordPrompt = "ENTER PASSWORD:";
// How long the password exchange waits at a time before it looks for a stop.
constexpr std::chrono::milliseconds kLoginSlice{100};

[[noreturn]] void NotConnected() {
  throw std::runtime_error("error not connected");
}

}  // namespace

ManagementClient::ManagementClient() = default;

ManagementClient::~ManagementClient() {
  lifetime_.revoke();
  StopWorker();
}

void ManagementClient::StopWorker() {
  worker_.request_stop();
  if (worker_.joinable()) worker_.join();
}

bool ManagementClient::Prepare(int APort) {
  StopWorker();
  serving_ = false;
  if (APort < 0 || APort > 0xFFFF) {
    socket_.reset();
    return false;
  }
  socket_ = std::make_unique<platform::TcpClient>();
  return true;
}

bool ManagementClient::Attach(const std::string& AHost, int APort, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any pause;
  for (int attempt = 0; attempt < kAttempts && !stop.stop_requested(); ++attempt) {
    std::string error;
    if (socket_->Connect(AHost, APort, kConnectTimeout, error)) return true;
    utils::DebugOut("management connect to " + AHost + ":" + std::to_string(APort) + ": " + error);
    std::unique_lock lock(mutex);
    pause.wait_for(lock, stop, kRetryDelay, [] { return false; });
  }
  return false;
}

bool ManagementClient::Connect(const std::string& AHost, int APort) {
  if (!Prepare(APort)) return false;
  if (Attach(AHost, APort, {})) tcpClientConnected();
  Send("hold release");
  Send("state on");
  return true;
}

void ManagementClient::ConnectInBackground(platform::MainLoop& loop, const std::string& AHost,
                                           int APort,
                                           std::function<void(const std::string&)> done) {
  if (!Prepare(APort)) {
    loop.post(lifetime_.token(), [done] { done("invalid management port"); });
    return;
  }
  worker_ = std::jthread(
      [this, &loop, AHost, APort, done, token = lifetime_.token()](std::stop_token stop) {
        if (Attach(AHost, APort, stop)) loop.post(token, [this] { tcpClientConnected(); });
        std::string error;
        try {
          if (stop.stop_requested()) NotConnected();
          Send("hold release");
          Send("state on");
        } catch (const std::exception& e) {
          error = e.what();
        }
        loop.post(token, [done, error] { done(error); });
      });
}

// What one endpoint worker works with; the worker's alone.
struct ManagementClient::EndpointRun {
  AccountLogin login;
  std::function<void(const ManagementState&)> onState;   // posts to the main thread
  std::function<void(const PasswordEvent&)> onPassword;  // posts to the main thread
  std::function<void(const std::string&)> released;
  std::function<void()> connected;  // posts OnConnected
  // Cleared once a password request has ended the run: nothing is answered after that.
  bool answering = true;
  // The password of a TCP endpoint, wiped when the worker ends.
  std::string password;
};

void ManagementClient::ConnectToEndpoint(platform::MainLoop& loop,
                                         const protocol::ManagementEndpoint& endpoint,
                                         const AccountLogin& login,
                                         std::function<void(const ManagementState&)> onState,
                                         std::function<void(const PasswordEvent&)> onPassword,
                                         std::function<void(const std::string&)> done) {
  StopWorker();
  socket_ = std::make_unique<platform::TcpClient>();
  {
    std::lock_guard lock(queueMutex_);
    queue_.clear();
  }
  serving_ = true;
  const auto token = lifetime_.token();
  worker_ = std::jthread([this, &loop, endpoint = protocol::ManagementEndpoint(endpoint),
                          login = AccountLogin(login), onState, onPassword, done,
                          token](std::stop_token stop) mutable {
    bool reported = false;
    EndpointRun run;
    run.login = login;
    login.Clear();
    run.released = [&](const std::string& error) {
      if (reported) return;
      reported = true;
      loop.post(token, [done, error] { done(error); });
    };
    run.onState = [&](const ManagementState& state) {
      loop.post(token, [onState, state] { onState(state); });
    };
    run.onPassword = [&](const PasswordEvent& event) {
      loop.post(token, [onPassword, event] { onPassword(event); });
    };
    run.connected = [&] { loop.post(token, [this] { tcpClientConnected(); }); };
    run.password = endpoint.password;
    endpoint.password.clear();
    const std::string reason = Serve(endpoint, run, stop);
    WipeText(run.password);
    // After the hold was released, a connection that ends is OpenVPN's business: its output
    // says so. Before, the run cannot go on.
    if (!reason.empty()) {
      utils::DebugOut("management client: " + reason);
      run.released(reason);
    }
  });
}

std::string ManagementClient::Serve(const protocol::ManagementEndpoint& endpoint, EndpointRun& run,
                                    std::stop_token stop) {
  const bool local = !endpoint.socketPath.empty();
  const std::string where =
      local ? endpoint.socketPath
            : std::string(protocol::kManagementHost) + ":" + std::to_string(endpoint.port);
  std::string error;
  bool connected = false;
  std::mutex mutex;
  std::condition_variable_any pause;
  for (int attempt = 0; attempt < kAttempts && !stop.stop_requested(); ++attempt) {
    connected = local ? socket_->ConnectLocal(endpoint.socketPath, error)
                      : socket_->Connect(std::string(protocol::kManagementHost), endpoint.port,
                                         kConnectTimeout, error);
    if (connected) break;
    utils::DebugOut("management connect to " + where + ": " + error);
    std::unique_lock lock(mutex);
    pause.wait_for(lock, stop, kRetryDelay, [] { return false; });
  }
  if (stop.stop_requested()) return {};
  if (!connected) return "cannot connect to " + where + ": " + error;
  if (local) {
    // OpenVPN runs as root; a listener of any other user is not the service's OpenVPN and
    // hears nothing from us (above all no password).
    if (!socket_->PeerIsRoot()) {
      socket_->Close();
      return "refused the management socket " + where + ": it is not served by root";
    }
  } else if (std::string refused = LogIn(run.password, stop); !refused.empty()) {
    socket_->Close();
    return refused + " (" + where + ")";
  }
  if (stop.stop_requested()) return {};
  run.connected();
  // Notifications on before the release, so not one state change is missed.
  if (!socket_->Write("state on\r\n") || !socket_->Write("hold release\r\n"))
    return "error not connected";
  ManagementLineReader reader;
  bool holdReleased = false;
  bool writeFailed = false;
  using Clock = std::chrono::steady_clock;
  Clock::time_point lastRelease = Clock::now();
  std::optional<Clock::time_point> releaseAt;  // a hold after a restart, released then
  char buffer[4096];
  while (!stop.stop_requested()) {
    if (!SendQueued()) return "error not connected";
    if (releaseAt && Clock::now() >= *releaseAt) {
      releaseAt.reset();
      lastRelease = Clock::now();
      if (!socket_->Write("hold release\r\n")) return "error not connected";
    }
    const long n = socket_->ReadSome(buffer, sizeof buffer, std::chrono::milliseconds(100));
    if (n == 0) continue;
    if (n < 0) return "the management connection was closed";
    const bool ok = reader.feed(
        std::string_view(buffer, static_cast<std::size_t>(n)), [&](std::string_view line) {
          if (auto state = ParseStateLine(line)) {
            run.onState(*state);
          } else if (auto request = ParsePasswordLine(line)) {
            if (!AnswerPassword(line, *request, run)) writeFailed = true;
          } else {
            utils::DebugOut(std::string(line));
          }
          if (!holdReleased && line.starts_with("SUCCESS: hold release")) {
            holdReleased = true;
            run.released({});
          } else if (auto pause = HoldPause(line); holdReleased && pause) {
            // OpenVPN holds again at every restart (a reconnect): the
            // run goes on after the pause.
            const auto since =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastRelease);
            releaseAt = Clock::now() + HoldReleaseDelay(*pause, since);
          }
        });
    if (writeFailed) return "error not connected";
    if (!ok) {
      socket_->Close();
      return "a management line ran over " + std::to_string(ManagementLineReader::kMaxLine) +
             " bytes; connection closed";
    }
  }
  SendQueued();  // "exit" asked for just before the stop still leaves
  return {};
}

std::string ManagementClient::LogIn(const std::string& password, std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  // Waits in short slices, so a stop is seen within one.
  auto deadline = Clock::now() + kLineTimeout;
  const auto slice = [&] {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return std::clamp(left, std::chrono::milliseconds(0), kLoginSlice);
  };
  // OpenVPN asks first, with a prompt that ends without a line break; anything sent before it
  // would be taken as a wrong password.
  std::string prompt;
  char buffer[256];
  while (prompt.find(kPasswordPrompt) == std::string::npos) {
    if (stop.stop_requested()) return {};
    if (Clock::now() >= deadline || prompt.size() > ManagementLineReader::kMaxLine)
      return "the management interface did not ask for its password";
    const long n = socket_->ReadSome(buffer, sizeof buffer, slice());
    if (n < 0) return "the management connection was closed before the password was asked for";
    prompt.append(buffer, static_cast<std::size_t>(n));
  }
  std::string answer = password + "\r\n";
  const bool sent = socket_->Write(answer);
  WipeText(answer);
  if (!sent) return "error not connected";
  deadline = Clock::now() + kLineTimeout;
  std::string reply;
  while (!socket_->ReadLine(reply, slice())) {
    if (stop.stop_requested()) return {};
    if (!socket_->Connected() || Clock::now() >= deadline)
      return "the management interface did not answer the password";
  }
  if (!reply.starts_with("SUCCESS:"))
    return "the management interface refused the password: " + reply;
  return {};
}

bool ManagementClient::AnswerPassword(std::string_view line, const PasswordRequest& request,
                                      EndpointRun& run) {
  using Kind = PasswordEvent::Kind;
  PasswordEvent event;
  event.line = std::string(line);
  switch (request.kind) {
    case PasswordRequestKind::Ignored:
      return true;  // an auth token is a secret too: not even the debug output sees it
    case PasswordRequestKind::NeedAuth:
      if (!run.answering) return true;
      if (auto answer = AuthAnswer(run.login.user, run.login.password)) {
        const bool sent =
            socket_->Write((*answer)[0] + "\r\n") && socket_->Write((*answer)[1] + "\r\n");
        event.kind = Kind::Answered;
        event.detail = (*answer)[0];
        for (auto& command : *answer) WipeText(command);
        run.onPassword(event);
        return sent;
      }
      event.kind = Kind::Unsendable;
      break;
    case PasswordRequestKind::AuthRefused:
      event.kind = Kind::Refused;
      break;
    case PasswordRequestKind::Unanswerable:
      event.kind = Kind::Unanswerable;
      event.detail = request.what;
      break;
  }
  // The run cannot succeed: OpenVPN ends now rather than asking again, and the credentials go.
  const bool wasAnswering = run.answering;
  run.answering = false;
  run.login.Clear();
  run.onPassword(event);
  return !wasAnswering || socket_->Write("signal SIGTERM\r\n");
}

bool ManagementClient::SendQueued() {
  std::vector<std::string> commands;
  {
    std::lock_guard lock(queueMutex_);
    commands.swap(queue_);
  }
  for (const auto& command : commands) {
    if (!socket_->Write(command + "\r\n")) return false;
  }
  return true;
}

void ManagementClient::SendCommand(const std::string& ACmd) {
  if (serving_) {
    // The endpoint worker owns the connection; it sends the command within 100 ms.
    if (!worker_.joinable()) NotConnected();
    std::lock_guard lock(queueMutex_);
    queue_.push_back(ACmd);
    return;
  }
  if (worker_.joinable()) worker_.join();  // the connect's own commands go first
  Send(ACmd);
}

void ManagementClient::Send(const std::string& ACmd) {
  if (!socket_ || !socket_->Connected()) NotConnected();
  if (!socket_->Write(ACmd + "\r\n")) NotConnected();
  if (!socket_->WaitReadable(kReplyWait)) return;
  std::string reply;
  if (socket_->ReadLine(reply, kLineTimeout)) utils::DebugOut(reply);
}

void ManagementClient::Disconnect() {
  StopWorker();
  serving_ = false;
  if (!socket_) return;
  if (!socket_->Connected()) return;
  socket_->Close();
  socket_.reset();
}

void ManagementClient::tcpClientConnected() {
  if (onConnected_) onConnected_(*this);
}

}  // namespace tarnwick::engine
