/*
 * Gives the Windows service tests their shared helpers: child programs run with their output
 * captured through a pipe, files beside the test binary, unique temporary directories, event-log
 * message registrations read back and formatted, and direct service-manager controls. SendControl
 * and WaitForState are the primitives that StopAndRemove builds on; a test's teardown calls
 * StopAndRemove so that the next test can register the same service name again.
 */
#include "tests/integration/service_host_win32/win32_test_support.h"

#include <windows.h>

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "platform/event.h"
#include "platform/process.h"

namespace tarnwick::test {

using namespace std::chrono_literals;

ProgramRun RunProgram(const std::string& path, const std::vector<std::string>& args) {
  platform::Pipe pipe = platform::MakePipe();
  platform::Process::Options options;
  options.path = path;
  options.argv = {path};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.output = pipe.write.get();
  platform::Process child(options);
  // The parent's copy of the write end must close here, or the pipe never reports its end and the
  // read loop below lasts until its one-minute deadline even after the child has exited.
  pipe.write.reset();
  ProgramRun run;
  // This event is never signalled, so only data, the pipe's end or the deadline can end the loop.
  platform::Event never;
  char buffer[4096];
  std::size_t n = 0;
  const auto deadline = std::chrono::steady_clock::now() + 1min;
  while (platform::ReadOrStop(pipe.read.get(), buffer, sizeof buffer, never, n, deadline) ==
         platform::ReadResult::Data) {
    run.output.append(buffer, n);
  }
  // When the child does not exit within 10 s, exitCode keeps its default of -1.
  if (child.waitExit(10s)) run.exitCode = child.exitStatus();
  return run;
}

std::string NetExe() {
  wchar_t dir[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  // GetSystemDirectoryW returns the length without the terminator, so n bounds the wstring to the
  // path itself.
  return std::filesystem::path(std::wstring(dir, n) + L"\\net.exe").string();
}

std::string BesideTest(const std::string& name) {
  return platform::OwnExecutableDirectory() + "\\" + name;
}

std::filesystem::path FreshDirectory(const std::string& stem) {
  std::random_device random;
  const auto dir =
      std::filesystem::temp_directory_path() /
      (stem + " " + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(random()));
  std::filesystem::create_directories(dir);
  return dir;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Join(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

std::string EventMessageFile(const std::string& source) {
  const std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" +
                           std::filesystem::path(source).wstring();
  wchar_t value[MAX_PATH * 2] = {};
  // The size is given in bytes, as RegGetValueW takes it; RRF_NOEXPAND returns a REG_EXPAND_SZ
  // value with its variables unexpanded.
  DWORD size = sizeof value;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"EventMessageFile",
                     RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, value,
                     &size) != ERROR_SUCCESS) {
    return {};
  }
  return std::filesystem::path(value).string();
}

std::string EventText(const std::string& file, unsigned long id, const std::string& insertion) {
  const HMODULE module = ::LoadLibraryExW(std::filesystem::path(file).wstring().c_str(), nullptr,
                                          LOAD_LIBRARY_AS_DATAFILE);
  if (!module) return "<cannot load: " + std::to_string(::GetLastError()) + ">";
  const std::wstring wide = std::filesystem::path(insertion).wstring();
  // The single insertion string fills %1; with FORMAT_MESSAGE_ARGUMENT_ARRAY, FormatMessageW reads
  // this array through the va_list* cast.
  const DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(wide.c_str())};
  wchar_t text[1024] = {};
  const DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, module, id, 0,
                       text, 1024, reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(args)));
  // The error is read before FreeLibrary, which could otherwise overwrite it.
  const DWORD error = ::GetLastError();
  ::FreeLibrary(module);
  if (n == 0) return "<no text: " + std::to_string(error) + ">";
  return std::filesystem::path(std::wstring(text, n)).string();
}

unsigned long SendControl(const std::string& name, unsigned long control) {
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return ::GetLastError();
  const std::wstring wide = std::filesystem::path(name).wstring();
  SC_HANDLE service = ::OpenServiceW(manager, wide.c_str(),
                                     SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_QUERY_STATUS);
  unsigned long error = 0;
  SERVICE_STATUS status{};
  // The error comes from whichever step failed, opening or controlling; the returned status is not
  // used.
  if (!service || !::ControlService(service, control, &status)) error = ::GetLastError();
  if (service) ::CloseServiceHandle(service);
  ::CloseServiceHandle(manager);
  return error;
}

bool WaitForState(const std::string& name, platform::ServiceState state,
                  platform::InstalledService& info, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // A failed query counts as not yet in the state, so polling goes on; the query runs once more
    // after the deadline has passed before the function gives up.
    if (!platform::QueryService(name, info) && info.state == state) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

void StopAndRemove(const std::string& name, const std::string& eventSource) {
  platform::InstalledService info;
  // A service that cannot be queried, for example one that is not installed, is not sent a stop.
  if (!platform::QueryService(name, info) && info.state != platform::ServiceState::Stopped) {
    SendControl(name, SERVICE_CONTROL_STOP);
    WaitForState(name, platform::ServiceState::Stopped, info, 60s);
  }
  platform::RemoveService(name, eventSource);
  // A service still running when deleted goes only once it has stopped.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Waiting until the name is really gone lets the next test's registration of the same name start
  // clean, for up to 60 s.
  while (platform::QueryService(name, info).code != ERROR_SERVICE_DOES_NOT_EXIST &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace tarnwick::test
