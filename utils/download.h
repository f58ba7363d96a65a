#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "platform/main_loop.h"

namespace tarnwick::platform {
class HttpSession;
}

namespace tarnwick::utils {

// Sent with every download.
inline constexpr const char* kDownloadUserAgent = "Mozilla/3.0 (compatible; Indy Library)";

// Limits that end a download in the failure path.
struct DownloadTimeouts {
  // TCP connect plus, for https, the TLS handshake.
  std::chrono::milliseconds connect{10000};
  // Less than 1 byte per second for this long (whole seconds) breaks the transfer off.
  std::chrono::milliseconds stall{15000};
  // The whole download.
  std::chrono::milliseconds total{300000};
};

// The largest download: what the service accepts as a profile. A larger answer fails.
inline constexpr std::size_t kMaxDownloadBytes = 256 * 1024;

// Receives the result on the main thread: the downloaded bytes at position 0 and an empty
// error, or nullptr and why the download failed, in words for the user ("the address is not
// https"). The stream belongs to the worker and is released right after the callback returns:
// read or copy it, never keep it.
using TFinishedCallback = std::function<void(std::iostream* AStream, const std::string& AError)>;

// A one-shot download worker (TDownloadThread): fetches one https URL (or http on the loopback, see
// platform/http_client.h) into memory or into a file on its own thread, then calls the
// callback once on the main thread while the worker waits. Every failure (address refused,
// unreachable, TLS check, HTTP status 400 or above or another non-2xx final answer, more than
// kMaxDownloadBytes, the file cannot be created, the transfer breaks off or stalls) gives
// nullptr. In file mode the file is created or emptied; after a failure it stays with what had
// been written (nothing when the answer announced a length above the cap).
// Destroying the worker (main thread) stops and joins it; a callback that has not started by
// then never runs.
class DownloadThread {
 public:
  // Fields start empty; nothing runs before Start(). http: the session the transfer may share
  // connections with; null: none.
  DownloadThread(platform::MainLoop& loop, DownloadTimeouts timeouts,
                 std::shared_ptr<platform::HttpSession> http = nullptr);
  ~DownloadThread();
  DownloadThread(const DownloadThread&) = delete;
  DownloadThread& operator=(const DownloadThread&) = delete;

  // Set before Start().
  void SetURL(std::string AURL) { url_ = std::move(AURL); }
  void SetFinishedCallback(TFinishedCallback ACallback) { onFinished_ = std::move(ACallback); }
  void SetFilename(std::string AFileName) { fileName_ = std::move(AFileName); }
  // Posted to the main thread, with the given receiver, as the worker's last act.
  void SetOnTerminate(platform::ReceiverToken receiver, platform::Step step);
  // The callback's receiver: when it is gone, the callback is skipped.
  void SetCallbackReceiver(platform::ReceiverToken receiver) {
    callbackReceiver_ = std::move(receiver);
  }

  void Start();
  // Asks a running worker to stop soon; does not wait. The destructor stops and joins.
  void Stop() { thread_.request_stop(); }

 private:
  void Execute(std::stop_token stop);
  void Download(std::stop_token stop);
  void Fail(std::string error);
  void Complete(std::stop_token stop);

  std::string url_;
  TFinishedCallback onFinished_;
  std::unique_ptr<std::iostream> out_;
  std::string fileName_;
  std::string error_;  // why the download failed, empty after success

  platform::MainLoop& loop_;
  const DownloadTimeouts timeouts_;
  const std::shared_ptr<platform::HttpSession> http_;
  platform::ReceiverToken callbackReceiver_;
  platform::ReceiverToken terminateReceiver_;
  platform::Step onTerminate_;
  std::jthread thread_;
};

// Owns the download workers of one main loop; each worker is released on the main thread soon
// after it ends. Create, use and destroy on the main thread. Destroying it stops every worker
// still running (a transfer aborts within about a second), joins them, and no callback starts
// afterwards; do not destroy it from inside one of its callbacks. The loop must outlive it.
// Its downloads share the given HTTP session (null: none).
class DownloadWorkers {
 public:
  explicit DownloadWorkers(platform::MainLoop& loop, DownloadTimeouts timeouts = {},
                           std::shared_ptr<platform::HttpSession> http = nullptr);
  ~DownloadWorkers();
  DownloadWorkers(const DownloadWorkers&) = delete;
  DownloadWorkers& operator=(const DownloadWorkers&) = delete;

  // Workers started and not yet released.
  std::size_t running() const { return workers_.size(); }

 private:
  friend void StartDownload(DownloadWorkers& AWorkers, const std::string& AURL,
                            TFinishedCallback ACallback, const std::string& AFileName);
  void release(const DownloadThread* worker);

  platform::MainLoop& loop_;
  const DownloadTimeouts timeouts_;
  const std::shared_ptr<platform::HttpSession> http_;
  std::list<std::unique_ptr<DownloadThread>> workers_;
  // Declared last, revoked first: no callback or release reaches a half-destroyed owner.
  platform::Lifetime lifetime_;
};

// Starts a worker for AURL and returns at once; the result arrives through ACallback (may be
// empty) on the main thread. AFileName empty: into memory; else into that file. Main thread.
void StartDownload(DownloadWorkers& AWorkers, const std::string& AURL, TFinishedCallback ACallback,
                   const std::string& AFileName = {});

}  // namespace tarnwick::utils
