#include "client/engine/management_logic.h"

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
TdmManagementLogic::~TdmManagementLogic() = default;

bool TdmManagementLogic::Connect(const std::string& AHost, int APort) {
  if (APort < 0 || APort > 0xFFFF) {
    FTCPCLient.reset();
    return false;
  }
  FTCPCLient = std::make_unique<platform::TcpClient>();
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string error;
    if (FTCPCLient->Connect(AHost, APort, kConnectTimeout, error)) {
      tcpClientConnected();
      break;
    }
    utils::DebugOut("management connect to " + AHost + ":" + std::to_string(APort) + ": " + error);
    std::this_thread::sleep_for(kRetryDelay);
  }
  SendCommand("hold release");
  SendCommand("state on");
  return true;
}

void TdmManagementLogic::SendCommand(const std::string& ACmd) {
  if (!FTCPCLient || !FTCPCLient->Connected()) NotConnected();
  if (!FTCPCLient->Write(ACmd + "\r\n")) NotConnected();
  if (!FTCPCLient->WaitReadable(kReplyWait)) return;
  std::string reply;
  if (FTCPCLient->ReadLine(reply, kLineTimeout)) utils::DebugOut(reply);
}

void TdmManagementLogic::Disconnect() {
  if (!FTCPCLient) return;
  if (!FTCPCLient->Connected()) return;
  FTCPCLient->Close();
  FTCPCLient.reset();
}

void TdmManagementLogic::tcpClientConnected() {
  if (FOnConnected) FOnConnected(*this);
}

}  // namespace tarnwick::engine
