#pragma once

// The connection controller (dmOpenVPN): downloads a profile, opens it and has the OpenVPN
// facade run it; turns the facade's reports into the window's status and OnConnectProgress.
// Qt-free. Every call and every event is on the main thread.

#include <iosfwd>
#include <memory>
#include <random>
#include <string>

#include "client/engine/connection_controller.h"
#include "client/engine/log_sink.h"
#include "client/engine/types.h"
#include "client/engine/window_fields.h"

namespace tarnwick::platform {
class MainLoop;
}

namespace tarnwick::engine {

class TOpenVPNService;
class TOpenVPNConf;

// OnConnectProgress fires csConnected when the tunnel is up and csDisconnected when an
// attempt or tunnel has ended. AMsg is empty, except when an attempt failed before OpenVPN
// ran (profile not downloaded, not saved, not opened, or the runner refused to start): then
// the status is already Disconnected (FStateChanged set), the stray profile file is removed,
// and AMsg says what failed, for the window to show the user.
class TdmOpenVPN : public IConnectionController {
 public:
  // window: the main window's fields, read and written on the main thread; FProgramDir is
  // read here, once. tempDir: where profiles are saved, with a final '/'; empty means the
  // user's private temporary directory. log may be null.
  TdmOpenVPN(platform::MainLoop& loop, TMainWindowFields& window, ILogSink* log,
             std::string tempDir = {});
  ~TdmOpenVPN() override;
  TdmOpenVPN(const TdmOpenVPN&) = delete;
  TdmOpenVPN& operator=(const TdmOpenVPN&) = delete;

  // Sets the window to Connecting, then starts the download; returns at once.
  void Connect(const std::string& opvnURL) override;
  // The facade's Disconnect. A profile still on its way is abandoned, and the window, then
  // Connecting, is set to Disconnected with a csDisconnected report.
  void Disconnect() override;
  bool Connected() const override;
  void SetOnConnectProgress(TOnConnectProgress handler) override;

  // The facade, for the owner's wiring.
  TOpenVPNService& OpenVPNService() { return *FOpenVPNService; }
  // Download workers that have not yet been released (a dropped profile's included).
  std::size_t DownloadsRunning() const;
  // Path of the profile file of the latest Connect (empty when none was started).
  const std::string& CurrentFilePath() const { return FCurrentFilePath; }

 private:
  struct Impl;

  std::string NewProfileName();
  std::string DownloadOvpn(const std::string& URL);
  void ProfileDownloaded(std::iostream* AStream, const std::string& fileName);
  void ServiceConnected();
  void ServiceProgressStatus(TOVPNProgressStatus AProg);
  void DoConnectProgress(TConnectState AState, const std::string& AMsg = {});
  void AttemptFailed(const std::string& message);

  platform::MainLoop& loop_;
  TMainWindowFields& window_;
  ILogSink* log_;
  std::string tempDir_;
  std::string programDir_;
  std::mt19937 random_;
  TOnConnectProgress FOnConnectProgress;
  std::unique_ptr<TOpenVPNService> FOpenVPNService;
  std::unique_ptr<TOpenVPNConf> FConf;
  std::string FCurrentFilePath;
  // The profile whose download is in flight; empty when none is awaited.
  std::string pendingFile_;
  // The profile file of the run in progress, removed once the run is up or over.
  std::string runFile_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::engine
