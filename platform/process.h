#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/event.h"
#include "platform/native_handle.h"

namespace tarnwick::platform {

// The absolute path of the running program's executable (/proc/self/exe).
std::string OwnExecutablePath();
// The directory of OwnExecutablePath(), without a final '/'.
std::string OwnExecutableDirectory();

// An anonymous pipe; both ends close-on-exec and numbered above the standard descriptors.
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

// A child process started without a shell. It gets the caller's standard input, the given
// descriptor as standard output and standard error, no other descriptor, an empty signal mask
// and default signal actions. Not thread-safe: one thread drives one Process.
class Process {
 public:
  struct Options {
    std::string path;               // executable, run as given (no PATH search)
    std::vector<std::string> argv;  // argv[0] included
    std::string workingDirectory;   // empty: the caller's
    NativeHandle output = kNoHandle;  // standard output and standard error of the child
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
  // Asks the child to end (SIGTERM). Harmless after its exit.
  void requestTerminate();
  // Forces the end (SIGKILL). Harmless after its exit.
  void kill();
  // SIGTERM, up to grace for the exit, then SIGKILL and up to killWait more. True when the
  // child has exited.
  bool terminate(std::chrono::milliseconds grace, std::chrono::milliseconds killWait);
  // The wait status of the ended child (as from waitpid); meaningful once running() is false.
  int exitStatus() const { return status_; }

 private:
  void signal(int sig);

  ProcessId pid_ = -1;
  UniqueHandle pidFd_;  // readable once the child has exited
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace tarnwick::platform
