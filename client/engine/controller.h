#pragma once

// The connection controller (dmOpenVPN): downloads a profile, saves and opens it, and has the
// OpenVPN facade run it; reports each step to the client's logic through one status callback.
// Qt-free. Every call and every report is on the main thread.

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "client/engine/connection_controller.h"
#include "client/engine/log_sink.h"
#include "client/engine/types.h"

namespace tarnwick::platform {
class HttpSession;
class MainLoop;
}  // namespace tarnwick::platform

namespace tarnwick::engine {

class OpenVpnFacade;
class OvpnProfile;

// Reports, in order (see ConnectionReport):
//   Connect:                       Connecting
//   facade connecting:             Connecting
//   facade connected:              Connected, csConnected
//   facade error:                  Disconnected without redraw, csDisconnected
//   facade disconnected:           Disconnected, csDisconnected; failed, with the attempt's
//                                  log lines, when it never reached Connected and was not
//                                  called off by Disconnect
//   attempt failed before OpenVPN ran (profile not downloaded, saved or opened, or the runner
//   refused to start): Disconnected, csDisconnected, with a message saying what failed; the
//   message also goes to the log, and the profile file is removed.
class ConnectionController : public IConnectionController {
 public:
  // programDir: where the openvpn executable lies. tempDir: the private directory where
  // profiles are saved; empty means the user's private temporary directory. log may be null.
  // http: the session the profile download shares with the account requests; null: none.
  ConnectionController(platform::MainLoop& loop, std::string programDir, ILogSink* log,
                       std::string tempDir = {},
                       std::shared_ptr<platform::HttpSession> http = nullptr);
  ~ConnectionController() override;
  ConnectionController(const ConnectionController&) = delete;
  ConnectionController& operator=(const ConnectionController&) = delete;

  // Reports Connecting, then starts the download; returns at once.
  void Connect(const std::string& profileUrl, const std::string& userName,
               const std::string& password) override;
  // The facade's Disconnect. A profile still on its way is abandoned, and an attempt still
  // Connecting is reported Disconnected.
  void Disconnect() override;
  void DisconnectToSwitch() override;
  bool Connected() const override;
  void SetOnStatus(TOnConnectionStatus handler) override;

  // The facade, for the owner's wiring.
  OpenVpnFacade& Facade() { return *facade_; }
  // Download workers that have not yet been released (a dropped profile's included).
  std::size_t DownloadsRunning() const;
  // Path of the profile file of the latest attempt, once saved (empty before).
  const std::string& CurrentFilePath() const { return currentFile_; }

 private:
  void End(bool switching);
  struct Impl;
  // Passes every engine log line on to the log window and keeps the lines of the attempt in
  // progress, so a failure can say why.
  class AttemptLog : public ILogSink {
   public:
    explicit AttemptLog(ILogSink* next) : next_(next) {}
    void AddLog(const std::string& line) override;
    void Clear() { lines_.clear(); }
    std::vector<std::string> Take() { return std::move(lines_); }
    static constexpr std::size_t kMaxLines = 400;

   private:
    ILogSink* next_;
    std::vector<std::string> lines_;
  };

  void DownloadProfile(const std::string& URL);
  void ProfileArrived(std::iostream* AStream, const std::string& error, int attempt);
  void TunnelUp();
  void FacadeProgress(TOVPNProgressStatus AProg);
  void Report(TConnectStatus status, bool redraw, std::optional<TConnectState> progress = {},
              const std::string& message = {});
  void AttemptFailed(const std::string& message);

  ILogSink* log_;
  AttemptLog attemptLog_;  // before facade_, which writes to it
  // The attempt in progress was called off by Disconnect, or has reached Connected: its end is
  // no failure.
  bool calledOff_ = false;
  bool reachedConnected_ = false;
  std::string tempDir_;
  // Where the awaited profile is to be saved.
  std::string profileDir_;
  std::string programDir_;
  TConnectStatus status_ = TConnectStatus::Unknown;
  TOnConnectionStatus onStatus_;
  std::unique_ptr<OpenVpnFacade> facade_;
  std::unique_ptr<OvpnProfile> profile_;
  std::string currentFile_;
  std::string userName_;
  std::string password_;
  // The attempt whose profile is awaited; 0 when none is.
  int awaitedAttempt_ = 0;
  int attempts_ = 0;
  // The profile file of the run in progress, removed once the run is up or over.
  std::string runFile_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::engine
