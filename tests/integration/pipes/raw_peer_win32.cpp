// The raw peer over a plain (not overlapped) named-pipe client handle in message mode.

#include <windows.h>

#include <thread>

#include "platform/win32/wide_text.h"
#include "tests/integration/pipes/pipe_fixture.h"

namespace tarnwick::pipes::testing {

namespace {

constexpr auto kPollStep = std::chrono::milliseconds(5);

// Tries up to 100 times. ERROR_PIPE_BUSY waits up to 10 s for a free instance and retries; any
// other error stops. FILE_WRITE_ATTRIBUTES is requested so the read mode can be set to message,
// making each ReadFile return at most one message.
HANDLE OpenPipe(const std::string& address) {
  const std::wstring path = platform::win32::Widen(address);
  for (int attempt = 0; attempt < 100; ++attempt) {
    HANDLE pipe = CreateFileW(path.c_str(), GENERIC_READ | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES,
                              0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
      DWORD mode = PIPE_READMODE_MESSAGE;
      SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
      return pipe;
    }
    // Busy while the listener offers its next instance.
    if (GetLastError() != ERROR_PIPE_BUSY || !WaitNamedPipeW(path.c_str(), 10000)) break;
  }
  // Failure yields nullptr, not INVALID_HANDLE_VALUE.
  return nullptr;
}

}  // namespace

RawPeer::RawPeer(const std::string& address) : handle_(OpenPipe(address)) {}

bool RawPeer::Send(const Bytes& data) {
  DWORD written = 0;
  return WriteFile(handle_.get(), data.data(), static_cast<DWORD>(data.size()), &written,
                   nullptr) &&
         written == data.size();
}

// Polls every 5 ms until the bound runs out. messageLeft is the unread part of the next message,
// so the buffer is sized to it and one ReadFile takes the message whole: 4 bytes left gives a
// 4-byte read. A failed peek returns false at once.
bool RawPeer::Receive(Bytes& out, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    DWORD available = 0;
    DWORD messageLeft = 0;
    if (!PeekNamedPipe(handle_.get(), nullptr, 0, nullptr, &available, &messageLeft)) {
      return false;
    }
    if (available > 0) {
      out.assign(messageLeft, 0);
      DWORD got = 0;
      return ReadFile(handle_.get(), out.data(), messageLeft, &got, nullptr) && got == messageLeft;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollStep);
  }
}

bool RawPeer::WaitForClose() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A message longer than this 1 MiB buffer fails the read with ERROR_MORE_DATA. That is not a
  // close, and later passes read the rest.
  std::vector<std::uint8_t> drop(1 << 20);
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(handle_.get(), nullptr, 0, nullptr, &available, nullptr)) {
      // Only a broken or disconnected pipe counts as closed; any other peek failure returns false.
      return GetLastError() == ERROR_BROKEN_PIPE || GetLastError() == ERROR_PIPE_NOT_CONNECTED;
    }
    if (available > 0) {
      DWORD got = 0;
      if (!ReadFile(handle_.get(), drop.data(), static_cast<DWORD>(drop.size()), &got, nullptr) &&
          GetLastError() != ERROR_MORE_DATA) {
        return GetLastError() == ERROR_BROKEN_PIPE || GetLastError() == ERROR_PIPE_NOT_CONNECTED;
      }
      continue;
    }
    // The 10 s deadline covers the whole wait, not each step.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollStep);
  }
}

std::string PipeAddress(const std::string& name) {
  return "\\\\.\\pipe\\" + name;
}

// Any other failure of the wait, such as no pipe under the name, counts as absent.
bool PipeAddressExists(const std::string& address) {
  // True at once when an instance is free; a busy name exists too.
  return WaitNamedPipeW(platform::win32::Widen(address).c_str(), 1) ||
         GetLastError() == ERROR_SEM_TIMEOUT;
}

}  // namespace tarnwick::pipes::testing
