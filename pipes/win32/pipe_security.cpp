/*
 * Creates one instance of a server's named pipe under the access rules in kPipeAccessRules. The
 * security descriptor converted from SDDL lives only for the CreateNamedPipeW call, and the error
 * is kept across its release.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include <cerrno>

#include "pipes/pipe_threads.h"
#include "pipes/win32/pipe_instance.h"
#include "platform/win32/wide_text.h"

namespace tarnwick::pipes::win32 {

std::wstring PipePathOf(const std::string& Name) {
  return L"\\\\.\\pipe\\" + platform::win32::Widen(Name);
}

platform::UniqueHandle CreatePipeInstance(const std::string& Name, bool First) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeAccessRules, SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return {};
  }
  // FALSE: the pipe handle is not inherited by child processes.
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
  const DWORD openMode =
      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (First ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  const DWORD pipeMode =
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  HANDLE pipe =
      CreateNamedPipeW(PipePathOf(Name).c_str(), openMode, pipeMode, PIPE_UNLIMITED_INSTANCES,
                       kSocketBufferBytes, kSocketBufferBytes, 0, &attributes);
  // Saved before LocalFree and restored after it, so a failed creation still reports
  // CreateNamedPipeW's own error through GetLastError.
  const DWORD error = GetLastError();
  LocalFree(descriptor);
  SetLastError(error);
  if (pipe == INVALID_HANDLE_VALUE) return {};
  return platform::UniqueHandle(pipe);
}

}  // namespace tarnwick::pipes::win32
