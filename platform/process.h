#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/event.h"
#include "platform/native_handle.h"

namespace tarnwick::platform {

// The absolute path of the running program's executable.
std::string OwnExecutablePath();
// The directory of OwnExecutablePath(), without a final separator.
std::string OwnExecutableDirectory();

// A one-way pipe for a child's output; neither end is inherited by children unless handed to
// one (Linux: close-on-exec, numbered above the standard descriptors; Windows: the read end
// allows waiting with a stop event).
struct Pipe {
  UniqueHandle read;
  UniqueHandle write;
};
// Throws std::system_error when no pipe can be made.
Pipe MakePipe();

// What ReadOrStop found.
enum class ReadResult { Data, EndOfFile, Stopped, Failed };
// Blocks until pipe has data, reaches its end, fails, or stop is set (stop wins over data), or
// until deadline when one is given (reported as Stopped). On Data, count holds the bytes read.
ReadResult ReadOrStop(
    NativeHandle pipe, char* buffer, std::size_t size, const Event& stop, std::size_t& count,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// A child process started without a shell. It gets the given handle as standard output and
// standard error and no other handle of ours. On Linux it keeps the caller's standard input and
// starts with an empty signal mask and default signal actions; on Windows its standard input is
// NUL and it has no console. Not thread-safe: one thread drives one Process.
class Process {
 public:
  struct Options {
    std::string path;                 // executable, run as given (no PATH search)
    std::vector<std::string> argv;    // argv[0] included
    std::string workingDirectory;     // empty: the caller's
    NativeHandle output = kNoHandle;  // standard output and standard error of the child
    // Windows: the child is put in a job object of its own that ends it when this process
    // ends, however it ends (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE). Linux leaves it alone.
    bool endWithParent = false;
  };

  // Throws std::system_error (with the spawn's error) when the process cannot be started.
  explicit Process(const Options& options);
  // Ends a child still running (terminate with a short grace) and reaps it.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  ProcessId pid() const { return pid_; }
  // True until the child has exited (and has been reaped).
  bool running();
  // Waits up to timeout for the exit; true when the child has exited.
  bool waitExit(std::chrono::milliseconds timeout);
  // Asks the child to end (SIGTERM). Harmless after its exit. Windows has no such request for
  // a process without a window or console of ours, so there it ends the child as kill() does.
  void requestTerminate();
  // Asks the child to restart itself (SIGUSR1: OpenVPN reconnects at once). Harmless after
  // its exit. Linux only: Windows has no such signal, and there it does nothing (OpenVPN
  // there is asked over its management endpoint).
  void requestRestart();
  // Forces the end (SIGKILL; TerminateProcess on Windows). Harmless after its exit.
  void kill();
  // requestTerminate(), up to grace for the exit, then kill() and up to killWait more. True
  // when the child has exited.
  bool terminate(std::chrono::milliseconds grace, std::chrono::milliseconds killWait);
  // Once running() is false: the wait status as from waitpid on Linux, the exit code on
  // Windows.
  int exitStatus() const { return status_; }

 private:
  void signal(int sig);

  ProcessId pid_ = -1;
  UniqueHandle handle_;  // a pidfd on Linux, the process on Windows; signalled on the exit
  UniqueHandle job_;     // Windows, with endWithParent: the job that ends the child with us
  bool reaped_ = false;
  int status_ = 0;
};

// Windows: a named event that a child watches and ends by itself once it is set (OpenVPN's
// `--service <name> 0` option). Only this process's account may set it; Administrators may
// only wait on it. Windows only: Linux asks a child with SIGTERM.
class ExitEvent {
 public:
  // Throws std::system_error when the event cannot be made.
  ExitEvent();
  const std::string& name() const { return name_; }
  void set();

 private:
  std::string name_;
  UniqueHandle event_;
};

}  // namespace tarnwick::platform
