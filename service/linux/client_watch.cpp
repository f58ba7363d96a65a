/*
 * Watches a client process and, if it has a logind session, that session, on a background jthread,
 * and reports once, with a reason, when either ends. The thread polls three descriptors: a stop
 * event built from the jthread's stop token, a pidfd for the process, and the login monitor's fd.
 * Watching the stop event lets request_stop wake the blocked poll at once.
 */
#include "service/linux/client_watch.h"

#include <poll.h>
#include <sys/syscall.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "platform/event.h"
#include "platform/unique_fd.h"

namespace tarnwick::service::linux_system {
namespace {

struct MonitorFree {
  void operator()(sd_login_monitor* monitor) const { sd_login_monitor_unref(monitor); }
};
using LoginMonitor = std::unique_ptr<sd_login_monitor, MonitorFree>;

// Returns "" when the pid has no session or the lookup fails; the constructor then sets up no
// session monitor.
std::string SessionOf(pid_t pid) {
  char* raw = nullptr;
  if (sd_pid_get_session(pid, &raw) < 0 || raw == nullptr) return {};
  std::string session = raw;
  std::free(raw);
  return session;
}

// A monitor of logind's sessions, or none where logind does not run.
LoginMonitor WatchSessions() {
  sd_login_monitor* raw = nullptr;
  if (sd_login_monitor_new("session", &raw) < 0) return LoginMonitor();
  return LoginMonitor(raw);
}

}  // namespace

// A session logind can no longer report on counts as ended, just like one in the "closing" state.
bool SessionEnded(const std::string& session) {
  char* raw = nullptr;
  if (sd_session_get_state(session.c_str(), &raw) < 0 || raw == nullptr) return true;
  const std::string state = raw;
  std::free(raw);
  return state == "closing";
}

ClientWatch::ClientWatch(pid_t pid, Ended ended) : session_(SessionOf(pid)) {
  // A pidfd becomes readable when the process exits. If it cannot be opened, the callback runs
  // right away, inside this constructor.
  platform::UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!process) {
    ended("the client has ended");
    return;
  }
  LoginMonitor sessions = session_.empty() ? LoginMonitor() : WatchSessions();
  thread_ = std::jthread([process = std::move(process), sessions = std::move(sessions),
                          session = session_, ended = std::move(ended)](std::stop_token stop) {
    // Whoever replaces this watch joins it: a stop must not wait for a time-out.
    const platform::StopEvent stopped(stop);
    // Slot 2 keeps fd -1 when there is no session, and poll skips negative fds.
    pollfd watched[3] = {{stopped.handle(), POLLIN, 0}, {process.get(), POLLIN, 0}, {-1, 0, 0}};
    if (sessions) watched[2] = {sd_login_monitor_get_fd(sessions.get()), POLLIN, 0};
    // The session may have closed before the monitor was in place.
    if (sessions && SessionEnded(session)) {
      ended("the client's login session " + session + " has ended");
      return;
    }
    while (!stop.stop_requested()) {
      // Errors such as EINTR just go round again; a stop that woke slot 0 ends the loop at its
      // condition.
      if (poll(watched, 3, -1) <= 0) continue;
      if (watched[1].revents != 0) {
        ended("the client has ended");
        return;
      }
      if (watched[2].revents != 0) {
        // Flushing acknowledges the pending change, so poll does not keep reporting the same
        // event.
        sd_login_monitor_flush(sessions.get());
        if (SessionEnded(session)) {
          ended("the client's login session " + session + " has ended");
          return;
        }
      }
    }
  });
}

}  // namespace tarnwick::service::linux_system
