#include <windows.h>

#include <system_error>

#include "bench/pipes/raw_channel.h"

namespace tarnwick::bench {

RawChannel::RawChannel() {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  // As large a buffer as the socket pair's on Linux.
  if (!::CreatePipe(&read, &write, nullptr, 1 << 20)) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                            "CreatePipe");
  }
  receive_.reset(read);
  send_.reset(write);
}

RawChannel::~RawChannel() = default;

bool RawChannel::Send(const char* data, std::size_t size) {
  DWORD written = 0;
  return ::WriteFile(send_.get(), data, static_cast<DWORD>(size), &written, nullptr) &&
         written == size;
}

bool RawChannel::Receive(char* buffer, std::size_t size) {
  // A byte pipe: a message is whole once its size has arrived.
  std::size_t got = 0;
  while (got < size) {
    DWORD n = 0;
    if (!::ReadFile(receive_.get(), buffer + got, static_cast<DWORD>(size - got), &n, nullptr) ||
        n == 0) {
      return false;
    }
    got += n;
  }
  return true;
}

void RawChannel::CloseSend() {
  send_.reset();
}

BenchPipePlace::BenchPipePlace() = default;
BenchPipePlace::~BenchPipePlace() = default;

}  // namespace tarnwick::bench
