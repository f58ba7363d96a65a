#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <thread>

namespace tarnwick::service::linux_system {

// Watches the client a protected run belongs to: its process, and the login session it runs in.
// A tunnel must not outlive either: after a log-out the next user at this machine would send
// their traffic through the previous user's VPN, and a client left behind in a closing session
// (systemd's KillUserProcesses=no, Debian's default) would keep it up.
class ClientWatch {
 public:
  // Called once, on the watcher's own thread, with why the client counts as gone.
  using Ended = std::function<void(const std::string& why)>;

  ClientWatch() = default;
  // Starts watching; a process already gone is told of at once.
  ClientWatch(pid_t pid, Ended ended);
  ClientWatch(ClientWatch&&) = default;
  ClientWatch& operator=(ClientWatch&&) = default;
  ~ClientWatch() = default;

  // Asks the watcher to end without waiting for it (it may be what told of the end).
  void Stop() { thread_.request_stop(); }

  // The login session the client ran in when the watch began; empty when it ran in none
  // (a system service, a test, a machine without logind).
  const std::string& session() const { return session_; }

 private:
  std::string session_;
  std::jthread thread_;
};

// Whether a login session has ended for good: logind no longer knows it, or it is closing (its
// user logged out and only leftover processes remain).
bool SessionEnded(const std::string& session);

}  // namespace tarnwick::service::linux_system
