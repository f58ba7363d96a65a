#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "platform/local_socket.h"
#include "platform/native_handle.h"

namespace tarnwick::platform {

// Files that a root program reads for, or writes beside, unprivileged users.

// What ReadOwnedRegularFile found. error is a short English reason when ok is false.
struct OwnedFile {
  bool ok = false;
  std::string error;
  std::string content;
};

// Reads path for the user owner (its uid on Linux, its SID on Windows): the final name must not
// be a symbolic link (Windows: no reparse point of any kind, junctions included), and what it
// names must be a regular file owned by owner, at most maxBytes long. The checks are made on
// the opened file itself, so a name swapped in between cannot change what is read. Opening
// has no side effect on devices or FIFOs (they are refused before any real open).
OwnedFile ReadOwnedRegularFile(const std::string& path, const PeerCredentials& owner,
                               std::size_t maxBytes);

// A directory that only this process's user can enter (mode 0700; on Windows a protected
// access list that admits LocalSystem, Administrators and this process's user only). Made when
// missing; an existing one must be a real directory (not a link) owned by this user (Windows:
// or by LocalSystem or Administrators), and is set to that mode or list. Throws
// std::system_error or std::runtime_error when that cannot be had.
class PrivateDirectory {
 public:
  explicit PrivateDirectory(std::string path);
  const std::string& path() const { return path_; }
  // Writes content into a new file of this directory (mode 0600) with a fresh name made of
  // prefix, a number and suffix; returns its full path. Throws std::system_error. Any thread.
  std::string writeNewFile(std::string_view prefix, std::string_view suffix,
                           std::string_view content) const;
  // Removes every file left in the directory (by a program that did not end cleanly).
  void removeLeftovers() const;

 private:
  std::string path_;
  UniqueHandle dir_;
};

// Writes a new file with the given mode; fails when the name exists (also as a link). Windows
// maps the mode onto a protected access list: owner bits to this process's user, group and
// other read bits to Administrators and everybody.
// Returns an empty string on success, else the reason.
std::string WriteNewFile(const std::string& path, std::string_view content, Permissions mode);
// Removes a file; returns an empty string on success, else the reason.
std::string RemoveFile(const std::string& path);
bool PathExists(const std::string& path);

// Removes the file at path when it goes out of scope.
class FileRemover {
 public:
  FileRemover() = default;
  explicit FileRemover(std::string path) : path_(std::move(path)) {}
  ~FileRemover();
  FileRemover(FileRemover&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  FileRemover& operator=(FileRemover&& other) noexcept;
  FileRemover(const FileRemover&) = delete;
  FileRemover& operator=(const FileRemover&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tarnwick::platform
