#pragma once

// The control module in this process, on a loop thread of its own as the service runs it, and
// a client of its named pipe that speaks the raw protocol. Under Wine the stand-in openvpn.exe
// (tests/support/win32) takes the place of OpenVPN for Windows, whose tunnel driver Wine lacks.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/event_loop.h"
#include "platform/native_handle.h"
#include "protocol/record_codec.h"
#include "service/service_control.h"

namespace tarnwick::service::test {

// A fresh directory under the temporary folder, removed with what is in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "\\" + name; }

 private:
  std::string path_;
};

void WriteTextFile(const std::string& path, const std::string& content);
// The directory of this test program.
std::string TestProgramDir();
// A program built beside the tests: <build>\<folder>\openvpn.exe.
std::string BuiltOpenVpn(const std::string& folder);

// ServiceControl served on its own thread; destroyed (runs ended, records flushed) by the
// destructor.
class InProcessService {
 public:
  explicit InProcessService(ServiceSettings settings);
  ~InProcessService();
  InProcessService(const InProcessService&) = delete;
  InProcessService& operator=(const InProcessService&) = delete;
  std::size_t RunCount();
  // As the host hands a session change from the service manager to the control module.
  void SessionChanged(const platform::SessionChange& change);

 private:
  platform::EventLoop* loop_ = nullptr;
  ServiceControl* control_ = nullptr;
  std::thread thread_;
};

// What the client reads: a line record's text, or an endpoint.
struct Reply {
  std::optional<std::string> text;
  std::optional<protocol::ManagementEndpoint> endpoint;
};

// A client of \\.\pipe\TarnwickOvpnPipe in message mode; a thread of its own reads replies.
class PipeClient {
 public:
  // lendImpersonation: the client program's quality of service; false opens the pipe at
  // identification level, as an older client did.
  explicit PipeClient(bool lendImpersonation = true);
  ~PipeClient();
  PipeClient(const PipeClient&) = delete;
  PipeClient& operator=(const PipeClient&) = delete;
  void Send(const std::string& request);
  // The next reply, or nullopt after timeout.
  std::optional<Reply> Next(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Replies up to and including the count-th end record (or what came before the time-out).
  std::vector<Reply> UntilEnd(int count,
                              std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  void Read();
  platform::UniqueHandle pipe_;
  platform::UniqueHandle stop_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::vector<char>> messages_;
  bool closed_ = false;
  std::thread reader_;
};

// The texts of the line records among replies, joined.
std::string JoinedText(const std::vector<Reply>& replies);
int EndRecords(const std::vector<Reply>& replies);
std::optional<protocol::ManagementEndpoint> FirstEndpoint(const std::vector<Reply>& replies);

// A blocking TCP client of 127.0.0.1:port for the management interface.
class ManagementClient {
 public:
  explicit ManagementClient(int port);
  ~ManagementClient();
  bool connected() const;
  void Send(const std::string& line);
  // Reads until text holding want has arrived or timeout; returns what was read.
  std::string ReadUntil(const std::string& want,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::uintptr_t socket_;
};

}  // namespace tarnwick::service::test
