#pragma once

#include <functional>
#include <map>
#include <string>
#include <thread>

namespace tarnwick::service::linux_system {

// The service's end of one run's up socket: a message socket at a path of its own, mode 0600,
// that only root may use (OpenVPN, which loads the up plugin, runs as root; the peer's uid is
// checked on every connection too). Each connection carries one bounded message of the plugin's
// environment and gets one answer: what the handler returned, empty for "go ahead".
class UpListener {
 public:
  // Returns why the tunnel must not be used, or empty. Called on the listener's thread.
  using Handler = std::function<std::string(const std::map<std::string, std::string>&)>;

  // Binds the socket (replacing a stale file at the path) and starts listening; throws
  // std::system_error when it cannot.
  UpListener(std::string path, Handler handler);
  // Stops and joins the thread, then removes the socket file.
  ~UpListener();
  UpListener(const UpListener&) = delete;
  UpListener& operator=(const UpListener&) = delete;

  const std::string& path() const { return path_; }

 private:
  void Serve(std::stop_token stop);
  void Answer(int connection);

  std::string path_;
  Handler handler_;
  int fd_ = -1;
  std::jthread thread_;
};

}  // namespace tarnwick::service::linux_system
