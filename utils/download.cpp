#include "utils/download.h"

#include <algorithm>
#include <exception>
#include <fstream>
#include <sstream>

#include "platform/http_client.h"
#include "utils/process_utils.h"
#include "utils/product_paths.h"

namespace tarnwick::utils {

namespace {

std::unique_ptr<std::iostream> openResultStream(const std::string& filename) {
  constexpr auto mode = std::ios::in | std::ios::out | std::ios::binary;
  if (filename.empty()) return std::make_unique<std::stringstream>(mode);
  auto file = std::make_unique<std::fstream>(filename, mode | std::ios::trunc);
  if (!file->is_open()) return nullptr;
  return file;
}

bool isSuccess(const platform::HttpResponse& response) {
  return response.transferred && response.status >= 200 && response.status < 300;
}

}  // namespace

TDownloadThread::TDownloadThread(platform::MainLoop& loop, DownloadTimeouts timeouts)
    : loop_(loop), timeouts_(timeouts) {}

// The jthread member stops and joins before the fields it uses are destroyed.
TDownloadThread::~TDownloadThread() = default;

void TDownloadThread::SetOnTerminate(platform::ReceiverToken receiver, platform::Step step) {
  terminateReceiver_ = std::move(receiver);
  onTerminate_ = std::move(step);
}

void TDownloadThread::Start() {
  thread_ = std::jthread([this](std::stop_token stop) { Execute(std::move(stop)); });
}

void TDownloadThread::Execute(std::stop_token stop) {
  try {
    Download(stop);
  } catch (...) {
    FOutStream.reset();
  }
  try {
    Complete(stop);
  } catch (const std::exception& e) {
    DebugOut(std::string("download callback failed: ") + e.what());
  } catch (...) {
    DebugOut("download callback failed");
  }
  // Released as the worker ends; in file mode this closes the file.
  FOutStream.reset();
  if (onTerminate_) loop_.post(terminateReceiver_, std::move(onTerminate_));
}

void TDownloadThread::Download(std::stop_token stop) {
  FOutStream = openResultStream(FFilename);
  if (!FOutStream) return;

  platform::HttpRequest request;
  request.url = FURL;
  request.userAgent = kDownloadUserAgent;
  request.caBundle = utils::TrustedCaBundle();
  request.connectTimeout = timeouts_.connect;
  request.stallTimeout = timeouts_.stall;
  request.totalTimeout = timeouts_.total;
  request.skipErrorBody = true;
  request.cancel = stop;
  std::iostream& out = *FOutStream;
  const auto response = platform::HttpGet(request, [&out](std::string_view chunk) {
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    return out.good();
  });
  out.flush();
  if (!isSuccess(response) || !out.good()) {
    FOutStream.reset();
    return;
  }
  out.seekg(0);
  out.seekp(0);
}

void TDownloadThread::Complete(std::stop_token stop) {
  if (!FFinishedCallback) return;
  loop_.synchronize(
      callbackReceiver_, [this] { FFinishedCallback(FOutStream.get()); }, std::move(stop));
}

DownloadWorkers::DownloadWorkers(platform::MainLoop& loop, DownloadTimeouts timeouts)
    : loop_(loop), timeouts_(timeouts) {}

DownloadWorkers::~DownloadWorkers() {
  lifetime_.revoke();
  // Stop all first, so their transfers abort together rather than one after another.
  for (auto& worker : workers_) worker->Stop();
  workers_.clear();
}

void DownloadWorkers::release(const TDownloadThread* worker) {
  workers_.remove_if([worker](const auto& w) { return w.get() == worker; });
}

void StartDownload(DownloadWorkers& AWorkers, const std::string& AURL, TFinishedCallback ACallback,
                   const std::string& AFileName) {
  auto worker = std::make_unique<TDownloadThread>(AWorkers.loop_, AWorkers.timeouts_);
  worker->SetURL(AURL);
  worker->SetFilename(AFileName);
  worker->SetFinishedCallback(std::move(ACallback));
  const TDownloadThread* self = worker.get();
  const auto token = AWorkers.lifetime_.token();
  worker->SetCallbackReceiver(token);
  // The worker's termination handler: the owner releases (joins) it on the main thread.
  worker->SetOnTerminate(token, [&owner = AWorkers, self] { owner.release(self); });
  AWorkers.workers_.push_back(std::move(worker));
  AWorkers.workers_.back()->Start();
}

}  // namespace tarnwick::utils
