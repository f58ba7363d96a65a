// A program that uses the desktop leaves no copy of its output behind when it ends. Wine starts
// its desktop process from the first program that needs one, with that program's standard
// error; a test that did so kept CTest waiting on its output long after it had ended. The
// prefix's set-up starts the desktop process first (desktop_keeper), which this checks.
//
// This program itself must not use the desktop (it imports no user32), so the child is the
// first to need one here.

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace {

std::wstring Beside(const wchar_t* name) {
  wchar_t self[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, length);
  return path.substr(0, path.find_last_of(L"\\/") + 1) + name;
}

TEST(WineDesktopTest, OutputOfADesktopProgramClosesWhenItEnds) {
  SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  ASSERT_TRUE(CreatePipe(&read, &write, &inheritable, 0));
  SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);

  std::wstring command = L"\"" + Beside(L"desktop_user.exe") + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = write;
  startup.hStdError = write;
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &startup, &process);
  CloseHandle(write);
  ASSERT_TRUE(started) << GetLastError();
  ASSERT_EQ(WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0);
  DWORD code = 99;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  EXPECT_EQ(code, 0u);

  // Every writer has gone with the child: nothing else holds its output.
  DWORD waiting = 0;
  EXPECT_FALSE(PeekNamedPipe(read, nullptr, 0, nullptr, &waiting, nullptr))
      << "another process still holds the program's output";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  CloseHandle(read);
}

}  // namespace
