#pragma once

// The Windows service's control module with the stand-in openvpn.exe beside it, and a client
// of its named pipe that speaks as the client's runner does. The Windows twin of
// tests/integration/service/service_harness.h: that one starts tarnwicksvc as a process and
// talks over a Unix socket with POSIX calls, which cannot be made portable cheaply.
//
// Where the service runs: tarnwicksvc.exe under the service manager (installed with /INSTALL
// /SILENT from a copy beside the stand-in, started with `net start`, ended with `net stop`
// and removed with /UNINSTALL /SILENT), or the control module in this process on a thread of
// its own, whose log entries can be read (Wine's event log keeps none).

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/record_codec.h"

namespace tarnwick::test {

using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

// A fresh directory under %TEMP%, removed with everything in it.
class WinTempDir {
 public:
  WinTempDir();
  ~WinTempDir();
  WinTempDir(const WinTempDir&) = delete;
  WinTempDir& operator=(const WinTempDir&) = delete;
  std::string path() const { return path_.string(); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& content);
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

enum class HostedBy { ServiceManager, ThisProcess };

// The service's directory (app\ with tarnwicksvc.exe, the stand-in as openvpn.exe and its
// record directory), the profile copies' directory, and the service serving the pipe.
class Win32ServiceHarness {
 public:
  explicit Win32ServiceHarness(HostedBy host = HostedBy::ThisProcess);
  ~Win32ServiceHarness();
  Win32ServiceHarness(const Win32ServiceHarness&) = delete;
  Win32ServiceHarness& operator=(const Win32ServiceHarness&) = delete;

  // Serves the pipe; grace is how long a run may take to end when asked (the service under
  // the service manager keeps its own, 10 s). Throws std::runtime_error when it cannot.
  void start(std::chrono::milliseconds grace = 10s);
  // Ends the service as its stop does (its runs first) and waits for it; under the service
  // manager also removes it.
  void stop();

  HostedBy host() const { return host_; }
  std::string appDir() const { return dir_.file("app"); }
  std::string profileDir() const;
  std::string file(const std::string& name) const { return dir_.file(name); }
  // What the stand-in recorded: its starts, the arguments and the profile of the last start.
  std::string record(const std::string& name) const;
  int startCount() const;
  // Whether log() shows the service's log entries: only for the control module in this
  // process (copied from standard error).
  bool logged() const { return host_ == HostedBy::ThisProcess; }
  std::string log() const;
  bool waitForLog(const std::string& text, std::chrono::milliseconds timeout = 10s) const;

  std::string commandLine(const std::string& profile) const;
  std::string connectRequest(const std::string& profile) const;

 private:
  void startUnderServiceManager();
  void stopUnderServiceManager();

  HostedBy host_;
  WinTempDir dir_;
  bool installed_ = false;
  std::jthread service_;
  HANDLE quit_ = nullptr;
  HANDLE ready_ = nullptr;
  std::string startError_;
};

// One connection to the service's pipe, in message read mode, as the client's runner opens it.
class WinPipeClient {
 public:
  WinPipeClient();
  ~WinPipeClient();
  WinPipeClient(const WinPipeClient&) = delete;
  WinPipeClient& operator=(const WinPipeClient&) = delete;

  bool connected() const { return pipe_ != INVALID_HANDLE_VALUE; }
  bool send(const std::string& bytes);
  // The next whole message; nullopt when the connection ends or nothing arrives in time.
  // Endpoint records are taken aside (endpoints()), never returned.
  std::optional<std::string> next(std::chrono::milliseconds timeout = 15s);
  // The texts of the records up to and including the second end record (or until the
  // connection ends or goes quiet). A record of another size than 1025 bytes is returned as
  // "<size N>".
  Texts readRun(std::chrono::milliseconds timeout = 15s);
  const std::vector<protocol::ManagementEndpoint>& endpoints() const { return endpoints_; }
  void close();

 private:
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  HANDLE event_ = nullptr;
  std::vector<protocol::ManagementEndpoint> endpoints_;
  std::string buffer_;  // one message's room, kept between reads
};

// The text of a record: its bytes up to the first NUL.
std::string RecordText(const std::string& record);
// True while the process with this id runs.
bool ProcessRunning(unsigned long pid);

}  // namespace tarnwick::test
