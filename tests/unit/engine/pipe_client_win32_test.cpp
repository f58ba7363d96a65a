// The client end of the service's message-mode named pipe, and the runner's worker over it,
// against named-pipe servers made here with the plain Windows calls (Wine's named pipes, the
// same calls a real Windows serves). The service itself is in the engine's integration tests.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/engine/openvpn_runner.h"
#include "platform/event_loop.h"
#include "platform/local_socket_client.h"
#include "protocol/ovpn_protocol.h"
#include "protocol/record_codec.h"
#include "protocol/request_codec.h"

namespace tarnwick::engine {
namespace {

using namespace std::chrono_literals;
using platform::LocalMessageClient;
using Result = LocalMessageClient::OpenResult;

std::string PipeName(const char* what) {
  return std::string("tarnwick-test-") + what + "-" + std::to_string(GetCurrentProcessId());
}

// One instance of a message-mode pipe, served with blocking calls from one thread at a time.
class RawPipeServer {
 public:
  explicit RawPipeServer(const std::string& name, DWORD instances = 1) {
    const std::string path = LocalMessageClient::PathOf({}, name);
    pipe_ = CreateNamedPipeA(path.c_str(), PIPE_ACCESS_DUPLEX,
                             PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, instances, 4096,
                             4096, 0, nullptr);
    EXPECT_NE(pipe_, INVALID_HANDLE_VALUE) << GetLastError();
  }
  ~RawPipeServer() { Close(); }
  bool Accept() {
    return ConnectNamedPipe(pipe_, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
  }
  bool Send(const std::string& message) {
    DWORD n = 0;
    return WriteFile(pipe_, message.data(), DWORD(message.size()), &n, nullptr) &&
           n == message.size();
  }
  // The next whole message; nullopt once the client has gone.
  std::optional<std::string> Receive() {
    std::string message;
    char buffer[512];
    for (;;) {
      DWORD n = 0;
      const BOOL read = ReadFile(pipe_, buffer, sizeof buffer, &n, nullptr);
      message.append(buffer, n);
      if (read) return message;
      if (GetLastError() != ERROR_MORE_DATA) return std::nullopt;
    }
  }
  // Lets the connected client go and waits for the next one on the same instance.
  void Disconnect() { DisconnectNamedPipe(pipe_); }
  // Closing keeps what was sent readable for the client, which then sees the pipe broken.
  void Close() {
    if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
    pipe_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
};

std::string Record(const std::string& text) {
  const protocol::Record record = protocol::BuildRecord(text);
  return std::string(record.data(), record.size());
}

TEST(PipeClientTest, WholeMessagesBothWaysALongOneCutAndTheServersCloseReadsAsEnd) {
  const std::string name = PipeName("messages");
  RawPipeServer server(name);
  std::optional<std::string> request;
  std::thread serving([&] {
    ASSERT_TRUE(server.Accept());
    request = server.Receive();
    EXPECT_TRUE(server.Send("one"));
    EXPECT_TRUE(server.Send(std::string(1500, 'x')));
    EXPECT_TRUE(server.Send(""));
    EXPECT_TRUE(server.Send("two"));
    server.Receive();  // until the client has read everything and closes... or the test ends
  });
  LocalMessageClient client;
  ASSERT_EQ(client.Open(LocalMessageClient::PathOf("ignored", name), 5s), Result::Opened)
      << client.OpenError();
  EXPECT_TRUE(client.PeerIsSystemOrSelf());  // this process serves it
  ASSERT_TRUE(client.Send("connect\r", 8));

  char buffer[1025];
  const auto next = [&] {
    const long n = client.Receive(buffer, sizeof buffer);
    return n < 0 ? std::string("<failed>") : std::string(buffer, std::size_t(n));
  };
  EXPECT_EQ(next(), "one");
  EXPECT_EQ(next(), std::string(1025, 'x'));  // cut to the buffer, its rest dropped
  EXPECT_EQ(next(), "");                      // an empty message
  EXPECT_EQ(next(), "two");                   // the next message starts clean
  client.Close();
  serving.join();
  server.Close();
  EXPECT_EQ(request, "connect\r");

  // The server goes while the client reads: the read returns 0, as a closed socket does.
  RawPipeServer closing(name);
  std::thread closer([&] {
    ASSERT_TRUE(closing.Accept());
    EXPECT_TRUE(closing.Send("last"));
    closing.Close();
  });
  const Result reopened = client.Open(LocalMessageClient::PathOf({}, name), 5s);
  closer.join();
  ASSERT_EQ(reopened, Result::Opened);
  EXPECT_EQ(next(), "last");
  EXPECT_EQ(client.Receive(buffer, sizeof buffer), 0);
}

TEST(PipeClientTest, ABusyPipeIsWaitedForThenGivenUpAndAMissingOneFails) {
  const std::string name = PipeName("busy");
  RawPipeServer server(name, 1);
  std::thread first([&] { ASSERT_TRUE(server.Accept()); });
  LocalMessageClient holder;
  ASSERT_EQ(holder.Open(LocalMessageClient::PathOf({}, name), 5s), Result::Opened);
  first.join();

  LocalMessageClient client;
  EXPECT_EQ(client.Open(LocalMessageClient::PathOf({}, name), 300ms), Result::BusyTimedOut);
  EXPECT_FALSE(client.IsOpen());

  // The instance becomes free while the client waits: it gets in.
  std::thread freeing([&] {
    std::this_thread::sleep_for(200ms);
    server.Disconnect();
    EXPECT_TRUE(server.Accept());
    EXPECT_EQ(server.Receive(), "abc");
  });
  EXPECT_EQ(client.Open(LocalMessageClient::PathOf({}, name), 20s), Result::Opened)
      << client.OpenError();
  EXPECT_TRUE(client.Send("abc", 3));
  freeing.join();

  LocalMessageClient none;
  EXPECT_EQ(none.Open(LocalMessageClient::PathOf({}, PipeName("none")), 1s), Result::Failed);
  EXPECT_FALSE(none.OpenError().empty());
  EXPECT_EQ(none.Receive(nullptr, 0), -1);
  EXPECT_FALSE(none.Send("x", 1));
}

TEST(PipeClientTest, ShutdownWakesABlockedReceive) {
  const std::string name = PipeName("wake");
  RawPipeServer server(name);
  std::thread accepting([&] { ASSERT_TRUE(server.Accept()); });
  LocalMessageClient client;
  ASSERT_EQ(client.Open(LocalMessageClient::PathOf({}, name), 5s), Result::Opened);
  accepting.join();
  long got = 1;
  std::thread reader([&] {
    char buffer[1025];
    got = client.Receive(buffer, sizeof buffer);
  });
  std::this_thread::sleep_for(100ms);
  client.Shutdown();
  reader.join();
  EXPECT_EQ(got, 0);
}

// The runner's worker against a service on the real pipe name: the request goes whole, the
// endpoint record (a port and its password, as the Windows service names it) is handed over
// as such, every line record as its text, and the end record ends the run.
TEST(PipeClientTest, RunnerWorkerSendsTheRequestAndHandsOverTheEndpointAndEachRecord) {
  RawPipeServer service(std::string(protocol::kPipeName));
  const auto endpoint = protocol::ManagementEndpoint::Tcp(50123, "k3Y9.pQ2");
  std::optional<std::string> request;
  std::thread serving([&] {
    ASSERT_TRUE(service.Accept());
    request = service.Receive();
    const protocol::Record record = protocol::BuildEndpointRecord(endpoint);
    EXPECT_TRUE(service.Send(std::string(record.data(), record.size())));
    EXPECT_TRUE(service.Send(Record("OpenVPN 2.6.3 [SSL (OpenSSL)] x86_64-w64-mingw32\r")));
    EXPECT_TRUE(service.Send(Record("\nInitialization Sequence Completed\r")));
    EXPECT_TRUE(service.Send(Record(std::string(protocol::kEndMarker))));
    service.Receive();  // until the client closes
  });

  platform::EventLoop loop;
  std::vector<std::string> logs;
  std::vector<std::string> lines;
  std::optional<protocol::ManagementEndpoint> named;
  bool ended = false;
  RunnerThread worker(
      loop, "C:\\Program Files\\Tarnwick", "C:\\Users\\u\\profile-1.ovpn",
      {[&](const std::string& text) { logs.push_back(text); },
       [&](const std::string& line) { lines.push_back(line); },
       [&](const protocol::ManagementEndpoint& e) { named = e; }, [&] { ended = true; }});
  worker.Start();
  loop.processUntil([&] { return ended; }, 20s);
  serving.join();

  EXPECT_TRUE(ended);
  EXPECT_EQ(request, protocol::ConnectRequest("C:\\Program Files\\Tarnwick",
                                              "C:\\Users\\u\\profile-1.ovpn"));
  EXPECT_EQ(named, endpoint);
  EXPECT_EQ(lines, (std::vector<std::string>{"OpenVPN 2.6.3 [SSL (OpenSSL)] x86_64-w64-mingw32",
                                             "Initialization Sequence Completed", "#END#"}));
  EXPECT_EQ(logs, (std::vector<std::string>{"Thread started.", " OpenVPN Thread exit"}));
}

TEST(PipeClientTest, RunnerWorkerWithoutAServiceEndsSayingWhy) {
  platform::EventLoop loop;
  std::vector<std::string> logs;
  bool ended = false;
  RunnerThread worker(
      loop, "C:\\Tarnwick", "C:\\p.ovpn",
      {[&](const std::string& text) { logs.push_back(text); }, [](const std::string&) {},
       [](const protocol::ManagementEndpoint&) {}, [&] { ended = true; }});
  worker.Start();
  loop.processUntil([&] { return ended; }, 20s);
  ASSERT_TRUE(ended);
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[1].rfind("cannot connect to the service at \\\\.\\pipe\\TarnwickOvpnPipe: ", 0),
            0u)
      << logs[1];
}

// Starts orphan_pipe_server (beside this program) for the pipe; the serving child, for its
// exit code.
HANDLE StartOrphanServer(const std::string& name) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring dir(self);
  dir.erase(dir.find_last_of(L"\\/") + 1);
  std::wstring command =
      L"\"" + dir + L"orphan_pipe_server.exe\" " + std::wstring(name.begin(), name.end());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION starter{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &starter))
    return nullptr;
  WaitForSingleObject(starter.hProcess, 20000);
  DWORD childPid = 0;
  GetExitCodeProcess(starter.hProcess, &childPid);
  // No handle to the starter may stay open: the process would live on as an object. Closing
  // the last one frees it a moment later.
  CloseHandle(starter.hThread);
  CloseHandle(starter.hProcess);
  for (int i = 0; i < 200; ++i) {
    HANDLE gone = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, starter.dwProcessId);
    if (!gone) break;
    CloseHandle(gone);
    Sleep(50);
  }
  return OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, childPid);
}

// Wine runs every process as one user, so a server of another user cannot be made there; a
// server whose process cannot be named is refused by the same check, and this is how Wine
// shows it: the request never leaves.
TEST(PipeClientTest, AServerWhoseUserCannotBeToldIsRefusedBeforeTheRequest) {
  HANDLE server = StartOrphanServer(std::string(protocol::kPipeName));
  ASSERT_NE(server, nullptr) << GetLastError();
  platform::EventLoop loop;
  std::vector<std::string> logs;
  bool ended = false;
  RunnerThread worker(
      loop, "C:\\Tarnwick", "C:\\p.ovpn",
      {[&](const std::string& text) { logs.push_back(text); }, [](const std::string&) {},
       [](const protocol::ManagementEndpoint&) {}, [&] { ended = true; }});
  worker.Start();
  loop.processUntil([&] { return ended; }, 20s);
  EXPECT_EQ(WaitForSingleObject(server, 20000), WAIT_OBJECT_0);
  DWORD served = 99;
  GetExitCodeProcess(server, &served);
  CloseHandle(server);

  ASSERT_TRUE(ended);
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[1],
            "refused the service at \\\\.\\pipe\\TarnwickOvpnPipe: it is served by a user who "
            "is neither the system nor this user");
  EXPECT_EQ(served, 0u) << "1: the request reached the server; 2: the client never came";
}

}  // namespace
}  // namespace tarnwick::engine
