#pragma once

// The few values through which the rest of the system talks about OS objects without naming
// the OS: a handle, what a wait on it found, process and user numbers, and file permissions.

#include <cstdint>
#include <utility>

namespace tarnwick::platform {

// A file descriptor on POSIX systems, a kernel object handle on Windows. Held opaque: only the
// platform layer makes and uses them.
#ifdef _WIN32
using NativeHandle = void*;
inline constexpr NativeHandle kNoHandle = nullptr;
// Windows calls answer failure with either null or the all-bits-set invalid value.
inline bool IsValidHandle(NativeHandle handle) {
  return handle != nullptr && reinterpret_cast<std::intptr_t>(handle) != -1;
}
#else
using NativeHandle = int;
inline constexpr NativeHandle kNoHandle = -1;
inline bool IsValidHandle(NativeHandle handle) {
  return handle >= 0;
}
#endif

// Owns one handle and closes it when it goes out of scope.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(NativeHandle handle) : handle_(handle) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  NativeHandle get() const { return handle_; }
  bool valid() const { return IsValidHandle(handle_); }
  explicit operator bool() const { return valid(); }
  NativeHandle release() { return std::exchange(handle_, kNoHandle); }
  void reset(NativeHandle handle = kNoHandle);

 private:
  NativeHandle handle_ = kNoHandle;
};

// What a wait on a handle asks for and reports: a set of these flags.
using Readiness = unsigned;
inline constexpr Readiness kReadable = 1;
inline constexpr Readiness kWritable = 2;
inline constexpr Readiness kHangup = 4;
inline constexpr Readiness kError = 8;

// A process id, wide enough for every system's.
using ProcessId = std::int64_t;

// A user's and a group's number (uid and gid on POSIX systems; Windows names users by SID,
// carried as text beside these where it matters).
using UserNumber = std::uint32_t;
using GroupNumber = std::uint32_t;
inline constexpr UserNumber kNoUser = static_cast<UserNumber>(-1);
inline constexpr GroupNumber kNoGroup = static_cast<GroupNumber>(-1);

// File and directory permissions as owner, group and others bits, read/write/execute each
// (0700 is owner-only). Systems without such bits map them to their own access lists.
using Permissions = std::uint32_t;
inline constexpr Permissions kOwnerOnlyDirectory = 0700;
inline constexpr Permissions kOwnerOnlyFile = 0600;
inline constexpr Permissions kEveryoneReads = 0644;

}  // namespace tarnwick::platform
