#include "service/linux/resolv_conf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace tarnwick::service::linux_system {
namespace {

std::string Failure(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

std::string DirectoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A temporary name beside the final one, so the rename stays on one file system.
std::string TemporaryBeside(const std::string& path) {
  return DirectoryOf(path) + "/.tarnwick-" + std::to_string(getpid()) + ".tmp";
}

bool ReadWhole(const std::string& path, std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream out;
  out << in.rdbuf();
  content = out.str();
  return !in.bad();
}

std::string WriteFileAtomically(const std::string& path, const std::string& content, mode_t mode) {
  const std::string temporary = TemporaryBeside(path);
  unlink(temporary.c_str());
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Failure("cannot create", temporary);
  fchmod(fd, mode);
  std::size_t written = 0;
  while (written < content.size()) {
    ssize_t n = write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string error = Failure("cannot write", temporary);
      close(fd);
      unlink(temporary.c_str());
      return error;
    }
    written += static_cast<std::size_t>(n);
  }
  if (fsync(fd) != 0 || close(fd) != 0) {
    std::string error = Failure("cannot write", temporary);
    unlink(temporary.c_str());
    return error;
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    std::string error = Failure("cannot replace", path);
    unlink(temporary.c_str());
    return error;
  }
  return {};
}

// Writes content over the file at path (through a link, into its target) without replacing it:
// the service's sandbox makes resolv.conf writable as a bind mount of the file alone, which a
// rename cannot replace. The new text is written over the old before the file is cut to size,
// so a reader or a crash finds the old text or the new one at its start, never an empty file.
std::string WriteInPlace(const std::string& path, const std::string& content) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // A new file is for every user to read, whatever the service's umask.
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) fchmod(fd, 0644);
  }
  if (fd < 0) return Failure("cannot write", path);
  std::size_t written = 0;
  while (written < content.size()) {
    ssize_t n =
        pwrite(fd, content.data() + written, content.size() - written, static_cast<off_t>(written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  const bool ok = written == content.size() &&
                  ftruncate(fd, static_cast<off_t>(content.size())) == 0 && fsync(fd) == 0;
  std::string error = ok ? std::string() : Failure("cannot write", path);
  if (close(fd) != 0 && error.empty()) error = Failure("cannot write", path);
  return error;
}

bool ReadLink(const std::string& path, std::string& target) {
  std::vector<char> buffer(4096);
  ssize_t n = readlink(path.c_str(), buffer.data(), buffer.size());
  if (n < 0 || static_cast<std::size_t>(n) >= buffer.size()) return false;
  target.assign(buffer.data(), static_cast<std::size_t>(n));
  return true;
}

bool Exists(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

// The file resolv.conf reads as (a link followed), when it is a regular one.
bool ReadResolvConf(const std::string& path, std::string& content) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ReadWhole(path, content);
}

bool IsOurs(const std::string& path) {
  std::string content;
  return ReadResolvConf(path, content) && content.starts_with(kResolvConfMarker);
}

std::string MakeDirectories(const std::string& path) {
  if (path.empty() || path == "/" || path == ".") return {};
  struct stat status {};
  if (stat(path.c_str(), &status) == 0) return {};
  if (std::string error = MakeDirectories(DirectoryOf(path)); !error.empty()) return error;
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Failure("cannot create", path);
  return {};
}

}  // namespace

std::string ResolvConfText(const PushedDns& dns) {
  std::string text = std::string(kResolvConfMarker) + "\n";
  std::size_t count = 0;
  for (const auto& server : dns.servers) {
    if (count++ == 3) break;
    text += "nameserver " + server + "\n";
  }
  if (!dns.search_domains.empty()) {
    text += "search";
    for (const auto& domain : dns.search_domains) text += " " + domain;
    text += "\n";
  }
  return text;
}

bool ResolvedManagesResolvConf(const std::string& resolv_conf_path) {
  std::string target;
  if (ReadLink(resolv_conf_path, target)) {
    return target.find("/run/systemd/resolve/") != std::string::npos;
  }
  std::string content;
  if (!ReadWhole(resolv_conf_path, content)) return false;
  std::istringstream lines(content);
  std::string line;
  bool stub = false;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string key, value;
    if (!(words >> key >> value) || key != "nameserver") continue;
    if (value != "127.0.0.53" && value != "127.0.0.54") return false;
    stub = true;
  }
  return stub;
}

ResolvConf::ResolvConf(std::string resolv_conf_path, std::string backup_path)
    : path_(std::move(resolv_conf_path)), backup_path_(std::move(backup_path)) {}

std::string ResolvConf::Apply(const PushedDns& dns) {
  if (dns.empty()) return {};
  // A backup is kept while resolv.conf is still ours (a reconnect); a file someone else wrote
  // meanwhile is the one to come back. A missing file is kept as an empty one: the C library
  // treats both alike.
  if (!Exists(backup_path_) || !IsOurs(path_)) {
    std::string original;
    if (Exists(path_) && !ReadResolvConf(path_, original)) return Failure("cannot read", path_);
    if (std::string error = MakeDirectories(DirectoryOf(backup_path_)); !error.empty()) {
      return error;
    }
    if (std::string error = WriteFileAtomically(backup_path_, original, 0600); !error.empty()) {
      return error;
    }
  }
  return WriteInPlace(path_, ResolvConfText(dns));
}

std::string ResolvConf::Restore() {
  if (!Exists(backup_path_)) return {};
  std::string original;
  if (!ReadWhole(backup_path_, original)) return Failure("cannot read", backup_path_);
  if (IsOurs(path_)) {
    if (std::string error = WriteInPlace(path_, original); !error.empty()) return error;
  }
  if (unlink(backup_path_.c_str()) != 0) return Failure("cannot remove", backup_path_);
  return {};
}

}  // namespace tarnwick::service::linux_system
