/*
 * Runs HTTP GETs on worker threads, storing each body in a file or an in-memory stream. The stream
 * and error text are then handed to a finished callback on the main thread through synchronize,
 * and a termination step is posted last. DownloadWorkers owns the running workers. StartDownload
 * configures one, adds it to the list and starts it. Its termination step removes it from that
 * list on the main thread, which destroys it and so joins its jthread. Both callbacks are bound to
 * the owner's lifetime token, which the owner's destructor revokes before stopping the workers.
 */
#include "utils/download.h"

#include <algorithm>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/http_client.h"
#include "utils/process_utils.h"
#include "utils/product_paths.h"

namespace tarnwick::utils {

namespace {

// An empty name gives an in-memory stringstream. Otherwise the file is truncated and opened for
// both reading and writing, so the callback can read it back. Null means the file could not be
// opened.
std::unique_ptr<std::iostream> openResultStream(const std::string& filename) {
  constexpr auto mode = std::ios::in | std::ios::out | std::ios::binary;
  if (filename.empty()) return std::make_unique<std::stringstream>(mode);
  auto file = std::make_unique<std::fstream>(filename, mode | std::ios::trunc);
  if (!file->is_open()) return nullptr;
  return file;
}

// Empty for a success, else why it failed.
std::string failureText(const platform::HttpResponse& response) {
  using platform::HttpRefusal;
  // A refusal wins over everything else. Otherwise a transfer error gives its own text. A 404, for
  // example, gives "the server answered with status 404", and a 2xx gives the empty string.
  switch (response.refusal) {
    case HttpRefusal::notHttps:
      return "the address is not https";
    case HttpRefusal::redirectNotHttps:
      return "the server redirected to an address that is not https";
    case HttpRefusal::tooLarge:
      return "the answer is larger than " + std::to_string(kMaxDownloadBytes / 1024) + " KiB";
    case HttpRefusal::none:
      break;
  }
  if (!response.transferred) return response.error;
  if (response.status < 200 || response.status >= 300)
    return "the server answered with status " + std::to_string(response.status);
  return {};
}

}  // namespace

DownloadThread::DownloadThread(platform::MainLoop& loop, DownloadTimeouts timeouts,
                               std::shared_ptr<platform::HttpSession> http)
    : loop_(loop), timeouts_(timeouts), http_(std::move(http)) {}

// The jthread member stops and joins before the fields it uses are destroyed.
DownloadThread::~DownloadThread() = default;

void DownloadThread::SetOnTerminate(platform::ReceiverToken receiver, platform::Step step) {
  terminateReceiver_ = std::move(receiver);
  onTerminate_ = std::move(step);
}

void DownloadThread::Start() {
  thread_ = std::jthread([this](std::stop_token stop) { Execute(std::move(stop)); });
}

// Download's errors are recorded by Fail rather than thrown on. The callback runs before out_ is
// released so it can read the stream, and the termination step is posted after both.
void DownloadThread::Execute(std::stop_token stop) {
  try {
    Download(stop);
  } catch (const std::exception& e) {
    Fail(e.what());
  } catch (...) {
    Fail("the download failed");
  }
  try {
    Complete(stop);
  } catch (const std::exception& e) {
    DebugOut(std::string("download callback failed: ") + e.what());
  } catch (...) {
    DebugOut("download callback failed");
  }
  // Released as the worker ends; in file mode this closes the file.
  out_.reset();
  if (onTerminate_) loop_.post(terminateReceiver_, std::move(onTerminate_));
}

void DownloadThread::Download(std::stop_token stop) {
  out_ = openResultStream(fileName_);
  if (!out_) return Fail("the file cannot be created");

  platform::HttpRequest request;
  request.url = url_;
  request.userAgent = kDownloadUserAgent;
  request.caBundle = utils::TrustedCaBundle();
  request.connectTimeout = timeouts_.connect;
  request.stallTimeout = timeouts_.stall;
  request.totalTimeout = timeouts_.total;
  request.skipErrorBody = true;
  request.maxBodyBytes = kMaxDownloadBytes;
  // The thread's stop token cancels the transfer, so Stop or destroying the jthread aborts a
  // download in progress.
  request.cancel = stop;
  request.session = http_;
  std::iostream& out = *out_;
  const auto response = platform::HttpGet(request, [&out](std::string_view chunk) {
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    return out.good();
  });
  out.flush();
  // The HTTP failure is checked before the stream state, so its reason is reported instead of a
  // storage message.
  if (std::string failure = failureText(response); !failure.empty()) return Fail(failure);
  if (!out.good()) return Fail("the received data could not be stored");
  // Both positions are rewound, so the callback reads the body from its start.
  out.seekg(0);
  out.seekp(0);
}

// Dropping the stream makes the callback receive null on failure. An empty reason is replaced, so
// a nonempty error_ always marks a failure.
void DownloadThread::Fail(std::string error) {
  out_.reset();
  error_ = error.empty() ? "the download failed" : std::move(error);
}

// With no callback set, nothing is sent. Otherwise the worker waits in synchronize while the main
// thread runs the callback, and the stop token is passed along with it.
void DownloadThread::Complete(std::stop_token stop) {
  if (!onFinished_) return;
  loop_.synchronize(
      callbackReceiver_, [this] { onFinished_(out_.get(), error_); }, std::move(stop));
}

DownloadWorkers::DownloadWorkers(platform::MainLoop& loop, DownloadTimeouts timeouts,
                                 std::shared_ptr<platform::HttpSession> http)
    : loop_(loop), timeouts_(timeouts), http_(std::move(http)) {}

DownloadWorkers::~DownloadWorkers() {
  // Revoked first, so pending callbacks and termination steps, which refer to this owner, are
  // dropped instead of running after it is gone.
  lifetime_.revoke();
  // Stop all first, so their transfers abort together rather than one after another.
  for (auto& worker : workers_) worker->Stop();
  workers_.clear();
}

// Removing the unique_ptr destroys the worker, whose jthread joins.
void DownloadWorkers::release(const DownloadThread* worker) {
  workers_.remove_if([worker](const auto& w) { return w.get() == worker; });
}

void StartDownload(DownloadWorkers& AWorkers, const std::string& AURL, TFinishedCallback ACallback,
                   const std::string& AFileName) {
  auto worker =
      std::make_unique<DownloadThread>(AWorkers.loop_, AWorkers.timeouts_, AWorkers.http_);
  worker->SetURL(AURL);
  worker->SetFilename(AFileName);
  worker->SetFinishedCallback(std::move(ACallback));
  // Kept only to find the worker again in release; the list owns it.
  const DownloadThread* self = worker.get();
  const auto token = AWorkers.lifetime_.token();
  worker->SetCallbackReceiver(token);
  // The worker's termination handler: the owner releases (joins) it on the main thread.
  worker->SetOnTerminate(token, [&owner = AWorkers, self] { owner.release(self); });
  AWorkers.workers_.push_back(std::move(worker));
  // Started only after it is in the list, so the termination step always finds it there.
  AWorkers.workers_.back()->Start();
}

}  // namespace tarnwick::utils
