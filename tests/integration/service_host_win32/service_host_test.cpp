// tarnwicksvc.exe under Wine's real service control manager: its switches and messages, the
// registration read back, `net start` serving the pipe from the service's own process, and
// `net stop` ending it. Run from a copy in a directory whose name has a blank, as under
// Program Files.

#include <windows.h>
// clang-format off
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/service_manager.h"
#include "platform/win32/wide_text.h"
#include "protocol/record_codec.h"
#include "protocol/request_codec.h"
#include "service/service_host.h"
#include "tests/integration/service_host_win32/win32_test_support.h"

namespace tarnwick::service {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::InstalledService;
using platform::ServiceState;

constexpr const char* kName = ServiceHost::kServiceName;
constexpr const char* kSource = "tarnwicksvc";
constexpr const wchar_t* kPipe = L"\\\\.\\pipe\\TarnwickOvpnPipe";

std::string systemText(DWORD code) {
  return platform::win32::ErrorText(code);
}

std::string failure(const std::string& verb, DWORD code) {
  return "Service \"Tarnwick OpenVPN service\" failed to " + verb + " with error: \"" +
         systemText(code) + "\"\r\n";
}

class ServiceHostWin32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    test::StopAndRemove(kName, kSource);
    dir_ = test::FreshDirectory("Tarnwick VPN");
    program_ = (dir_ / "tarnwicksvc.exe").string();
    fs::copy_file(test::BesideTest("tarnwicksvc.exe"), program_);
  }
  void TearDown() override {
    test::StopAndRemove(kName, kSource);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  test::ProgramRun Run(const std::vector<std::string>& args) const {
    return test::RunProgram(program_, args);
  }
  bool Installed() const {
    InstalledService info;
    return platform::QueryService(kName, info).code != ERROR_SERVICE_DOES_NOT_EXIST;
  }

  fs::path dir_;
  std::string program_;
};

TEST_F(ServiceHostWin32Test, SwitchesRegisterAndRemoveWithTheirMessagesAndCodes) {
  struct Step {
    std::vector<std::string> args;
    int exitCode;
    std::string output;
    bool installedAfter;
  };
  const std::vector<Step> steps = {
      {{"/INSTALL", "/SILENT"}, 0, "", true},
      // Over a registration: an update in place.
      {{"/install", "/silent"}, 0, "", true},
      {{"-UnInstall"}, 0, "Service uninstalled successfully\r\n", false},
      // A failure is reported also when silent, with the system's code as the exit code.
      {{"-uninstall", "-Silent"},
       ERROR_SERVICE_DOES_NOT_EXIST,
       failure("uninstall", ERROR_SERVICE_DOES_NOT_EXIST),
       false},
      {{"-Install"}, 0, "Service installed successfully\r\n", true},
      {{"/uninstall", "/SILENT"}, 0, "", false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.args.front());
    const auto run = Run(step.args);
    EXPECT_EQ(run.exitCode, step.exitCode);
    EXPECT_EQ(run.output, step.output);
    EXPECT_EQ(Installed(), step.installedAfter);
    EXPECT_EQ(platform::EventSourceRegistered(kSource), step.installedAfter);
  }
}

// An update while another program (a services console, a monitoring tool) holds a handle to
// the service: a removal would only mark it, so the update changes the registration in place,
// and the held handle goes on naming a live service.
// Where the service keeps its data for this test: TARNWICK_PROFILE_DIR, inherited by the
// programs the test starts, and gone again with the object.
class DataFolderVariable {
 public:
  explicit DataFolderVariable(const fs::path& profiles) {
    ::SetEnvironmentVariableW(L"TARNWICK_PROFILE_DIR", profiles.wstring().c_str());
  }
  ~DataFolderVariable() { ::SetEnvironmentVariableW(L"TARNWICK_PROFILE_DIR", nullptr); }
};

TEST_F(ServiceHostWin32Test, InstallMakesTheDataFolderFirstAndRefusesOneMadeByAnotherUser) {
  const fs::path data = dir_ / "ProgramData" / "Tarnwick";
  const DataFolderVariable variable(data / "profiles");

  // Made by the install, before the service runs, with the service's protected list.
  ASSERT_EQ(Run({"/INSTALL", "/SILENT"}).exitCode, 0);
  EXPECT_TRUE(fs::is_directory(data / "profiles"));
  ASSERT_EQ(Run({"/UNINSTALL", "/SILENT"}).exitCode, 0);

  // Something else in its place (Wine keeps no owner set through the Windows calls, so a
  // folder of another owner is the table of trusted owners' case): the install refuses it,
  // says why, and registers nothing.
  fs::remove_all(data);
  fs::create_directories(data.parent_path());
  std::ofstream(data) << "not a folder";
  const auto refused = Run({"/INSTALL"});
  EXPECT_EQ(refused.exitCode, 5) << refused.output;
  EXPECT_NE(refused.output.find("failed to install"), std::string::npos) << refused.output;
  EXPECT_NE(refused.output.find(data.filename().string()), std::string::npos) << refused.output;
  EXPECT_FALSE(Installed());
}

// A client whose window this process cannot reach (another user's session, under Wine a
// program of the client's file name without a window: Wine's ping.exe, copied) fails the
// installer's close plainly, naming the process; a program elsewhere is not looked at.
TEST_F(ServiceHostWin32Test, CloseClientsNamesAClientItCannotReachAndFails) {
  wchar_t system[MAX_PATH];
  ASSERT_GT(::GetSystemDirectoryW(system, MAX_PATH), 0u);
  const fs::path ping = fs::path(system) / "ping.exe";
  const fs::path client = dir_ / "tarnwickvpn.exe";
  fs::copy_file(ping, client);

  EXPECT_EQ(Run({"/CLOSECLIENTS", dir_.string()}).exitCode, 0) << "nothing runs from there yet";

  std::wstring command = L"\"" + client.wstring() + L"\" -n 120 127.0.0.1";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                               nullptr, nullptr, &startup, &process));
  const auto refused = Run({"/CLOSECLIENTS", dir_.string()});
  const auto elsewhere = Run({"/CLOSECLIENTS", (dir_ / "other").string()});
  ::TerminateProcess(process.hProcess, 0);
  ::WaitForSingleObject(process.hProcess, 10000);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);

  EXPECT_EQ(refused.exitCode, 32) << refused.output;
  EXPECT_NE(refused.output.find("process " + std::to_string(process.dwProcessId) + " in session"),
            std::string::npos)
      << refused.output;
  EXPECT_NE(refused.output.find("out of reach"), std::string::npos) << refused.output;
  EXPECT_EQ(elsewhere.exitCode, 0) << elsewhere.output;
}

TEST_F(ServiceHostWin32Test, InstallOverARegistrationUpdatesItWhileAHandleIsHeld) {
  ASSERT_EQ(Run({"/INSTALL", "/SILENT"}).exitCode, 0);
  const std::string moved = (dir_ / "update" / "tarnwicksvc.exe").string();
  fs::create_directories(dir_ / "update");
  fs::copy_file(program_, moved);

  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(manager, nullptr);
  SC_HANDLE held =
      OpenServiceW(manager, platform::win32::Widen(kName).c_str(), SERVICE_QUERY_STATUS);
  ASSERT_NE(held, nullptr) << GetLastError();

  const auto update = test::RunProgram(moved, {"/INSTALL", "/SILENT"});
  EXPECT_EQ(update.exitCode, 0) << update.output;
  EXPECT_EQ(update.output, "");
  InstalledService info;
  ASSERT_EQ(platform::QueryService(kName, info).text, "");
  EXPECT_EQ(info.binaryPath, "\"" + moved + "\"");
  EXPECT_EQ(info.account, "LocalSystem");
  EXPECT_EQ(test::EventMessageFile(kSource), moved);
  SERVICE_STATUS status{};
  EXPECT_TRUE(QueryServiceStatus(held, &status)) << GetLastError();
  CloseServiceHandle(held);
  CloseServiceHandle(manager);
  // Still registered once the handle is gone: it was never marked for removal.
  EXPECT_TRUE(Installed());
}

TEST_F(ServiceHostWin32Test, InstallRegistersTheServiceAsTheServiceManagerReportsIt) {
  ASSERT_EQ(Run({"/INSTALL", "/SILENT"}).exitCode, 0);
  InstalledService info;
  ASSERT_EQ(platform::QueryService(kName, info).text, "");
  EXPECT_EQ(info.displayName, "Tarnwick OpenVPN service");
  EXPECT_EQ(info.description, ServiceHost::kDescription);
  EXPECT_EQ(info.binaryPath, "\"" + program_ + "\"");
  EXPECT_EQ(info.account, "LocalSystem");
  EXPECT_EQ(info.startType, platform::ServiceStartType::Automatic);
  EXPECT_TRUE(info.ownProcess);
  EXPECT_FALSE(info.interactive);
  EXPECT_TRUE(info.normalErrorControl);
  EXPECT_EQ(info.state, ServiceState::Stopped);
  // The event source's texts come from the program's own message table: an entry (event id 1,
  // as the system log writes them) shows its text and nothing else.
  const std::string messages = test::EventMessageFile(kSource);
  EXPECT_EQ(messages, program_);
  EXPECT_EQ(test::EventText(messages, 1, "cannot serve: a reason"), "cannot serve: a reason");
  if (info.recovery) {
    ASSERT_FALSE(info.recovery->empty());
    for (const auto& action : *info.recovery) {
      EXPECT_EQ(action.kind, platform::RecoveryAction::Kind::Restart);
    }
    EXPECT_EQ(info.recoveryOnErrorExit, true);
  } else {
    // Wine's service manager accepts recovery settings but keeps none.
    RecordProperty("recovery", "not kept by this service manager");
  }
}

TEST_F(ServiceHostWin32Test, NetStartServesThePipeFromTheServiceAndNetStopEndsIt) {
  ASSERT_EQ(Run({"/INSTALL", "/SILENT"}).exitCode, 0);
  const auto started = test::RunProgram(test::NetExe(), {"start", kName});
  ASSERT_EQ(started.exitCode, 0) << started.output;
  InstalledService info;
  ASSERT_TRUE(test::WaitForState(kName, ServiceState::Running, info, 30s));
  EXPECT_TRUE(info.acceptsStop);
  EXPECT_TRUE(info.acceptsShutdown);
  // Session changes too: a user's log-off ends that user's tunnel.
  EXPECT_TRUE(info.acceptsSessionChange);

  // The pipe is there, in message mode, and served by the service's own process.
  HANDLE pipe =
      ::CreateFileW(kPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << systemText(::GetLastError());
  ULONG server = 0;
  EXPECT_TRUE(::GetNamedPipeServerProcessId(pipe, &server));
  EXPECT_EQ(static_cast<platform::ProcessId>(server), info.pid);
  DWORD flags = 0;
  ASSERT_TRUE(::GetNamedPipeInfo(pipe, &flags, nullptr, nullptr, nullptr));
  EXPECT_TRUE(flags & PIPE_TYPE_MESSAGE);
  ::CloseHandle(pipe);

  const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(info.pid));
  ASSERT_NE(process, nullptr);
  const auto stopped = test::RunProgram(test::NetExe(), {"stop", kName});
  EXPECT_EQ(stopped.exitCode, 0) << stopped.output;
  ASSERT_TRUE(test::WaitForState(kName, ServiceState::Stopped, info, 60s));
  EXPECT_EQ(info.exitCode, 0u);
  // The program ends after reporting stopped, and its pipe with it.
  EXPECT_EQ(::WaitForSingleObject(process, 30000), WAIT_OBJECT_0);
  ::CloseHandle(process);
  EXPECT_EQ(
      ::CreateFileW(kPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
      INVALID_HANDLE_VALUE);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// The records of one connection to the service's pipe (opened for overlapped reads), read on a
// thread of their own until the pipe breaks (the service closing it) or the reader is destroyed.
class PipeReader {
 public:
  explicit PipeReader(HANDLE pipe) : pipe_(pipe), thread_([this] { Read(); }) {}
  ~PipeReader() {
    stop_.set();
    thread_.join();
    ::CloseHandle(pipe_);
  }
  // Sends one message.
  bool Write(const std::string& message) {
    platform::Event done;
    OVERLAPPED overlapped{};
    overlapped.hEvent = done.handle();
    DWORD n = 0;
    if (!::WriteFile(pipe_, message.data(), static_cast<DWORD>(message.size()), nullptr,
                     &overlapped) &&
        ::GetLastError() != ERROR_IO_PENDING) {
      return false;
    }
    return ::GetOverlappedResult(pipe_, &overlapped, &n, TRUE) && n == message.size();
  }
  // Waits up to timeout for a line record containing text.
  bool WaitForLine(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      for (const auto& line : lines_) {
        if (line.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }
  // Waits up to timeout for the pipe's end; the records' texts, endpoint records left out.
  std::vector<std::string> Finish(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return ended_; });
    return lines_;
  }

 private:
  // One message, or nullopt once the pipe has broken or the reader stops.
  std::optional<std::string> ReadMessage() {
    std::array<char, protocol::kRecordSize + 1> buffer{};
    platform::Event done;
    OVERLAPPED overlapped{};
    overlapped.hEvent = done.handle();
    DWORD n = 0;
    if (!::ReadFile(pipe_, buffer.data(), buffer.size(), nullptr, &overlapped) &&
        ::GetLastError() != ERROR_IO_PENDING) {
      return std::nullopt;
    }
    HANDLE waits[] = {done.handle(), stop_.handle()};
    if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
      ::CancelIoEx(pipe_, &overlapped);
      ::GetOverlappedResult(pipe_, &overlapped, &n, TRUE);
      return std::nullopt;
    }
    if (!::GetOverlappedResult(pipe_, &overlapped, &n, FALSE)) return std::nullopt;
    return std::string(buffer.data(), n);
  }

  void Read() {
    for (;;) {
      const auto message = ReadMessage();
      std::lock_guard lock(mutex_);
      if (!message) {
        ended_ = true;
        changed_.notify_all();
        return;
      }
      if (protocol::ParseEndpointRecord(*message)) continue;
      const auto text = protocol::ParseRecord(*message);
      lines_.push_back(text ? *text : "<not a record>");
      changed_.notify_all();
    }
  }

  HANDLE pipe_;
  platform::Event stop_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;  // guarded by mutex_
  bool ended_ = false;              // guarded by mutex_
  std::thread thread_;
};

// The stand-in openvpn.exe (tests/support/win32) lies beside the service, since real OpenVPN for
// Windows needs a tunnel driver Wine does not have. Mode "wait" prints its pid and, asked to
// stop, "got TERM" before it exits. The service is paused first: a paused service still serves
// its pipe, and can be stopped.
TEST_F(ServiceHostWin32Test, PausedItStillServesAndNetStopEndsTheRunningOpenVpnFirst) {
  fs::copy_file(TARNWICK_STANDIN_PATH, dir_ / "openvpn.exe");
  const fs::path profile = dir_ / "profile.ovpn";
  std::ofstream(profile, std::ios::binary) << "# standin: wait\nclient\ndev tun\n";
  ASSERT_EQ(Run({"/INSTALL", "/SILENT"}).exitCode, 0);
  ASSERT_EQ(test::RunProgram(test::NetExe(), {"start", kName}).exitCode, 0);
  InstalledService info;
  ASSERT_TRUE(test::WaitForState(kName, ServiceState::Running, info, 30s));
  ASSERT_EQ(test::SendControl(kName, SERVICE_CONTROL_PAUSE), 0u);
  ASSERT_TRUE(test::WaitForState(kName, ServiceState::Paused, info, 10s));

  HANDLE pipe = ::CreateFileW(kPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << systemText(::GetLastError());
  DWORD mode = PIPE_READMODE_MESSAGE;
  ASSERT_TRUE(::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr));
  const std::string request = protocol::ConnectRequest(dir_.string(), profile.string());
  PipeReader reader(pipe);
  ASSERT_TRUE(reader.Write(request));
  ASSERT_TRUE(reader.WaitForLine("pid ", 30s)) << test::Join(reader.Finish(0ms));

  const auto stopped = test::RunProgram(test::NetExe(), {"stop", kName});
  EXPECT_EQ(stopped.exitCode, 0) << stopped.output;
  const auto lines = reader.Finish(60s);
  // OpenVPN was asked to end and did, and its run's end record left before the service closed
  // the pipe.
  const std::string all = test::Join(lines);
  const auto term = all.find("got TERM");
  const auto end = all.find(protocol::kEndMarker);
  EXPECT_NE(term, std::string::npos) << all;
  EXPECT_NE(end, std::string::npos) << all;
  EXPECT_LT(term, end) << all;
  ASSERT_TRUE(test::WaitForState(kName, ServiceState::Stopped, info, 60s));
  EXPECT_EQ(info.exitCode, 0u);
}

TEST_F(ServiceHostWin32Test, StartedByHandItLogsWhyAndEndsWithoutServing) {
  // Each entry of the system log is mirrored on standard error here.
  ::SetEnvironmentVariableW(L"TARNWICK_LOG_STDERR", L"1");
  const auto run = Run({});
  ::SetEnvironmentVariableW(L"TARNWICK_LOG_STDERR", nullptr);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.output,
            "tarnwicksvc: " + systemText(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) + "\r\n");
}

}  // namespace
}  // namespace tarnwick::service
