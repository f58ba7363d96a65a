// The Windows client end to end under Wine, clicked through its window as a person would: the
// real tarnwickvpn.exe and tarnwicksvc.exe (installed and started under Wine's service
// manager), the scriptable account service on 127.0.0.1 handing out a profile address, and
// beside the service the stand-in openvpn.exe (tests/support/win32: real OpenVPN for Windows
// cannot open a tunnel adapter under Wine). Log in, click the picture, Connected with the
// time counting, click again, Disconnected, and the close request 5473 ends the client.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/service_manager.h"
#include "platform/win32/wide_text.h"
#include "tests/integration/service_host_win32/win32_test_support.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kServiceName = "svTarnwick";
constexpr const char* kEventSource = "tarnwicksvc";
constexpr WPARAM kExitClose = 5473;
constexpr int kLoggedInAs = 102;
constexpr int kConnectedLine = 104;
constexpr int kStatusLine = 105;
constexpr int kStatusPicture = 107;
constexpr int kConnectionTime = 108;
constexpr int kLoginFrame = 109;
constexpr int kUserNameBox = 111;
constexpr int kPasswordBox = 112;
constexpr int kLogInButton = IDOK;
constexpr const char* kProfile = "client\ndev tun\nproto udp\nremote 127.0.0.1 1194\n";

template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return pred();
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::wstring TextOf(HWND window) {
  wchar_t text[256] = {};
  GetWindowTextW(window, text, 256);
  return text;
}

std::string Narrow(const std::wstring& text) {
  return platform::win32::Narrow(text);
}

HWND Child(HWND window, int id) {
  if (HWND direct = GetDlgItem(window, id)) return direct;
  return GetDlgItem(GetDlgItem(window, kLoginFrame), id);
}

int OpenVpnProcesses() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  int count = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (_wcsicmp(entry.szExeFile, L"openvpn.exe") == 0) ++count;
  }
  CloseHandle(snapshot);
  return count;
}

// A left click on a control, as the mouse makes it.
void ClickOn(HWND control) {
  PostMessageW(control, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(20, 20));
  PostMessageW(control, WM_LBUTTONUP, 0, MAKELPARAM(20, 20));
}

class ClientE2eWin32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    RegDeleteTreeW(HKEY_CURRENT_USER, L"SOFTWARE\\Tarnwick");
    test::StopAndRemove(kServiceName, kEventSource);
    // The installed layout: both programs, OpenVPN and the pictures in one directory.
    dir_ = test::FreshDirectory("Tarnwick VPN");
    const fs::path bin = test::BesideTest("");
    for (const auto& entry : fs::directory_iterator(bin)) {
      const std::string ext = entry.path().extension().string();
      if (ext == ".png" || ext == ".PNG" || ext == ".ico" || ext == ".gif" || ext == ".dat")
        fs::copy_file(entry.path(), dir_ / entry.path().filename());
    }
    fs::copy_file(bin / "tarnwickvpn.exe", dir_ / "tarnwickvpn.exe");
    fs::copy_file(bin / "tarnwicksvc.exe", dir_ / "tarnwicksvc.exe");
    fs::copy_file(bin.parent_path().parent_path() / "standin" / "openvpn.exe",
                  dir_ / "openvpn.exe");

    // The account service hands out the address of a profile it serves itself.
    const char* account = std::getenv("TARNWICK_ACCOUNT_URL");
    const char* accountDir = std::getenv("TARNWICK_TEST_ACCOUNT_DIR");
    ASSERT_TRUE(account && accountDir);
    std::string files = account;
    files = files.substr(0, files.rfind("/api")) + "/files/profile.ovpn";
    const fs::path plan = fs::path(accountDir) / "plan.json";
    {
      std::ofstream out(plan.string() + ".new", std::ios::binary);
      out << R"({"GetOVPN": [{"status": 200, "body": ")" << files << R"("}],)"
          << R"( "GetVPNServers": [{"status": 200, "body": "[{\"code\":\"de\",\"name\":\"Germany\"}]"}],)"
          << R"( "files": {"profile.ovpn": "client\ndev tun\nproto udp\nremote 127.0.0.1 1194\n"}})";
    }
    fs::rename(plan.string() + ".new", plan);

    const std::string service = (dir_ / "tarnwicksvc.exe").string();
    ASSERT_EQ(test::RunProgram(service, {"/INSTALL", "/SILENT"}).exitCode, 0);
    const auto started = test::RunProgram(test::NetExe(), {"start", kServiceName});
    ASSERT_EQ(started.exitCode, 0) << started.output;
    platform::InstalledService info;
    ASSERT_TRUE(test::WaitForState(kServiceName, platform::ServiceState::Running, info, 30s));
  }

  void TearDown() override {
    if (client_.hProcess) {
      if (WaitForSingleObject(client_.hProcess, 0) == WAIT_TIMEOUT)
        TerminateProcess(client_.hProcess, 99);
      WaitForSingleObject(client_.hProcess, 10000);
      CloseHandle(client_.hThread);
      CloseHandle(client_.hProcess);
    }
    test::StopAndRemove(kServiceName, kEventSource);
    RegDeleteTreeW(HKEY_CURRENT_USER, L"SOFTWARE\\Tarnwick");
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  HWND StartClient() {
    std::wstring command = L"\"" + (dir_ / "tarnwickvpn.exe").wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        dir_.wstring().c_str(), &startup, &client_)) {
      ADD_FAILURE() << "cannot start tarnwickvpn.exe: " << GetLastError();
      return nullptr;
    }
    HWND found = nullptr;
    WaitFor([&] {
      HWND window = FindWindowW(L"TfrmMain", nullptr);
      if (window && IsWindowVisible(window)) found = window;
      return found != nullptr;
    });
    return found;
  }

  fs::path dir_;
  PROCESS_INFORMATION client_{};
};

TEST_F(ClientE2eWin32Test, LogInConnectDisconnectAndExitThroughTheWindow) {
  HWND window = StartClient();
  ASSERT_NE(window, nullptr);

  SendMessageW(Child(window, kUserNameBox), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"demo"));
  SendMessageW(Child(window, kPasswordBox), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"demo"));
  ClickOn(Child(window, kLogInButton));
  ASSERT_TRUE(WaitFor([&] { return IsWindowVisible(Child(window, kLoggedInAs)) != FALSE; }));
  EXPECT_EQ(TextOf(Child(window, kStatusLine)), L"Click to connect");

  // Connect: the service runs OpenVPN, whose state reaches CONNECTED; the time counts.
  ClickOn(Child(window, kStatusPicture));
  ASSERT_TRUE(WaitFor([&] { return IsWindowVisible(Child(window, kConnectedLine)) != FALSE; }))
      << "status line: " << Narrow(TextOf(Child(window, kStatusLine)));
  EXPECT_FALSE(IsWindowVisible(Child(window, kStatusLine)));
  EXPECT_EQ(OpenVpnProcesses(), 1);
  ASSERT_TRUE(WaitFor([&] { return IsWindowVisible(Child(window, kConnectionTime)) != FALSE; }));
  EXPECT_EQ(TextOf(Child(window, kConnectionTime)).substr(0, 6), L"00:00:");

  // A second click takes the tunnel down: OpenVPN ends, the window says Click to connect.
  ClickOn(Child(window, kStatusPicture));
  ASSERT_TRUE(WaitFor([&] {
    return IsWindowVisible(Child(window, kStatusLine)) &&
           TextOf(Child(window, kStatusLine)) == L"Click to connect";
  }));
  EXPECT_FALSE(IsWindowVisible(Child(window, kConnectedLine)));
  EXPECT_FALSE(IsWindowVisible(Child(window, kConnectionTime)));
  EXPECT_TRUE(WaitFor([] { return OpenVpnProcesses() == 0; }));

  // The close request 5473 ends the client cleanly.
  PostMessageW(window, WM_CLOSE, kExitClose, 0);
  ASSERT_EQ(WaitForSingleObject(client_.hProcess, 20000), WAIT_OBJECT_0);
  DWORD code = 99;
  GetExitCodeProcess(client_.hProcess, &code);
  EXPECT_EQ(code, 0u);
}

}  // namespace
}  // namespace tarnwick
