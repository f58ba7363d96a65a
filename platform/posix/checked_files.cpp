/*
 * Checks and changes files on POSIX systems through opened descriptors rather than paths wherever
 * it can. Reading a user's file opens the path without following links, checks the inode's type,
 * owner and size, then reopens that same inode for a bounded read. A private directory is created
 * or adopted once and verified through its descriptor; later file creation and cleanup go through
 * openat and unlinkat on it. Reading and the standalone write and remove report failure as text,
 * while the directory's constructor and file creation throw.
 */
#include "platform/checked_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace tarnwick::platform {

namespace {

std::system_error osError(int code, const std::string& what) {
  return std::system_error(code, std::generic_category(), what);
}

std::string reason(int code) {
  return std::strerror(code);
}

// Loops because write may take only part of the data; EINTR is retried, and a failed or zero-byte
// write ends with false, leaving errno for the caller.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const auto n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

OwnedFile refused(std::string why) {
  OwnedFile r;
  r.error = std::move(why);
  return r;
}

// Reads at most limit + 1 bytes, so a file that grew past the limit is seen as too long.
bool readBounded(int fd, std::size_t limit, std::string& out) {
  char buffer[16384];
  // The loop stops only once size exceeds limit, so one chunk can overrun it: with limit 100 and a
  // file grown to 200 bytes, one read appends 200, the loop ends, and the caller's size check
  // refuses it.
  while (out.size() <= limit) {
    const auto n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// Shared by every PrivateDirectory and thread; atomic increments keep generated names distinct
// within this process.
std::atomic<unsigned long> fileCounter{0};

}  // namespace

OwnedFile ReadOwnedRegularFile(const std::string& path, const PeerCredentials& owner,
                               std::size_t maxBytes) {
  // O_PATH opens nothing for I/O: no FIFO blocks, no device wakes up.
  UniqueHandle handle(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!handle) return refused(errno == ELOOP ? "is a symbolic link" : reason(errno));
  struct stat st {};
  if (::fstat(handle.get(), &st) != 0) return refused(reason(errno));
  if (S_ISLNK(st.st_mode)) return refused("is a symbolic link");
  if (!S_ISREG(st.st_mode)) return refused("is not a regular file");
  if (st.st_uid != owner.uid) return refused("is not owned by the requesting user");
  // Refuses early from the inode's size; the bounded read still catches a file that grows after
  // this fstat.
  if (static_cast<std::size_t>(st.st_size) > maxBytes) return refused("is too large");
  // Reopen the very inode checked above for reading.
  const std::string self = "/proc/self/fd/" + std::to_string(handle.get());
  // Opening /proc/self/fd/N reaches the inode held by handle, so a path swapped since the checks
  // cannot substitute another file.
  UniqueHandle file(::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!file) return refused(reason(errno));
  OwnedFile result;
  if (!readBounded(file.get(), maxBytes, result.content)) return refused(reason(errno));
  if (result.content.size() > maxBytes) return refused("is too large");
  result.ok = true;
  return result;
}

PrivateDirectory::PrivateDirectory(std::string path) : path_(std::move(path)) {
  // An existing entry is accepted here; the O_NOFOLLOW and O_DIRECTORY open then refuses a link or
  // non-directory, and ownership is checked on what was opened.
  if (::mkdir(path_.c_str(), 0700) != 0 && errno != EEXIST) throw osError(errno, "mkdir " + path_);
  dir_.reset(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir_) throw osError(errno, "open " + path_);
  struct stat st {};
  if (::fstat(dir_.get(), &st) != 0) throw osError(errno, "stat " + path_);
  if (st.st_uid != ::geteuid()) throw std::runtime_error(path_ + " belongs to another user");
  // Masking with 07777 means a setuid, setgid or sticky bit also forces the chmod back to exactly
  // 0700.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(dir_.get(), 0700) != 0) {
    throw osError(errno, "chmod " + path_);
  }
}

std::string PrivateDirectory::writeNewFile(std::string_view prefix, std::string_view suffix,
                                           std::string_view content) const {
  for (;;) {
    // Prefix "job-", pid 4242, counter 7 and suffix ".txt" give "job-4242-7.txt"; O_EXCL makes an
    // existing name fail with EEXIST, and the loop tries the next counter.
    const std::string name = std::string(prefix) + std::to_string(::getpid()) + "-" +
                             std::to_string(++fileCounter) + std::string(suffix);
    UniqueHandle fd(::openat(dir_.get(), name.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno == EEXIST) continue;
    if (!fd) throw osError(errno, "create in " + path_);
    if (!writeAll(fd.get(), content)) {
      // Saved first because unlinkat may overwrite errno.
      const int saved = errno;
      ::unlinkat(dir_.get(), name.c_str(), 0);
      throw osError(saved, "write in " + path_);
    }
    return path_ + "/" + name;
  }
}

void PrivateDirectory::removeLeftovers() const {
  // fdopendir takes ownership of its descriptor and closedir closes it, so a duplicate is handed
  // over and dir_ stays open for unlinkat.
  const int copy = ::fcntl(dir_.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(copy), ::closedir);
  if (!dir) {
    ::close(copy);
    return;
  }
  while (const dirent* entry = ::readdir(dir.get())) {
    bool regular = entry->d_type == DT_REG;
    // When d_type is unknown, fstatat without following links decides, so only regular files are
    // removed and links or subdirectories stay.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      regular = ::fstatat(dir_.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode);
    }
    if (regular) ::unlinkat(dir_.get(), entry->d_name, 0);
  }
}

// Returns an empty string on success, else the strerror text; O_EXCL makes an existing path fail
// rather than be overwritten.
std::string WriteNewFile(const std::string& path, std::string_view content, Permissions mode) {
  UniqueHandle fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return reason(errno);
  if (!writeAll(fd.get(), content)) {
    const std::string why = reason(errno);
    ::unlink(path.c_str());
    return why;
  }
  // The mode is meant as given, whatever the umask.
  if (::fchmod(fd.get(), mode) != 0) return reason(errno);
  return {};
}

std::string RemoveFile(const std::string& path) {
  return ::unlink(path.c_str()) == 0 ? std::string() : reason(errno);
}

// Uses lstat, so a dangling symbolic link still counts as existing.
bool PathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

FileRemover::~FileRemover() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

// Unlinks this object's own file before taking the other's path, and empties the other so its
// destructor removes nothing.
FileRemover& FileRemover::operator=(FileRemover&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

}  // namespace tarnwick::platform
