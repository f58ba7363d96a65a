#include "platform/local_socket_client.h"

// clang-format off
#include <windows.h>
#include <wtsapi32.h>
// clang-format on

#include <cerrno>
#include <vector>

#include "platform/win32/wide_text.h"

// The service's pipe is a message-mode named pipe. Every read and write is overlapped, so a
// read blocked in the worker can be woken by Shutdown from the main thread, and a write to a
// server that stopped reading gives up instead of holding its caller forever.

namespace tarnwick::platform {

namespace {

using win32::ErrorText;
using win32::Narrow;
using win32::Widen;

// A write that the server does not take within this time has failed.
constexpr DWORD kWriteWaitMs = 10000;

struct TokenCloser {
  HANDLE handle;
  ~TokenCloser() {
    if (handle) CloseHandle(handle);
  }
};

// The user SID of the token, copied.
std::vector<BYTE> TokenUserSid(HANDLE token) {
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<BYTE> buffer(size);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  std::vector<BYTE> copy(GetLengthSid(sid));
  CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid);
  return copy;
}

std::vector<BYTE> OwnUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  TokenCloser closer{token};
  return TokenUserSid(token);
}

// The user a process runs as. Its token is tried first. A standard user may not open the
// token of a LocalSystem service, so the session list (which names every process's user
// without opening the process) answers then.
std::vector<BYTE> ProcessUserSid(DWORD pid) {
  if (HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)) {
    TokenCloser processCloser{process};
    HANDLE token = nullptr;
    if (OpenProcessToken(process, TOKEN_QUERY, &token)) {
      TokenCloser tokenCloser{token};
      return TokenUserSid(token);
    }
  }
  WTS_PROCESS_INFOW* list = nullptr;
  DWORD count = 0;
  if (!WTSEnumerateProcessesW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count)) return {};
  std::vector<BYTE> found;
  for (DWORD i = 0; i < count; ++i) {
    if (list[i].ProcessId != pid || !list[i].pUserSid || !IsValidSid(list[i].pUserSid)) continue;
    found.resize(GetLengthSid(list[i].pUserSid));
    CopySid(static_cast<DWORD>(found.size()), found.data(), list[i].pUserSid);
    break;
  }
  WTSFreeMemory(list);
  return found;
}

// Waits for an overlapped operation on pipe; also for wake when given. The byte count, or the
// Windows error (ERROR_MORE_DATA included) in error.
bool Finish(HANDLE pipe, OVERLAPPED& operation, HANDLE wake, DWORD waitMs, DWORD& bytes,
            DWORD& error) {
  HANDLE handles[2] = {operation.hEvent, wake};
  const DWORD count = wake ? 2 : 1;
  const DWORD waited = WaitForMultipleObjects(count, handles, FALSE, waitMs);
  if (waited != WAIT_OBJECT_0) {
    CancelIoEx(pipe, &operation);
    GetOverlappedResult(pipe, &operation, &bytes, TRUE);  // the buffer is ours again
    error = waited == WAIT_TIMEOUT ? WAIT_TIMEOUT : ERROR_OPERATION_ABORTED;
    return false;
  }
  if (GetOverlappedResult(pipe, &operation, &bytes, FALSE)) return true;
  error = GetLastError();
  return false;
}

// One overlapped read of at most size bytes, waking on wake.
bool ReadOnce(HANDLE pipe, HANDLE wake, void* buffer, DWORD size, DWORD& bytes, DWORD& error) {
  UniqueHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!done) {
    error = GetLastError();
    return false;
  }
  OVERLAPPED operation{};
  operation.hEvent = done.get();
  bytes = 0;
  if (ReadFile(pipe, buffer, size, nullptr, &operation) || GetLastError() == ERROR_IO_PENDING ||
      GetLastError() == ERROR_MORE_DATA)
    return Finish(pipe, operation, wake, INFINITE, bytes, error);
  error = GetLastError();
  return false;
}

}  // namespace

LocalMessageClient::LocalMessageClient() = default;
LocalMessageClient::~LocalMessageClient() = default;
LocalMessageClient::LocalMessageClient(LocalMessageClient&&) noexcept = default;
LocalMessageClient& LocalMessageClient::operator=(LocalMessageClient&&) noexcept = default;

std::string LocalMessageClient::PathOf(const std::string&, const std::string& name) {
  return "\\\\.\\pipe\\" + name;
}

LocalMessageClient::OpenResult LocalMessageClient::Open(const std::string& path,
                                                        std::chrono::milliseconds busyWait) {
  Close();
  openError_.clear();
  const std::wstring wide = Widen(path);
  const auto deadline = std::chrono::steady_clock::now() + busyWait;
  for (;;) {
    // Reading and writing messages, no more.
    // Impersonation is lent so the service opens the profile as this user, not as itself; only
    // the effective rights, and only a server holding SeImpersonatePrivilege (services,
    // administrators) can use it: another user's program holding the name gets identification.
    HANDLE pipe = CreateFileW(wide.c_str(), GENERIC_READ | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES,
                              0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT |
                                  SECURITY_IMPERSONATION | SECURITY_EFFECTIVE_ONLY,
                              nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
      UniqueHandle opened(pipe);
      DWORD mode = PIPE_READMODE_MESSAGE;
      UniqueHandle wake(CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (!SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr) || !wake) {
        openError_ = ErrorText(GetLastError());
        return OpenResult::Failed;
      }
      pipe_ = std::move(opened);
      wake_ = std::move(wake);
      return OpenResult::Opened;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_PIPE_BUSY) {
      openError_ = ErrorText(error);
      return OpenResult::Failed;
    }
    // Every instance is taken: wait for the server to offer a free one.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return OpenResult::BusyTimedOut;
    if (!WaitNamedPipeW(wide.c_str(), static_cast<DWORD>(left.count()))) {
      const DWORD waitError = GetLastError();
      if (waitError == ERROR_SEM_TIMEOUT) return OpenResult::BusyTimedOut;
      // The name went away between the two calls: tried again, and reported as it is then.
      if (waitError != ERROR_FILE_NOT_FOUND) {
        openError_ = ErrorText(waitError);
        return OpenResult::Failed;
      }
    }
  }
}

bool LocalMessageClient::PeerIsSystemOrSelf() const {
  ULONG pid = 0;
  if (!pipe_ || !GetNamedPipeServerProcessId(pipe_.get(), &pid)) return false;
  std::vector<BYTE> server = ProcessUserSid(pid);
  if (server.empty()) return false;
  if (IsWellKnownSid(server.data(), WinLocalSystemSid)) return true;
  std::vector<BYTE> self = OwnUserSid();
  return !self.empty() && EqualSid(server.data(), self.data());
}

bool LocalMessageClient::Send(const void* data, std::size_t size) {
  if (!pipe_) {
    errno = EBADF;
    return false;
  }
  UniqueHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!done) {
    errno = ENOMEM;
    return false;
  }
  OVERLAPPED operation{};
  operation.hEvent = done.get();
  DWORD bytes = 0;
  DWORD error = 0;
  bool written = WriteFile(pipe_.get(), data, static_cast<DWORD>(size), nullptr, &operation) ||
                 GetLastError() == ERROR_IO_PENDING;
  if (!written) error = GetLastError();
  if (written) written = Finish(pipe_.get(), operation, nullptr, kWriteWaitMs, bytes, error);
  if (!written) {
    errno = win32::ErrnoFromWindowsError(error);
    return false;
  }
  return bytes == size;
}

long LocalMessageClient::Receive(void* buffer, std::size_t size) {
  if (!pipe_) {
    errno = EBADF;
    return -1;
  }
  DWORD bytes = 0;
  DWORD error = 0;
  const DWORD want = static_cast<DWORD>(size);
  if (ReadOnce(pipe_.get(), wake_.get(), buffer, want, bytes, error)) return long(bytes);
  if (error == ERROR_MORE_DATA) {
    // A longer message than the buffer: its first size bytes are kept, the rest is read away
    // so the next Receive starts at the next message.
    char rest[4096];
    DWORD more = 0;
    DWORD restError = ERROR_MORE_DATA;
    while (restError == ERROR_MORE_DATA &&
           !ReadOnce(pipe_.get(), wake_.get(), rest, sizeof rest, more, restError)) {
    }
    return long(want);
  }
  // A shut-down connection reads as closed, as on Linux.
  if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED ||
      error == ERROR_OPERATION_ABORTED)
    return 0;
  errno = win32::ErrnoFromWindowsError(error);
  return -1;
}

void LocalMessageClient::Shutdown() {
  if (wake_) SetEvent(wake_.get());
}

void LocalMessageClient::Close() {
  pipe_.reset();
  wake_.reset();
}

}  // namespace tarnwick::platform
