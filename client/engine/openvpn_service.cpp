#include "client/engine/openvpn_service.h"

#include <exception>

#include "client/engine/management_logic.h"
#include "client/engine/openvpn.h"
#include "protocol/ovpn_protocol.h"
#include "utils/process_utils.h"

namespace tarnwick::engine {

TOpenVPNService::TOpenVPNService(platform::MainLoop& loop, ILogSink* log)
    : loop_(loop),
      log_(log),
      FManagementLogic(std::make_unique<TdmManagementLogic>()),
      FOpenVPN(std::make_unique<TOpenVPN>(loop, log)) {}

TOpenVPNService::~TOpenVPNService() {
  // The runner first: nothing of it reaches the management client afterwards.
  FOpenVPN.reset();
  FManagementLogic.reset();
}

void TOpenVPNService::Connect(TOpenVPNConf* AConfig, const std::string&, const std::string&) {
  FDisconnectedReason = TDisconnectedReason::drsNormal;
  Connect(AConfig);
}

void TOpenVPNService::Connect(TOpenVPNConf* AConfig) {
  if (Connected()) return;
  DoProgressStatus(TOVPNProgressStatus::opvpConnecting);
  FOpenVPN->SetOnStateChange([this](TOpenVPNState s) { OpenVPNStateChange(s); });
  FOpenVPN->SetOnManagementReady([this](TOpenVPN&) { ManagementReady(); });
  FOpenVPN->SetBinFilePath(FOpenVPNBin);
  FOpenVPN->Start(AConfig);
}

void TOpenVPNService::Disconnect() {
  switch (FOpenVPN->State()) {
    case TOpenVPNState::opsStarted:
      try {
        FManagementLogic->SendCommand("exit");
      } catch (const std::exception& e) {
        // The management connection is gone; the service still ends OpenVPN below.
        utils::DebugOut(std::string("management exit: ") + e.what());
      }
      FOpenVPN->Stop();
      break;
    case TOpenVPNState::opsManageDisconnected:
      // The tunnel may still be up with nobody managing it: end it all the same.
      if (FOpenVPN->Thread()) FOpenVPN->Stop();
      break;
    case TOpenVPNState::opsStarting: {
      FOpenVPN->Stop();
      loop_.processUntil([this] { return !FOpenVPN->Thread(); }, disconnectWait_);
      // Bound reached (the service does not answer), or a refused start left no thread to end
      // the run: end it here, so the run always ends stopped and reported.
      if (FOpenVPN->State() != TOpenVPNState::opsStopped) FOpenVPN->Abort();
      break;
    }
    default:
      break;
  }
}

void TOpenVPNService::CancelConnect() {
  FDisconnectedReason = TDisconnectedReason::drsCancelled;
  Disconnect();
}

bool TOpenVPNService::Connected() const {
  return FOpenVPN->State() == TOpenVPNState::opsStarted;
}

void TOpenVPNService::OpenVPNStateChange(TOpenVPNState AState) {
  switch (AState) {
    case TOpenVPNState::opsStarted:
      if (FOnConnected) FOnConnected(*this);
      DoProgressStatus(TOVPNProgressStatus::opvpConnected);
      break;
    case TOpenVPNState::opsStopped:
      DoProgressStatus(TOVPNProgressStatus::opvpDisconnected);
      break;
    case TOpenVPNState::opsError:
      FDisconnectedReason = TDisconnectedReason::drsError;
      DoProgressStatus(TOVPNProgressStatus::opvpError);
      break;
    case TOpenVPNState::opsManageDisconnected:
      FManagementLogic->Disconnect();
      break;
    default:
      break;
  }
}

void TOpenVPNService::ManagementReady() {
  const std::string endpoint = FOpenVPN->ManagementEndpoint();
  if (endpoint.empty()) {
    ManagementFailed("the service named no management socket for this run");
    return;
  }
  // Off the main thread: the connect may take seconds when OpenVPN is slow to listen. The
  // tunnel counts as up only when this connection, which only this user can open, says so.
  FManagementLogic->ConnectToEndpoint(
      loop_, endpoint, [this](const ManagementState& state) { StateNotified(state); },
      [this](const std::string& error) {
        if (!error.empty()) ManagementFailed(error);
      });
}

void TOpenVPNService::StateNotified(const ManagementState& state) {
  // A notification that arrives after the run's end is about a run that is over.
  if (IsConnectedSuccess(state) && FOpenVPN->Thread()) FOpenVPN->TunnelUp(state.localAddress);
}

void TOpenVPNService::ManagementFailed(const std::string& error) {
  // Nobody can release OpenVPN's hold: the service ends it and the run ends stopped.
  utils::DebugOut("management client: " + error);
  if (log_) log_->AddLog("management client: " + error);
  if (FOpenVPN->State() != TOpenVPNState::opsStopped) FOpenVPN->Abort();
}

void TOpenVPNService::DoProgressStatus(TOVPNProgressStatus AProg) {
  if (FOnProgressStatus) FOnProgressStatus(AProg);
}

}  // namespace tarnwick::engine
