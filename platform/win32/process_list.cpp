#include "platform/process_list.h"

#include <windows.h>

#include <tlhelp32.h>

#include "platform/win32/wide_text.h"

namespace tarnwick::platform {

namespace {

bool terminateProcess(ProcessId pid) {
  UniqueHandle process(::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
  return process && ::TerminateProcess(process.get(), 1);
}

}  // namespace

std::vector<ProcessEntry> ListProcesses() {
  std::vector<ProcessEntry> list;
  UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return list;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    list.push_back({entry.th32ProcessID, win32::Utf8(entry.szExeFile)});
  }
  return list;
}

// Another process's command line lies in its own memory; nothing here needs it on Windows.
std::vector<std::string> ProcessArguments(ProcessId) {
  return {};
}

// A process without a window of ours cannot be asked to end, only ended.
bool RequestTerminate(ProcessId pid) {
  return terminateProcess(pid);
}

bool ForceTerminate(ProcessId pid) {
  return terminateProcess(pid);
}

}  // namespace tarnwick::platform
