#include "client/engine/controller.h"

#include <exception>
#include <filesystem>
#include <iostream>
#include <iterator>

#include "client/engine/openvpn_conf.h"
#include "client/engine/openvpn_service.h"
#include "platform/checked_files.h"
#include "platform/private_temp_dir.h"
#include "utils/download.h"

namespace tarnwick::engine {

struct ConnectionController::Impl {
  explicit Impl(platform::MainLoop& loop) : workers(loop) {}
  utils::DownloadWorkers workers;
};

namespace {

// The profile holds the attempt's keys: a new file of the private directory, created 0600
// under a name no other file has (never replacing one), with its content in one go.
std::string SaveProfile(std::string dir, const std::string& bytes) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return platform::PrivateDirectory(dir).writeNewFile("profile-", ".ovpn", bytes);
}

void RemoveFile(std::string& path) {
  if (path.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  path.clear();
}

}  // namespace

ConnectionController::ConnectionController(platform::MainLoop& loop, std::string programDir,
                                           ILogSink* log, std::string tempDir)
    : log_(log),
      tempDir_(std::move(tempDir)),
      programDir_(std::move(programDir)),
      FOpenVPNService(std::make_unique<TOpenVPNService>(loop, log)),
      impl_(std::make_unique<Impl>(loop)) {
  FOpenVPNService->SetOpenVPNBin(programDir_);
  FOpenVPNService->SetOnConnected([this](TOpenVPNService&) { ServiceConnected(); });
  FOpenVPNService->SetOnProgressStatus(
      [this](TOVPNProgressStatus AProg) { ServiceProgressStatus(AProg); });
}

ConnectionController::~ConnectionController() {
  impl_.reset();  // stops the download first: no callback reaches a half-destroyed controller
  FOpenVPNService.reset();
  FConf.reset();
  RemoveFile(runFile_);
}

void ConnectionController::Connect(const std::string& profileUrl, const std::string& userName,
                                   const std::string& password) {
  userName_ = userName;
  password_ = password;
  FCurrentFilePath.clear();
  Report(TConnectStatus::Connecting, true);
  DownloadOvpn(profileUrl);
}

void ConnectionController::Disconnect() {
  const bool awaitingProfile = awaitedAttempt_ != 0;
  awaitedAttempt_ = 0;
  FOpenVPNService->Disconnect();
  if (awaitingProfile && status_ == TConnectStatus::Connecting)
    Report(TConnectStatus::Disconnected, true, TConnectState::csDisconnected);
}

std::size_t ConnectionController::DownloadsRunning() const {
  return impl_->workers.running();
}

bool ConnectionController::Connected() const {
  return FOpenVPNService->Connected();
}

void ConnectionController::SetOnStatus(TOnConnectionStatus handler) {
  onStatus_ = std::move(handler);
}

void ConnectionController::DownloadOvpn(const std::string& URL) {
  const int attempt = ++attempts_;
  awaitedAttempt_ = attempt;
  try {
    // A directory that cannot be had fails the attempt before anything is downloaded.
    profileDir_ = tempDir_.empty() ? platform::PrivateTempDir() : tempDir_;
    utils::StartDownload(impl_->workers, URL, [this, attempt](std::iostream* AStream) {
      ProfileDownloaded(AStream, attempt);
    });
  } catch (const std::exception& e) {
    awaitedAttempt_ = 0;
    AttemptFailed(std::string("error downloading ovpn ") + e.what());
  }
}

void ConnectionController::ProfileDownloaded(std::iostream* AStream, int attempt) {
  // A later Connect or a Disconnect has replaced this attempt: its profile is not wanted.
  if (attempt != awaitedAttempt_) return;
  awaitedAttempt_ = 0;
  if (!AStream) {
    AttemptFailed("The OpenVPN profile could not be downloaded.");
    return;
  }
  const std::string bytes{std::istreambuf_iterator<char>(*AStream), {}};
  FConf.reset();
  RemoveFile(runFile_);
  try {
    runFile_ = SaveProfile(profileDir_, bytes);
    FCurrentFilePath = runFile_;
  } catch (const std::exception& e) {
    AttemptFailed(std::string("The OpenVPN profile could not be saved: ") + e.what());
    return;
  }
  try {
    FConf = std::make_unique<TOpenVPNConf>(runFile_);
  } catch (const std::exception& e) {
    AttemptFailed(std::string("The OpenVPN profile could not be opened: ") + e.what());
    return;
  }
  try {
    FOpenVPNService->Connect(FConf.get(), userName_, password_);
  } catch (const std::exception& e) {
    AttemptFailed(std::string("OpenVPN could not be started: ") + e.what());
  }
}

void ConnectionController::ServiceConnected() {
  RemoveFile(runFile_);
  FConf.reset();
}

void ConnectionController::ServiceProgressStatus(TOVPNProgressStatus AProg) {
  switch (AProg) {
    case TOVPNProgressStatus::opvpConnecting:
      Report(TConnectStatus::Connecting, true);
      break;
    case TOVPNProgressStatus::opvpConnected:
      Report(TConnectStatus::Connected, true, TConnectState::csConnected);
      break;
    case TOVPNProgressStatus::opvpError:
      Report(TConnectStatus::Disconnected, false, TConnectState::csDisconnected);
      break;
    case TOVPNProgressStatus::opvpDisconnected:
      FConf.reset();
      RemoveFile(runFile_);
      Report(TConnectStatus::Disconnected, true, TConnectState::csDisconnected);
      break;
  }
}

void ConnectionController::Report(TConnectStatus status, bool redraw,
                                  std::optional<TConnectState> progress,
                                  const std::string& message) {
  status_ = status;
  if (onStatus_) onStatus_({status, redraw, progress, message});
}

void ConnectionController::AttemptFailed(const std::string& message) {
  FConf.reset();
  RemoveFile(runFile_);
  if (log_) log_->AddLog(message);
  Report(TConnectStatus::Disconnected, true, TConnectState::csDisconnected, message);
}

}  // namespace tarnwick::engine
