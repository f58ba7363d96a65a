/*
 * Connects to a TCP management port with up to kAttempts tries, then sends "hold release" and
 * "state on". Connect does this on the caller's thread; ConnectInBackground does it on a stoppable
 * worker whose results reach the main loop as posts tagged with lifetime_'s token. Send writes one
 * command and logs at most one reply line. SendCommand joins the worker first, so the connect's
 * commands go out before any later one. Prepare, Disconnect and the destructor stop the worker
 * before FTCPCLient is replaced or released, because the worker uses it.
 */
#include "client/engine/management_logic.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/tcp_client.h"
#include "utils/process_utils.h"

namespace tarnwick::engine {
namespace {

// The management port is on this machine: a connection either comes at once or not at all.
constexpr std::chrono::milliseconds kConnectTimeout{5000};
// Once a reply has begun, the rest of its line is waited for at most this long.
constexpr std::chrono::milliseconds kLineTimeout{5000};

[[noreturn]] void NotConnected() {
  throw std::runtime_error("error not connected");
}

}  // namespace

TdmManagementLogic::TdmManagementLogic() = default;

TdmManagementLogic::~TdmManagementLogic() {
  // The token is revoked before the join, so anything the worker posts from here on carries a
  // token that is no longer valid.
  lifetime_.revoke();
  StopWorker();
}

void TdmManagementLogic::StopWorker() {
  worker_.request_stop();
  if (worker_.joinable()) worker_.join();
}

bool TdmManagementLogic::Prepare(int APort) {
  StopWorker();
  // Only ports 0 to 65535 pass; a port of 70000, for example, fails and also drops any earlier
  // client.
  if (APort < 0 || APort > 0xFFFF) {
    FTCPCLient.reset();
    return false;
  }
  FTCPCLient = std::make_unique<platform::TcpClient>();
  return true;
}

bool TdmManagementLogic::Attach(const std::string& AHost, int APort, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any pause;
  for (int attempt = 0; attempt < kAttempts && !stop.stop_requested(); ++attempt) {
    std::string error;
    if (FTCPCLient->Connect(AHost, APort, kConnectTimeout, error)) return true;
    utils::DebugOut("management connect to " + AHost + ":" + std::to_string(APort) + ": " + error);
    std::unique_lock lock(mutex);
    // The predicate is never true, so this only sleeps for kRetryDelay, waking early when a stop
    // is requested; it also sleeps after the last failed attempt.
    pause.wait_for(lock, stop, kRetryDelay, [] { return false; });
  }
  return false;
}

bool TdmManagementLogic::Connect(const std::string& AHost, int APort) {
  if (!Prepare(APort)) return false;
  if (Attach(AHost, APort, {})) tcpClientConnected();
  Send("hold release");
  Send("state on");
  return true;
}

void TdmManagementLogic::ConnectInBackground(platform::MainLoop& loop, const std::string& AHost,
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
          // A stopped worker reports "error not connected" through done and sends nothing.
          if (stop.stop_requested()) NotConnected();
          Send("hold release");
          Send("state on");
        } catch (const std::exception& e) {
          error = e.what();
        }
        loop.post(token, [done, error] { done(error); });
      });
}

void TdmManagementLogic::SendCommand(const std::string& ACmd) {
  if (worker_.joinable()) worker_.join();  // the connect's own commands go first
  Send(ACmd);
}

void TdmManagementLogic::Send(const std::string& ACmd) {
  if (!FTCPCLient || !FTCPCLient->Connected()) NotConnected();
  if (!FTCPCLient->Write(ACmd + "\r\n")) NotConnected();
  // No reply within kReplyWait is not an error; the command counts as sent.
  if (!FTCPCLient->WaitReadable(kReplyWait)) return;
  std::string reply;
  if (FTCPCLient->ReadLine(reply, kLineTimeout)) utils::DebugOut(reply);
}

void TdmManagementLogic::Disconnect() {
  StopWorker();
  if (!FTCPCLient) return;
  if (!FTCPCLient->Connected()) return;
  FTCPCLient->Close();
  FTCPCLient.reset();
}

void TdmManagementLogic::tcpClientConnected() {
  if (FOnConnected) FOnConnected(*this);
}

}  // namespace tarnwick::engine
