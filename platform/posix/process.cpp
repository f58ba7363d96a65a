/*
 * Starts and controls child processes on Linux through posix_spawn, and supplies pipes and a
 * stoppable read for their output. A Process spawns its program in the constructor and keeps a
 * pidfd for waiting and signalling. stdout and stderr can be joined to one descriptor, no
 * descriptor above stderr is inherited, and the child's signal state is reset. running() reaps
 * with a non-blocking waitpid and remembers the status, and waitExit, signal and terminate all
 * build on it. The destructor terminates a child that is still running and reaps it.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

extern char** environ;

namespace tarnwick::platform {

namespace {

using Clock = std::chrono::steady_clock;

std::system_error osError(int code, const char* what) {
  return std::system_error(code, std::generic_category(), what);
}

// Moves fd above the standard descriptors, so a later dup2 onto 1 or 2 always clears its
// close-on-exec flag in the child.
UniqueHandle aboveStandard(int fd) {
  UniqueHandle owned(fd);
  if (fd > 2) return owned;
  // F_DUPFD_CLOEXEC picks the lowest free descriptor of 3 or more; the low one closes when owned
  // goes out of scope.
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) throw osError(errno, "fcntl");
  return UniqueHandle(moved);
}

int remainingMs(Clock::time_point deadline) {
  // A max() deadline means no limit, which is -1 for poll.
  if (deadline == Clock::time_point::max()) return -1;
  // Rounded up, so 0.4 ms left waits 1 ms instead of returning 0 early; a deadline already passed
  // gives 0.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Spawn settings released at scope end.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

void configure(SpawnSetup& s, const Process::Options& o) {
  // A negative output leaves stdout and stderr as inherited.
  if (o.output >= 0) {
    posix_spawn_file_actions_adddup2(&s.actions, o.output, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&s.actions, o.output, STDERR_FILENO);
  }
  if (!o.workingDirectory.empty()) {
    posix_spawn_file_actions_addchdir_np(&s.actions, o.workingDirectory.c_str());
  }
  // Every descriptor of ours is close-on-exec; this also covers one that a library opened
  // without the flag, so the child can never hold a client's socket.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, STDERR_FILENO + 1);
  // The caller may block signals (the service blocks SIGTERM for its signalfd); the child
  // must start with none blocked and default actions, or it could not be terminated.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&s.attr, &none);
  sigset_t defaults;
  sigfillset(&defaults);
  // SIGKILL and SIGSTOP cannot have their actions changed, so they are left out of the set.
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigdefault(&s.attr, &defaults);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

}  // namespace

std::string OwnExecutablePath() {
  char buffer[4096];
  // readlink adds no terminating zero, and a result that fills the whole buffer may be cut short,
  // so it is refused as too long.
  const auto n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) {
    throw osError(n < 0 ? errno : ENAMETOOLONG, "readlink /proc/self/exe");
  }
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::string OwnExecutableDirectory() {
  const std::string path = OwnExecutablePath();
  const auto slash = path.rfind('/');
  // "/prog" has its slash at 0 and gives "/"; "/usr/bin/prog" gives "/usr/bin".
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

Pipe MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw osError(errno, "pipe2");
  Pipe p;
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
  // If stdin, stdout or stderr was closed, pipe2 could return 0 to 2; such ends are moved up.
  p.read = aboveStandard(p.read.release());
  p.write = aboveStandard(p.write.release());
  return p;
}

ReadResult ReadOrStop(NativeHandle fd, char* buffer, std::size_t size, const Event& stop,
                      std::size_t& count, Clock::time_point deadline) {
  count = 0;
  for (;;) {
    pollfd fds[2] = {{stop.handle(), POLLIN, 0}, {fd, POLLIN, 0}};
    // A passed deadline makes the poll return 0 at once, which is reported as Stopped below.
    const int rc = ::poll(fds, 2, remainingMs(deadline));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return ReadResult::Failed;
    }
    // A time-out also counts as Stopped, and a signalled stop event wins over ready data.
    if (rc == 0 || (fds[0].revents & POLLIN)) return ReadResult::Stopped;
    // POLLHUP and POLLERR also lead to read, which turns them into EndOfFile or Failed.
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      const auto n = ::read(fd, buffer, size);
      // EAGAIN from a non-blocking descriptor goes back to the poll.
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return ReadResult::Failed;
      if (n == 0) return ReadResult::EndOfFile;
      count = static_cast<std::size_t>(n);
      return ReadResult::Data;
    }
    if (fds[1].revents & POLLNVAL) return ReadResult::Failed;
  }
}

Process::Process(const Options& options) {
  // posix_spawn takes mutable char*, so copies of the arguments give writable strings that outlive
  // the call, ended by a null pointer.
  std::vector<std::string> args = options.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  SpawnSetup setup;
  configure(setup, options);
  pid_t child = -1;
  const int rc = ::posix_spawn(&child, options.path.c_str(), &setup.actions, &setup.attr,
                               argv.data(), environ);
  // posix_spawn returns its error instead of setting errno.
  if (rc != 0) throw osError(rc, "posix_spawn");
  // When handle_ is empty, waitExit sleeps in 10 ms steps and signal uses kill.
  pid_ = child;
  // The child stays ours until reaped, so its pid cannot be reused meanwhile.
  handle_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
}

Process::~Process() {
  // The child gets 2 s after SIGTERM, then up to 5 s after SIGKILL.
  if (pid_ > 0 && running()) terminate(std::chrono::milliseconds(2000), std::chrono::seconds(5));
  // A child that outlived SIGKILL's wait (stuck in the kernel) is reaped when it goes.
  if (pid_ > 0 && !reaped_) ::waitpid(pid_, &status_, 0);
}

bool Process::running() {
  if (reaped_) return false;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // ECHILD means the child was already reaped elsewhere; the stored status is then 0.
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    reaped_ = true;
    status_ = status;
  }
  return !reaped_;
}

bool Process::waitExit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (running()) {
    const int left = remainingMs(deadline);
    // Once the deadline is reached, one last check decides the result.
    if (left == 0) return !running();
    if (handle_) {
      // The pidfd becomes readable when the child exits, so the poll wakes at once instead of
      // waiting out left.
      pollfd p{handle_.get(), POLLIN, 0};
      ::poll(&p, 1, left);
    } else {
      ::usleep(10000);
    }
  }
  return true;
}

void Process::signal(int sig) {
  if (!running()) return;
  // A pidfd signal cannot reach a reused pid; kill is used only when the pidfd call fails or there
  // is no pidfd.
  if (handle_ && ::syscall(SYS_pidfd_send_signal, handle_.get(), sig, nullptr, 0) == 0) return;
  ::kill(pid_, sig);
}

void Process::requestTerminate() {
  signal(SIGTERM);
}

void Process::kill() {
  signal(SIGKILL);
}

bool Process::terminate(std::chrono::milliseconds grace, std::chrono::milliseconds killWait) {
  requestTerminate();
  // The result is false only if the child is still running after killWait as well.
  if (waitExit(grace)) return true;
  kill();
  return waitExit(killWait);
}

}  // namespace tarnwick::platform
