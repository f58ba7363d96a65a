// Keeps Wine's desktop in use for a whole test session.
//
// Wine starts its desktop process (explorer.exe /desktop) from the first program that needs a
// desktop, handing it that program's standard error, and ends it a second after the last other
// program has left the desktop. A test program that happened to start it therefore stayed
// "running" for CTest, which waits until every copy of the test's output pipe is closed, for as
// long as other tests used the desktop. Run once by the prefix's set-up, with no descriptor of
// CTest's: the desktop process starts from here and stays until the session's server is ended.
//
//   desktop_keeper          starts a copy that holds the desktop, and returns once it does
//   desktop_keeper --hold   the copy itself

#include <windows.h>

#include <cstring>
#include <string>

namespace {

constexpr wchar_t kHeldEvent[] = L"Local\\tarnwick-test-desktop-held";

int Hold() {
  GetDesktopWindow();  // joins the desktop; Wine starts its desktop process if none runs
  HANDLE held = OpenEventW(EVENT_MODIFY_STATE, FALSE, kHeldEvent);
  if (held) SetEvent(held);
  Sleep(INFINITE);  // until wineserver -k ends the session
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--hold") == 0) return Hold();
  HANDLE held = CreateEventW(nullptr, TRUE, FALSE, kHeldEvent);
  if (!held) return 1;
  if (GetLastError() == ERROR_ALREADY_EXISTS) return 0;  // a keeper runs already
  wchar_t self[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(self, length) + L"\" --hold";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                      nullptr, &startup, &process)) {
    return 2;
  }
  CloseHandle(process.hThread);
  const HANDLE waits[] = {held, process.hProcess};
  const DWORD woken = WaitForMultipleObjects(2, waits, FALSE, 60000);
  CloseHandle(process.hProcess);
  return woken == WAIT_OBJECT_0 ? 0 : 3;
}
