// The single-instance mutex and the search for the running client's window, seen by a second
// process (instance_probe) as a second client start would see them.

#include "platform/instance_mutex.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>

namespace tarnwick::platform {
namespace {

std::wstring OwnPath() {
  wchar_t self[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::wstring(self, length);
}

std::wstring ProbePath() {
  const std::wstring path = OwnPath();
  return path.substr(0, path.find_last_of(L"\\/") + 1) + L"instance_probe.exe";
}

// Runs the probe and returns its exit code; image is the program whose window it looks for
// (this test's by default).
DWORD Probe(const std::string& name, const std::string& windowClass, std::wstring image = {}) {
  if (image.empty()) image = OwnPath();
  std::wstring command = L"\"" + ProbePath() + L"\" " + std::wstring(name.begin(), name.end()) +
                         L" " + std::wstring(windowClass.begin(), windowClass.end()) + L" \"" +
                         image + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    ADD_FAILURE() << "cannot start the probe: " << GetLastError();
    return 99;
  }
  WaitForSingleObject(process.hProcess, 60000);
  DWORD code = 99;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return code;
}

// A top-level window of the class, as the running client's main window (never shown). Under
// Wine without a display it needs the null window driver, which the prefix's set-up selects.
struct TestWindow {
  explicit TestWindow(const wchar_t* className) : className(className) {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = className;
    RegisterClassW(&windowClass);
    window = CreateWindowExW(0, className, L"any title", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100,
                             nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  }
  ~TestWindow() {
    if (window) DestroyWindow(window);
    UnregisterClassW(className, GetModuleHandleW(nullptr));
  }
  const wchar_t* className;
  HWND window = nullptr;
};

TEST(InstanceMutexTest, SecondStartSeesTheFirstAndItsWindow) {
  const std::string name = "tarnwick-test@@" + std::to_string(GetCurrentProcessId());
  EXPECT_EQ(Probe(name, "TfrmMainTest"), 0u);  // nobody holds it yet

  auto first = std::make_unique<InstanceMutex>(name);
  EXPECT_TRUE(first->IsFirst());
  EXPECT_FALSE(InstanceMutex(name).IsFirst());  // in this process too
  EXPECT_EQ(Probe(name, "TfrmMainTest"), 2u);   // no window yet
  {
    TestWindow window(L"TfrmMainTest");
    ASSERT_NE(window.window, nullptr) << GetLastError();
    EXPECT_EQ(Probe(name, "TfrmMainTest"), 1u);
    EXPECT_EQ(Probe(name, "TfrmOther"), 2u);  // another class
    // The class in another program (here: not the probe's image) is not the client's window.
    EXPECT_EQ(Probe(name, "TfrmMainTest", ProbePath()), 2u);
  }
  first.reset();
  EXPECT_EQ(Probe(name, "TfrmMainTest"), 0u);  // free again once the first has ended
}

}  // namespace
}  // namespace tarnwick::platform
