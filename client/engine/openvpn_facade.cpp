#include "client/engine/openvpn_facade.h"

#include <exception>

#include "client/engine/management_client.h"
#include "client/engine/openvpn_runner.h"
#include "protocol/ovpn_protocol.h"
#include "utils/process_utils.h"

namespace tarnwick::engine {

OpenVpnFacade::OpenVpnFacade(platform::MainLoop& loop, ILogSink* log)
    : loop_(loop),
      log_(log),
      management_(std::make_unique<ManagementClient>()),
      runner_(std::make_unique<OpenVpnRunner>(loop, log)) {}

OpenVpnFacade::~OpenVpnFacade() {
  // The runner first: nothing of it reaches the management client afterwards.
  runner_.reset();
  management_.reset();
}

void OpenVpnFacade::Connect(OvpnProfile* AConfig, const std::string& AUsername,
                            const std::string& APass) {
  disconnectedReason_ = TDisconnectedReason::drsNormal;
  // A run in progress keeps its own account; the new one is used only when this starts one.
  if (runner_->State() == TOpenVPNState::opsStopped) login_ = AccountLogin(AUsername, APass);
  try {
    Connect(AConfig);
  } catch (...) {
    if (!runner_->Thread()) login_.Clear();
    throw;
  }
}

void OpenVpnFacade::Connect(OvpnProfile* AConfig) {
  if (Connected()) return;
  DoProgressStatus(TOVPNProgressStatus::opvpConnecting);
  runner_->SetOnStateChange([this](TOpenVPNState s) { OpenVPNStateChange(s); });
  runner_->SetOnManagementReady([this](OpenVpnRunner&) { ManagementReady(); });
  runner_->SetBinFilePath(openvpnBin_);
  runner_->Start(AConfig);
}

void OpenVpnFacade::Disconnect(bool switching) {
  switch (runner_->State()) {
    case TOpenVPNState::opsStarted:
      try {
        management_->SendCommand("exit");
      } catch (const std::exception& e) {
        // The management connection is gone; the service still ends OpenVPN below.
        utils::DebugOut(std::string("management exit: ") + e.what());
      }
      runner_->Stop(switching);
      break;
    case TOpenVPNState::opsManageDisconnected:
      // The tunnel may still be up with nobody managing it: end it all the same.
      if (runner_->Thread()) runner_->Stop(switching);
      break;
    case TOpenVPNState::opsStarting: {
      runner_->Stop(switching);
      loop_.processUntil([this] { return !runner_->Thread(); }, disconnectWait_);
      // Bound reached (the service does not answer), or a refused start left no thread to end
      // the run: end it here, so the run always ends stopped and reported.
      if (runner_->State() != TOpenVPNState::opsStopped) runner_->Abort();
      break;
    }
    default:
      break;
  }
}

void OpenVpnFacade::CancelConnect() {
  disconnectedReason_ = TDisconnectedReason::drsCancelled;
  Disconnect();
}

bool OpenVpnFacade::Connected() const {
  return runner_->State() == TOpenVPNState::opsStarted;
}

void OpenVpnFacade::OpenVPNStateChange(TOpenVPNState AState) {
  switch (AState) {
    case TOpenVPNState::opsStarted:
      if (onConnected_) onConnected_(*this);
      DoProgressStatus(TOVPNProgressStatus::opvpConnected);
      break;
    case TOpenVPNState::opsStarting:
      // Only a run that was up comes back here (a reconnect): Connecting until it is up again.
      DoProgressStatus(TOVPNProgressStatus::opvpConnecting);
      break;
    case TOpenVPNState::opsStopped:
      login_.Clear();
      DoProgressStatus(TOVPNProgressStatus::opvpDisconnected);
      break;
    case TOpenVPNState::opsError:
      disconnectedReason_ = TDisconnectedReason::drsError;
      DoProgressStatus(TOVPNProgressStatus::opvpError);
      break;
    case TOpenVPNState::opsManageDisconnected:
      management_->Disconnect();
      break;
    default:
      break;
  }
}

void OpenVpnFacade::ManagementReady() {
  const protocol::ManagementEndpoint& endpoint = runner_->ManagementEndpoint();
  if (endpoint.socketPath.empty() && endpoint.port == 0) {
    ManagementFailed("the service named no management endpoint for this run");
    return;
  }
  // Off the main thread: the connect may take seconds when OpenVPN is slow to listen. The
  // tunnel counts as up only when this connection, which only this user can open (the socket's
  // access, or the port's password), says so.
  management_->ConnectToEndpoint(
      loop_, endpoint, login_, [this](const ManagementState& state) { StateNotified(state); },
      [this](const PasswordEvent& event) { PasswordHandled(event); },
      [this](const std::string& error) {
        if (!error.empty()) ManagementFailed(error);
      });
}

void OpenVpnFacade::PasswordHandled(const PasswordEvent& event) {
  using Kind = PasswordEvent::Kind;
  const auto log = [this](const std::string& text) {
    if (log_) log_->AddLog(text);
  };
  log(event.line);
  switch (event.kind) {
    case Kind::Answered:
      log("management: " + event.detail);
      log("management: " + std::string(kMaskedPasswordCommand));
      return;
    case Kind::Refused:
      log("management: the VPN server refused the account's user name or password");
      break;
    case Kind::Unanswerable:
      log("management: cannot answer OpenVPN: it asks for " + event.detail);
      break;
    case Kind::Unsendable:
      log("management: cannot send the account's user name and password: the user name is "
          "empty or one of them holds a line break");
      break;
  }
  // The management client has told OpenVPN to end; the service makes sure it does.
  login_.Clear();
  if (runner_->Thread()) runner_->Stop();
}

void OpenVpnFacade::StateNotified(const ManagementState& state) {
  // A notification that arrives after the run's end is about a run that is over.
  if (!runner_->Thread()) return;
  if (IsConnectedSuccess(state)) runner_->TunnelUp(state.localAddress);
  if (IsReconnecting(state)) runner_->TunnelDown();
}

void OpenVpnFacade::ManagementFailed(const std::string& error) {
  // Nobody can release OpenVPN's hold: the service ends it and the run ends stopped.
  utils::DebugOut("management client: " + error);
  if (log_) log_->AddLog("management client: " + error);
  if (runner_->State() != TOpenVPNState::opsStopped) runner_->Abort();
}

void OpenVpnFacade::DoProgressStatus(TOVPNProgressStatus AProg) {
  if (onProgressStatus_) onProgressStatus_(AProg);
}

}  // namespace tarnwick::engine
