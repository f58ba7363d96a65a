/*
 * Supplies identity facts for POSIX: the fixed machine data directory, the login name for a user
 * number, random hex strings, and a directory owned by the effective user that group and others
 * cannot write. The functions share no state and can be called in any order.
 */
#include "platform/identity.h"

#include "platform/native_handle.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace tarnwick::platform {

std::string MachineDataDirectory() {
  return "/var/lib";
}

std::optional<std::string> UserName(UserNumber uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may report no limit (-1), and 16384 bytes is then the starting size; the loop below
  // doubles the buffer for as long as getpwuid_r answers ERANGE.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  // No entry, an error other than ERANGE, or an empty name all give nullopt.
  if (!found || !found->pw_name || !*found->pw_name) return std::nullopt;
  return std::string(found->pw_name);
}

std::string RandomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  std::size_t got = 0;
  while (got < bytes) {
    // getrandom may return fewer bytes than asked, so each call resumes at offset got.
    const ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::system_category(), "getrandom");
    got += static_cast<std::size_t>(n);
  }
  // Each byte becomes two lowercase digits, high nibble first: 0x3c gives "3c", so the result is
  // 2*bytes characters long.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char b : raw) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

void EnsureRootDirectory(const std::string& path, Permissions mode) {
  const auto fail = [&](int error, const std::string& what) {
    throw std::system_error(error, std::system_category(), what + " " + path);
  };
  // A new directory starts at 0700 until the final fchmod; an existing one is accepted here and
  // checked below.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) fail(errno, "mkdir");
  // Opened without following a link; the checks and the mode are on what was opened.
  UniqueHandle dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) fail(errno, "open");
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) fail(errno, "stat");
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw std::runtime_error(path + " belongs to another user or others may write to it");
  }
  if (::fchmod(dir.get(), mode) != 0) fail(errno, "chmod");
}

}  // namespace tarnwick::platform
