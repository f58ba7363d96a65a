/*
 * Runs one VPN connect attempt at a time on the main thread and reports each step through the
 * single status handler. Connect resets the attempt's state, reports Connecting and starts a
 * profile download tagged with a new attempt number. ProfileArrived accepts only the awaited
 * number; it saves the bytes as a new private file, opens that file as an OvpnProfile and hands it
 * to the facade together with the credentials. The facade's callbacks then drive TunnelUp and
 * FacadeProgress, which remove the profile file and turn progress into reports, while End abandons
 * an awaited download or has the facade disconnect. calledOff_ and reachedConnected_ decide
 * whether a run's end is reported as a failure with its logged lines.
 */
#include "client/engine/controller.h"

#include <exception>
#include <filesystem>
#include <iostream>
#include <iterator>

#include "client/engine/account_login.h"
#include "client/engine/openvpn_facade.h"
#include "client/engine/ovpn_profile.h"
#include "platform/checked_files.h"
#include "utils/download.h"
#include "utils/product_paths.h"
#include "utils/text_codec.h"

namespace tarnwick::engine {

struct ConnectionController::Impl {
  // The download workers run on the main loop and use the shared HTTP session when one is given.
  Impl(platform::MainLoop& loop, std::shared_ptr<platform::HttpSession> http)
      : workers(loop, {}, std::move(http)) {}
  utils::DownloadWorkers workers;
};

namespace {

// The profile holds the attempt's keys: a new file of the private directory, created 0600
// under a name no other file has (never replacing one), with its content in one go.
std::string SaveProfile(std::string dir, const std::string& bytes) {
  while (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
  return platform::PrivateDirectory(dir).writeNewFile("profile-", ".ovpn", bytes);
}

void RemoveFile(std::string& path) {
  // Removal errors are ignored and the path is cleared, so a second call on the same member does
  // nothing.
  if (path.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(utils::Utf8Path(path), ignored);
  path.clear();
}

}  // namespace

ConnectionController::ConnectionController(platform::MainLoop& loop, std::string programDir,
                                           ILogSink* log, std::string tempDir,
                                           std::shared_ptr<platform::HttpSession> http)
    : log_(log),
      attemptLog_(log),
      tempDir_(std::move(tempDir)),
      programDir_(std::move(programDir)),
      facade_(std::make_unique<OpenVpnFacade>(loop, &attemptLog_)),
      impl_(std::make_unique<Impl>(loop, std::move(http))) {
  facade_->SetOpenVPNBin(programDir_);
  // The facade's log lines pass through attemptLog_, which forwards them to log_ and keeps a copy
  // for failure reports. These callbacks capture this, so the destructor releases the facade
  // before the controller's other members go.
  facade_->SetOnConnected([this](OpenVpnFacade&) { TunnelUp(); });
  facade_->SetOnProgressStatus([this](TOVPNProgressStatus AProg) { FacadeProgress(AProg); });
}

ConnectionController::~ConnectionController() {
  // The password is wiped first, so the freed buffer does not keep it.
  WipeText(password_);
  impl_.reset();  // stops the download first: no callback reaches a half-destroyed controller
  facade_.reset();
  profile_.reset();
  RemoveFile(runFile_);
}

void ConnectionController::Connect(const std::string& profileUrl, const std::string& userName,
                                   const std::string& password) {
  userName_ = userName;
  password_ = password;
  // Per-attempt state is reset before anything can report. A failure of this attempt must not see
  // the previous attempt's lines or flags, and CurrentFilePath stays empty until the new profile
  // is saved.
  currentFile_.clear();
  attemptLog_.Clear();
  calledOff_ = false;
  reachedConnected_ = false;
  // Connecting is reported before the download starts, so it always comes before a failure that
  // DownloadProfile reports at once.
  Report(TConnectStatus::Connecting, true);
  DownloadProfile(profileUrl);
}

void ConnectionController::Disconnect() {
  End(false);
}

void ConnectionController::DisconnectToSwitch() {
  End(true);
}

void ConnectionController::End(bool switching) {
  // This is read before it is cleared. An attempt still waiting for its profile has no facade run
  // to report its end, so End reports Disconnected itself, and ProfileArrived drops the late
  // profile.
  const bool awaitingProfile = awaitedAttempt_ != 0;
  awaitedAttempt_ = 0;
  WipeText(password_);
  // The end counts as called off, so the facade's later disconnected report is not taken as a
  // failure.
  calledOff_ = true;
  facade_->Disconnect(switching);
  if (awaitingProfile && status_ == TConnectStatus::Connecting)
    Report(TConnectStatus::Disconnected, true, TConnectState::csDisconnected);
}

std::size_t ConnectionController::DownloadsRunning() const {
  return impl_->workers.running();
}

bool ConnectionController::Connected() const {
  return facade_->Connected();
}

void ConnectionController::SetOnStatus(TOnConnectionStatus handler) {
  onStatus_ = std::move(handler);
}

void ConnectionController::DownloadProfile(const std::string& URL) {
  // Each attempt gets a new number. For example, a second Connect during the first download makes
  // 2 the awaited attempt, and the first download's callback, which carries 1, is ignored.
  const int attempt = ++attempts_;
  awaitedAttempt_ = attempt;
  try {
    // A directory that cannot be had fails the attempt before anything is downloaded.
    profileDir_ = tempDir_.empty() ? utils::ProfileTempDir() : tempDir_;
    utils::StartDownload(impl_->workers, URL,
                         [this, attempt](std::iostream* AStream, const std::string& error) {
                           ProfileArrived(AStream, error, attempt);
                         });
  } catch (const std::exception& e) {
    // After a failed start no callback is awaited, and the failure is reported at once.
    awaitedAttempt_ = 0;
    AttemptFailed(std::string("error downloading ovpn ") + e.what());
  }
}

void ConnectionController::ProfileArrived(std::iostream* AStream, const std::string& error,
                                          int attempt) {
  // A later Connect or a Disconnect has replaced this attempt: its profile is not wanted.
  if (attempt != awaitedAttempt_) return;
  // This is cleared before any step, so a second delivery for the same attempt would be ignored.
  awaitedAttempt_ = 0;
  // From here on the facade holds the run's credentials, or there is no run: ours go.
  struct WipeOnExit {
    std::string& password;
    ~WipeOnExit() { WipeText(password); }
  } wipe{password_};
  if (!AStream) {
    // The reason names a refused address ("the address is not https") or the size cap.
    AttemptFailed("The OpenVPN profile could not be downloaded: " + error + ".");
    return;
  }
  // The whole stream is read into memory before the previous run's profile and file are released.
  const std::string bytes{std::istreambuf_iterator<char>(*AStream), {}};
  // The earlier run's profile and file go first, so runFile_ names only the new file once it is
  // saved.
  profile_.reset();
  RemoveFile(runFile_);
  try {
    runFile_ = SaveProfile(profileDir_, bytes);
    // currentFile_ keeps the path even after TunnelUp or the run's end removes runFile_.
    currentFile_ = runFile_;
  } catch (const std::exception& e) {
    AttemptFailed(std::string("The OpenVPN profile could not be saved: ") + e.what());
    return;
  }
  try {
    profile_ = std::make_unique<OvpnProfile>(runFile_);
  } catch (const std::exception& e) {
    AttemptFailed(std::string("The OpenVPN profile could not be opened: ") + e.what());
    return;
  }
  try {
    // The facade receives the credentials here, and WipeOnExit then wipes the controller's copy
    // whatever the outcome.
    facade_->Connect(profile_.get(), userName_, password_);
  } catch (const std::exception& e) {
    AttemptFailed(std::string("OpenVPN could not be started: ") + e.what());
  }
}

void ConnectionController::TunnelUp() {
  // Once the tunnel is up, the profile file with the attempt's keys no longer needs to stay on
  // disk.
  RemoveFile(runFile_);
  profile_.reset();
}

void ConnectionController::FacadeProgress(TOVPNProgressStatus AProg) {
  switch (AProg) {
    case TOVPNProgressStatus::opvpConnecting:
      Report(TConnectStatus::Connecting, true);
      break;
    case TOVPNProgressStatus::opvpConnected:
      reachedConnected_ = true;
      Report(TConnectStatus::Connected, true, TConnectState::csConnected);
      break;
    case TOVPNProgressStatus::opvpError:
      Report(TConnectStatus::Disconnected, false, TConnectState::csDisconnected);
      break;
    case TOVPNProgressStatus::opvpDisconnected:
      profile_.reset();
      RemoveFile(runFile_);
      // A run that ended without being called off and without connecting is a failure, so the
      // report carries the attempt's lines, which are moved out of attemptLog_.
      if (!calledOff_ && !reachedConnected_) {
        // status_ is set here because this report bypasses Report.
        status_ = TConnectStatus::Disconnected;
        calledOff_ = true;  // one failure report per attempt
        ConnectionReport report;
        report.status = TConnectStatus::Disconnected;
        report.progress = TConnectState::csDisconnected;
        report.failed = true;
        report.runLines = attemptLog_.Take();
        if (onStatus_) onStatus_(report);
      } else {
        Report(TConnectStatus::Disconnected, true, TConnectState::csDisconnected);
      }
      break;
  }
}

void ConnectionController::Report(TConnectStatus status, bool redraw,
                                  std::optional<TConnectState> progress,
                                  const std::string& message) {
  // status_ is updated before the handler runs, so End's Connecting check sees the latest report.
  status_ = status;
  ConnectionReport report;
  report.status = status;
  report.redraw = redraw;
  report.progress = progress;
  report.message = message;
  if (onStatus_) onStatus_(report);
}

void ConnectionController::AttemptLog::AddLog(const std::string& line) {
  // A long attempt keeps its first lines (the service's verdict, OpenVPN's start) and its
  // latest ones.
  if (lines_.size() == kMaxLines)
    lines_.erase(lines_.begin() + kMaxLines / 4, lines_.begin() + kMaxLines / 2);
  lines_.push_back(line);
  // Every line is forwarded whether or not it is kept; next_ may be null.
  if (next_) next_->AddLog(line);
}

void ConnectionController::AttemptFailed(const std::string& message) {
  // The profile and its file are released before the report is made. failed stays false here, and
  // the message names the step that failed.
  profile_.reset();
  RemoveFile(runFile_);
  if (log_) log_->AddLog(message);
  Report(TConnectStatus::Disconnected, true, TConnectState::csDisconnected, message);
}

}  // namespace tarnwick::engine
