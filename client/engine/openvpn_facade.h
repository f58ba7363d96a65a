#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "client/engine/account_login.h"
#include "client/engine/log_sink.h"
#include "client/engine/management_line.h"
#include "client/engine/types.h"
#include "platform/main_loop.h"

namespace tarnwick::engine {

class OpenVpnRunner;
class OvpnProfile;
class ManagementClient;
class OpenVpnFacade;
struct PasswordEvent;

using TOnProgressStatus = std::function<void(TOVPNProgressStatus AProg)>;
using TOnServiceConnected = std::function<void(OpenVpnFacade& Sender)>;

// The OpenVPN facade (TOpenVPNService): the runner and the management client behind connect,
// disconnect and progress reports. Main thread only; every event is raised there.
//
// Reports of typical runs, in order:
//   connects, ends later:        opvpConnecting, opvpConnected, opvpDisconnected
//   error line from OpenVPN:     opvpConnecting, opvpError, opvpDisconnected (reason drsError)
//   authentication rejected (also the server refusing the account's user name and password
//   on the management connection, and a password request the client cannot answer):
//                                opvpConnecting, opvpDisconnected
//   service unreachable, failed exchange, management client cannot connect:
//                                opvpConnecting, opvpDisconnected
//   up, then OpenVPN reconnects: ..., opvpConnected, opvpConnecting, opvpConnected (OnConnected
//                                again): not an error
// OnConnected fires once a run is up, just before opvpConnected.
class OpenVpnFacade {
 public:
  // log may be null.
  OpenVpnFacade(platform::MainLoop& loop, ILogSink* log);
  ~OpenVpnFacade();
  OpenVpnFacade(const OpenVpnFacade&) = delete;
  OpenVpnFacade& operator=(const OpenVpnFacade&) = delete;

  // Sets DisconnectedReason to drsNormal, then Connect(AConfig). The account's user name and
  // password answer OpenVPN's request for them on the run's management connection; they are
  // kept in memory until the run ends, then wiped.
  void Connect(OvpnProfile* AConfig, const std::string& AUsername, const std::string& APass);
  // Reports opvpConnecting and starts a run, unless one is up (then nothing at all). The
  // runner's errors go to the caller.
  void Connect(OvpnProfile* AConfig);
  // Ends a run that is up or starting, and always has the service end OpenVPN; the run ends in
  // opsStopped with opvpDisconnected reported. While starting it waits (serving the loop) for
  // the run to end, at most DisconnectWait; then it ends the run from the client side.
  // switching: the user connects again at once, and the service holds the kill switch.
  void Disconnect(bool switching = false);
  // DisconnectedReason := drsCancelled, then Disconnect.
  void CancelConnect();

  // True exactly when the run is up (runner state opsStarted).
  bool Connected() const;
  TDisconnectedReason DisconnectedReason() const { return disconnectedReason_; }
  // Folder of the openvpn executable, without a final '/'; given to the runner at every
  // connect.
  void SetOpenVPNBin(std::string dir) { openvpnBin_ = std::move(dir); }
  OpenVpnRunner& OpenVPN() { return *runner_; }

  void SetOnConnected(TOnServiceConnected h) { onConnected_ = std::move(h); }
  void SetOnProgressStatus(TOnProgressStatus h) { onProgressStatus_ = std::move(h); }

  // The bound of Disconnect's wait while a run is starting.
  void SetDisconnectWait(std::chrono::milliseconds wait) { disconnectWait_ = wait; }
  static constexpr std::chrono::milliseconds kDisconnectWait{30000};

 private:
  void OpenVPNStateChange(TOpenVPNState AState);
  void ManagementReady();
  void ManagementFailed(const std::string& error);
  void StateNotified(const ManagementState& state);
  void PasswordHandled(const PasswordEvent& event);
  void DoProgressStatus(TOVPNProgressStatus AProg);

  platform::MainLoop& loop_;
  ILogSink* log_;
  std::unique_ptr<ManagementClient> management_;
  std::unique_ptr<OpenVpnRunner> runner_;
  TOnServiceConnected onConnected_;
  TOnProgressStatus onProgressStatus_;
  TDisconnectedReason disconnectedReason_ = TDisconnectedReason::drsCancelled;
  std::string openvpnBin_;
  AccountLogin login_;  // of the run in progress; cleared when it ends
  std::chrono::milliseconds disconnectWait_ = kDisconnectWait;
};

}  // namespace tarnwick::engine
