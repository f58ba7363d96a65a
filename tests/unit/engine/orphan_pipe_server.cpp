// A named-pipe server whose serving process cannot be named: it makes the pipe's instance,
// hands it to a child it starts, and ends. The child serves the instance, so a client finds a
// live server whose creator (the process Windows names as the server) is gone. Wine runs every
// process as one user, so this is the one server the client must refuse that a test there can
// make; a server of another user is refused by the same check on a real Windows.
//
//   orphan_pipe_server <pipe name>      exits with the serving child's process id
//   orphan_pipe_server --serve <handle> exits 0 when its client sent nothing, 1 when it sent
//                                       a message, 2 when nobody came within 60 seconds
#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

DWORD WINAPI GiveUp(void*) {
  Sleep(60000);
  ExitProcess(2);
}

int Serve(HANDLE pipe) {
  CreateThread(nullptr, 0, GiveUp, nullptr, 0, nullptr);
  if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return 3;
  char buffer[2048];
  DWORD n = 0;
  const BOOL read = ReadFile(pipe, buffer, sizeof buffer, &n, nullptr);
  return read || GetLastError() == ERROR_MORE_DATA ? 1 : 0;
}

int Start(const std::wstring& name) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE pipe = CreateNamedPipeW((L"\\\\.\\pipe\\" + name).c_str(), PIPE_ACCESS_DUPLEX,
                                 PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096,
                                 4096, 0, &inherit);
  if (pipe == INVALID_HANDLE_VALUE) return -1;
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(self) + L"\" --serve " +
                         std::to_wstring(reinterpret_cast<std::uintptr_t>(pipe));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &child))
    return -1;
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  return static_cast<int>(child.dwProcessId);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wstring(argv[1]) == L"--serve")
    return Serve(reinterpret_cast<HANDLE>(std::wcstoull(argv[2], nullptr, 10)));
  if (argc == 2) return Start(argv[1]);
  return -1;
}
