#include "client/engine/controller.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "client/engine/openvpn_conf.h"
#include "client/engine/openvpn_service.h"
#include "utils/product_paths.h"
#include "utils/download.h"

namespace tarnwick::engine {

struct TdmOpenVPN::Impl {
  explicit Impl(platform::MainLoop& loop) : workers(loop) {}
  utils::DownloadWorkers workers;
};

namespace {

// The file holds the profile's keys: readable by the user alone.
void SaveProfile(const std::string& path, const std::string& bytes) {
  std::filesystem::remove(path);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot create " + path);
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

void RemoveFile(std::string& path) {
  if (path.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  path.clear();
}

}  // namespace

TdmOpenVPN::TdmOpenVPN(platform::MainLoop& loop, TMainWindowFields& window, ILogSink* log,
                       std::string tempDir)
    : loop_(loop),
      window_(window),
      log_(log),
      tempDir_(std::move(tempDir)),
      programDir_(window.FProgramDir),
      random_(static_cast<std::mt19937::result_type>(
          std::chrono::system_clock::now().time_since_epoch().count())),
      FOpenVPNService(std::make_unique<TOpenVPNService>(loop, log)),
      impl_(std::make_unique<Impl>(loop)) {
  FOpenVPNService->SetOpenVPNBin(programDir_);
  FOpenVPNService->SetOnConnected([this](TOpenVPNService&) { ServiceConnected(); });
  FOpenVPNService->SetOnProgressStatus(
      [this](TOVPNProgressStatus AProg) { ServiceProgressStatus(AProg); });
}

TdmOpenVPN::~TdmOpenVPN() {
  impl_.reset();  // stops the download first: no callback reaches a half-destroyed controller
  FOpenVPNService.reset();
  FConf.reset();
  RemoveFile(runFile_);
}

void TdmOpenVPN::Connect(const std::string& opvnURL) {
  window_.FConnectStatus = TConnectStatus::Connecting;
  window_.FStateChanged = true;
  FCurrentFilePath = DownloadOvpn(opvnURL);
}

void TdmOpenVPN::Disconnect() {
  const bool awaitingProfile = !pendingFile_.empty();
  pendingFile_.clear();
  FOpenVPNService->Disconnect();
  if (awaitingProfile && window_.FConnectStatus == TConnectStatus::Connecting) {
    window_.FConnectStatus = TConnectStatus::Disconnected;
    window_.FStateChanged = true;
    DoConnectProgress(TConnectState::csDisconnected);
  }
}

std::size_t TdmOpenVPN::DownloadsRunning() const {
  return impl_->workers.running();
}

bool TdmOpenVPN::Connected() const {
  return FOpenVPNService->Connected();
}

void TdmOpenVPN::SetOnConnectProgress(TOnConnectProgress handler) {
  FOnConnectProgress = std::move(handler);
}

std::string TdmOpenVPN::NewProfileName() {
  std::uniform_int_distribution<int> number(0, 999999);
  return std::to_string(number(random_)) + ".ovpn";
}

std::string TdmOpenVPN::DownloadOvpn(const std::string& URL) {
  std::string fileName;
  try {
    fileName = (tempDir_.empty() ? utils::ProfileTempDir() : tempDir_) + NewProfileName();
    pendingFile_ = fileName;
    utils::StartDownload(impl_->workers, URL, [this, fileName](std::iostream* AStream) {
      ProfileDownloaded(AStream, fileName);
    });
    return fileName;
  } catch (const std::exception& e) {
    pendingFile_.clear();
    AttemptFailed(std::string("error downloading ovpn ") + e.what());
    return {};
  }
}

void TdmOpenVPN::ProfileDownloaded(std::iostream* AStream, const std::string& fileName) {
  // A later Connect or a Disconnect has replaced this attempt: its profile is not wanted.
  if (fileName != pendingFile_) return;
  pendingFile_.clear();
  if (!AStream) {
    AttemptFailed("The OpenVPN profile could not be downloaded.");
    return;
  }
  const std::string bytes{std::istreambuf_iterator<char>(*AStream), {}};
  FConf.reset();
  RemoveFile(runFile_);
  runFile_ = fileName;
  try {
    SaveProfile(fileName, bytes);
  } catch (const std::exception& e) {
    AttemptFailed(std::string("The OpenVPN profile could not be saved: ") + e.what());
    return;
  }
  try {
    FConf = std::make_unique<TOpenVPNConf>(fileName);
  } catch (const std::exception& e) {
    AttemptFailed(std::string("The OpenVPN profile could not be opened: ") + e.what());
    return;
  }
  try {
    FOpenVPNService->Connect(FConf.get(), window_.FUsername, window_.FPassword);
  } catch (const std::exception& e) {
    AttemptFailed(std::string("OpenVPN could not be started: ") + e.what());
  }
}

void TdmOpenVPN::ServiceConnected() {
  RemoveFile(runFile_);
  FConf.reset();
}

void TdmOpenVPN::ServiceProgressStatus(TOVPNProgressStatus AProg) {
  switch (AProg) {
    case TOVPNProgressStatus::opvpConnecting:
      window_.FConnectStatus = TConnectStatus::Connecting;
      window_.FStateChanged = true;
      break;
    case TOVPNProgressStatus::opvpConnected:
      window_.FConnectStatus = TConnectStatus::Connected;
      window_.FStateChanged = true;
      DoConnectProgress(TConnectState::csConnected);
      break;
    case TOVPNProgressStatus::opvpError:
      window_.FConnectStatus = TConnectStatus::Disconnected;
      DoConnectProgress(TConnectState::csDisconnected);
      break;
    case TOVPNProgressStatus::opvpDisconnected:
      window_.FConnectStatus = TConnectStatus::Disconnected;
      window_.FStateChanged = true;
      FConf.reset();
      RemoveFile(runFile_);
      DoConnectProgress(TConnectState::csDisconnected);
      break;
  }
}

void TdmOpenVPN::DoConnectProgress(TConnectState AState, const std::string& AMsg) {
  if (FOnConnectProgress) FOnConnectProgress(AState, AMsg);
}

void TdmOpenVPN::AttemptFailed(const std::string& message) {
  FConf.reset();
  RemoveFile(runFile_);
  if (log_) log_->AddLog(message);
  window_.FConnectStatus = TConnectStatus::Disconnected;
  window_.FStateChanged = true;
  DoConnectProgress(TConnectState::csDisconnected, message);
}

}  // namespace tarnwick::engine
