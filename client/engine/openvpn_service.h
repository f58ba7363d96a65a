#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "client/engine/log_sink.h"
#include "client/engine/management_line.h"
#include "client/engine/types.h"
#include "platform/main_loop.h"

namespace tarnwick::engine {

class TOpenVPN;
class TOpenVPNConf;
class TdmManagementLogic;
class TOpenVPNService;

using TOnProgressStatus = std::function<void(TOVPNProgressStatus AProg)>;
using TOnServiceConnected = std::function<void(TOpenVPNService& Sender)>;

// The OpenVPN facade: the runner and the management client behind connect, disconnect and
// progress reports. Main thread only; every event is raised there.
//
// Reports of typical runs, in order:
//   connects, ends later:        opvpConnecting, opvpConnected, opvpDisconnected
//   error line from OpenVPN:     opvpConnecting, opvpError, opvpDisconnected (reason drsError)
//   authentication rejected:     opvpConnecting, opvpDisconnected
//   service unreachable, failed exchange, management client cannot connect:
//                                opvpConnecting, opvpDisconnected
// OnConnected fires once a run is up, just before opvpConnected.
class TOpenVPNService {
 public:
  // log may be null.
  TOpenVPNService(platform::MainLoop& loop, ILogSink* log);
  ~TOpenVPNService();
  TOpenVPNService(const TOpenVPNService&) = delete;
  TOpenVPNService& operator=(const TOpenVPNService&) = delete;

  // Sets DisconnectedReason to drsNormal, then Connect(AConfig). The credentials are not used.
  void Connect(TOpenVPNConf* AConfig, const std::string& AUsername, const std::string& APass);
  // Reports opvpConnecting and starts a run, unless one is up (then nothing at all). The
  // runner's errors go to the caller.
  void Connect(TOpenVPNConf* AConfig);
  // Ends a run that is up or starting, and always has the service end OpenVPN; the run ends in
  // opsStopped with opvpDisconnected reported. While starting it waits (serving the loop) for
  // the run to end, at most DisconnectWait; then it ends the run from the client side.
  void Disconnect();
  // DisconnectedReason := drsCancelled, then Disconnect.
  void CancelConnect();

  // True exactly when the run is up (runner state opsStarted).
  bool Connected() const;
  TDisconnectedReason DisconnectedReason() const { return FDisconnectedReason; }
  // Folder of the openvpn executable, without a final '/'; given to the runner at every
  // connect.
  void SetOpenVPNBin(std::string dir) { FOpenVPNBin = std::move(dir); }
  TOpenVPN& OpenVPN() { return *FOpenVPN; }

  void SetOnConnected(TOnServiceConnected h) { FOnConnected = std::move(h); }
  void SetOnProgressStatus(TOnProgressStatus h) { FOnProgressStatus = std::move(h); }

  // The bound of Disconnect's wait while a run is starting.
  void SetDisconnectWait(std::chrono::milliseconds wait) { disconnectWait_ = wait; }
  static constexpr std::chrono::milliseconds kDisconnectWait{30000};

 private:
  void OpenVPNStateChange(TOpenVPNState AState);
  void ManagementReady();
  void ManagementFailed(const std::string& error);
  void StateNotified(const ManagementState& state);
  void DoProgressStatus(TOVPNProgressStatus AProg);

  platform::MainLoop& loop_;
  ILogSink* log_;
  std::unique_ptr<TdmManagementLogic> FManagementLogic;
  std::unique_ptr<TOpenVPN> FOpenVPN;
  TOnServiceConnected FOnConnected;
  TOnProgressStatus FOnProgressStatus;
  TDisconnectedReason FDisconnectedReason = TDisconnectedReason::drsCancelled;
  std::string FOpenVPNBin;
  std::chrono::milliseconds disconnectWait_ = kDisconnectWait;
};

}  // namespace tarnwick::engine
