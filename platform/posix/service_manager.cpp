/*
 * Linux side of the service manager. Readiness and stopping go to systemd through sd_notify, and
 * systemctl and groupadd run as child processes whose printed output becomes the error text.
 * SIGTERM and SIGINT are blocked and read from a signalfd, which RunAsService wraps as the body's
 * ServiceStop before the body runs on the calling thread.
 */
#include "platform/service_manager.h"

#include "platform/user_access.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <system_error>

#include "platform/event.h"
#include "platform/process.h"

namespace tarnwick::platform {

namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

std::string readAll(int fd) {
  std::string out;
  // Never set, so the loop ends only at end of file or on a read failure.
  Event never;
  char buffer[4096];
  std::size_t n = 0;
  while (ReadOrStop(fd, buffer, sizeof buffer, never, n) == ReadResult::Data) out.append(buffer, n);
  return out;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

bool ServiceManagerRunning() {
  return ::sd_booted() > 0;
}

// systemd sends a service no session notices; kept only so the host is the same everywhere.
void SetSessionChangeHandler(SessionChangeHandler) {}

void NotifyReady() {
  ::sd_notify(0, "READY=1");
}

void NotifyStopping() {
  ::sd_notify(0, "STOPPING=1");
}

namespace {

// Runs program (named argv0 to itself) with args and waits for it: empty on success, else what
// it printed or why it could not run.
std::string runTool(const std::string& program, const std::string& argv0,
                    const std::vector<std::string>& args) {
  Pipe output = MakePipe();
  Process::Options options;
  options.path = program;
  options.argv = {argv0};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.output = output.write.get();
  try {
    Process child(options);
    // The parent's write end must close first; otherwise readAll never sees end of file, because
    // this process would still hold a writer.
    output.write.reset();
    std::string text = readAll(output.read.get());
    // A child still running after two minutes fails the check below and is ended by Process's
    // destructor.
    child.waitExit(std::chrono::minutes(2));
    const int status = child.exitStatus();
    if (!child.running() && WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    text = trimmed(std::move(text));
    // With no output, the tool's name stands in, e.g. "groupadd failed".
    return text.empty() ? argv0 + " failed" : text;
  } catch (const std::system_error& e) {
    return e.what();
  }
}

std::string firstProgram(const std::string& given, std::initializer_list<const char*> candidates) {
  // A given program is used unchecked; otherwise the first candidate this process may execute, or
  // empty when there is none.
  if (!given.empty()) return given;
  for (const char* c : candidates) {
    if (::access(c, X_OK) == 0) return c;
  }
  return {};
}

}  // namespace

std::string RunSystemctl(const std::vector<std::string>& args, const std::string& given) {
  const std::string program = firstProgram(given, {"/usr/bin/systemctl", "/bin/systemctl"});
  if (program.empty()) return "systemctl not found";
  return runTool(program, "systemctl", args);
}

std::string EnsureSystemGroup(const std::string& name, const std::string& given) {
  if (GroupId(name)) return {};
  const std::string program = firstProgram(given, {"/usr/sbin/groupadd", "/sbin/groupadd"});
  if (program.empty()) return "groupadd not found";
  return runTool(program, "groupadd", {"--system", name});
}

StopSignals::StopSignals() {
  const sigset_t set = stopSet();
  // Blocking must come first: an unblocked SIGTERM would take its default action and end the
  // program instead of queueing for the signalfd.
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
    throw std::system_error(errno, std::generic_category(), "pthread_sigmask");
  }
  // Non-blocking, so take() returns 0 rather than waiting when nothing is pending.
  fd_.reset(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!fd_) throw std::system_error(errno, std::generic_category(), "signalfd");
}

namespace {

class SignalStop final : public ServiceStop {
 public:
  NativeHandle handle() const override { return signals_.handle(); }
  std::string take() override {
    const int sig = signals_.take();
    // SIGTERM gives "signal 15"; 0 means nothing was pending.
    return sig ? "signal " + std::to_string(sig) : std::string();
  }

 private:
  StopSignals signals_;
};

}  // namespace

ServiceError RunAsService(const std::string&, const ServiceBody& body, int& exitCode) {
  SignalStop stop;
  exitCode = body(stop);
  return {};
}

void ShowProgramMessage(std::string_view text, bool) {
  std::cout << text;
  // silent is ignored; a newline is added only when the text lacks one.
  if (!text.empty() && text.back() != '\n') std::cout << '\n';
  std::cout.flush();
}

int StopSignals::take() {
  signalfd_siginfo info{};
  const auto n = ::read(fd_.get(), &info, sizeof info);
  // A short read, or a failed one such as EAGAIN when nothing is queued, counts as no signal.
  return n == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : 0;
}

}  // namespace tarnwick::platform
