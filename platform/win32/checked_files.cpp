#include "platform/checked_files.h"

// clang-format off
#include <windows.h>
#include <aclapi.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <system_error>

#include "platform/win32/security.h"
#include "platform/win32/wide_text.h"

// What only a real Windows can show: Wine runs every process as one user and keeps a file's
// access as its Unix mode bits, so under Wine the tests read the access lists back; that
// another user is really kept out is for a real Windows to check.

namespace tarnwick::platform {

namespace {

using win32::ErrorText;
using win32::Narrow;
using win32::Widen;

std::system_error lastError(const std::string& what) {
  const DWORD code = ::GetLastError();
  return std::system_error(static_cast<int>(code), std::system_category(),
                           what + ": " + ErrorText(code));
}

OwnedFile refused(std::string why) {
  OwnedFile r;
  r.error = std::move(why);
  return r;
}

bool writeAll(HANDLE file, std::string_view data) {
  while (!data.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 20));
    if (!::WriteFile(file, data.data(), chunk, &written, nullptr) || written == 0) return false;
    data.remove_prefix(written);
  }
  return true;
}

// Reads at most limit + 1 bytes, so a file that grew past the limit is seen as too long.
bool readBounded(HANDLE file, std::size_t limit, std::string& out) {
  char buffer[16384];
  while (out.size() <= limit) {
    DWORD n = 0;
    if (!::ReadFile(file, buffer, sizeof buffer, &n, nullptr)) return false;
    if (n == 0) break;
    out.append(buffer, n);
  }
  return true;
}

// The protected list of the service's private directories: LocalSystem, Administrators and
// this process's user (the same as LocalSystem for the service), inherited by what lies in it.
std::string privateDirectorySddl() {
  return "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + win32::OwnUserSid() + ")";
}

// A file's list from Unix-style mode bits (see checked_files.h).
std::string fileSddl(Permissions mode) {
  std::string sddl = "O:" + win32::OwnUserSid() + "D:P";
  if (mode & 0600) sddl += "(A;;FA;;;" + win32::OwnUserSid() + ")";
  if (mode & 0040) sddl += "(A;;FR;;;BA)";
  if (mode & 0004) sddl += "(A;;FR;;;WD)";
  return sddl;
}

std::atomic<unsigned long> fileCounter{0};

}  // namespace

OwnedFile ReadOwnedRegularFile(const std::string& path, const PeerCredentials& owner,
                               std::size_t maxBytes) {
  if (owner.sid.empty()) return refused("the requesting user is unknown");
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link or junction itself, never what it points to;
  // it is then refused. A directory does not open without FILE_FLAG_BACKUP_SEMANTICS.
  UniqueHandle file(::CreateFileW(
      Widen(path).c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      return refused("does not exist");
    }
    const DWORD attributes = ::GetFileAttributesW(Widen(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return refused("is not a regular file");
    }
    return refused(ErrorText(error));
  }
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) return refused("is not a regular file");
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return refused(ErrorText(::GetLastError()));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return refused("is a reparse point");
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return refused("is not a regular file");
  const std::string fileOwner = win32::OwnerSidOf(file.get());
  if (fileOwner.empty()) return refused("its owner cannot be read");
  if (fileOwner != owner.sid) return refused("is not owned by the requesting user");
  const auto size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > maxBytes) return refused("is too large");
  OwnedFile result;
  if (!readBounded(file.get(), maxBytes, result.content)) {
    return refused(ErrorText(::GetLastError()));
  }
  if (result.content.size() > maxBytes) return refused("is too large");
  result.ok = true;
  return result;
}

PrivateDirectory::PrivateDirectory(std::string path) : path_(std::move(path)) {
  const std::wstring wide = Widen(path_);
  const auto descriptor = win32::DescriptorFromSddl(privateDirectorySddl());
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
  bool made = ::CreateDirectoryW(wide.c_str(), &attributes);
  // A missing parent (%ProgramData%\Tarnwick on a fresh machine) is made with the same list.
  if (!made && ::GetLastError() == ERROR_PATH_NOT_FOUND) {
    const auto cut = wide.find_last_of(L"\\/");
    if (cut != std::wstring::npos && cut > 2) {
      ::CreateDirectoryW(wide.substr(0, cut).c_str(), &attributes);
      made = ::CreateDirectoryW(wide.c_str(), &attributes);
    }
  }
  if (!made && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    throw lastError("create the directory " + path_);
  }
  // Held open without delete sharing while the service runs: it cannot be renamed or replaced
  // under the service.
  dir_.reset(::CreateFileW(wide.c_str(), READ_CONTROL | WRITE_DAC | FILE_LIST_DIRECTORY,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!dir_) throw lastError("open the directory " + path_);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(dir_.get(), &info)) throw lastError("read " + path_);
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
      !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    throw std::runtime_error(path_ + " is not a real directory");
  }
  if (const std::string owner = win32::OwnerSidOf(dir_.get());
      !win32::IsTrustedDirectoryOwner(owner, win32::OwnUserSid())) {
    // Said plainly, for the event log: nothing in it is used, and what would cure it.
    throw std::runtime_error(path_ + " is refused: its owner is " +
                             (owner.empty() ? std::string("unreadable") : owner) +
                             ", not LocalSystem, Administrators or this program's user; an "
                             "administrator must remove it (installing again makes it anew)");
  }
  // An existing directory gets the list too. SetFileSecurityW rather than SetSecurityInfo:
  // Wine drops a protected list given to the latter.
  if (!::SetFileSecurityW(wide.c_str(), DACL_SECURITY_INFORMATION, descriptor.get())) {
    throw lastError("set the access list of " + path_);
  }
}

std::string PrivateDirectory::writeNewFile(std::string_view prefix, std::string_view suffix,
                                           std::string_view content) const {
  for (;;) {
    const std::string name = std::string(prefix) + std::to_string(::GetCurrentProcessId()) + "-" +
                             std::to_string(++fileCounter) + std::string(suffix);
    const std::string full = path_ + "\\" + name;
    // Inherits the directory's protected list. The owner is named: an elevated token's default
    // owner is Administrators, and the service takes a profile only from its user's own file.
    const auto owner = win32::DescriptorFromSddl("O:" + win32::OwnUserSid());
    SECURITY_ATTRIBUTES attributes{sizeof attributes, owner.get(), FALSE};
    UniqueHandle file(::CreateFileW(Widen(full).c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file && ::GetLastError() == ERROR_FILE_EXISTS) continue;
    if (!file) throw lastError("create in " + path_);
    if (!writeAll(file.get(), content)) {
      const auto error = lastError("write in " + path_);
      file.reset();
      ::DeleteFileW(Widen(full).c_str());
      throw error;
    }
    return full;
  }
}

void PrivateDirectory::removeLeftovers() const {
  WIN32_FIND_DATAW found{};
  const HANDLE search = ::FindFirstFileW(Widen(path_ + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    ::DeleteFileW(Widen(path_ + "\\" + Narrow(found.cFileName)).c_str());
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
}

std::string WriteNewFile(const std::string& path, std::string_view content, Permissions mode) {
  try {
    const auto descriptor = win32::DescriptorFromSddl(fileSddl(mode));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
    UniqueHandle file(::CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return ErrorText(::GetLastError());
    if (!writeAll(file.get(), content)) {
      const std::string why = ErrorText(::GetLastError());
      file.reset();
      ::DeleteFileW(Widen(path).c_str());
      return why;
    }
    return {};
  } catch (const std::exception& e) {
    return e.what();
  }
}

std::string RemoveFile(const std::string& path) {
  return ::DeleteFileW(Widen(path).c_str()) ? std::string() : ErrorText(::GetLastError());
}

bool PathExists(const std::string& path) {
  return ::GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

FileRemover::~FileRemover() {
  if (!path_.empty()) ::DeleteFileW(Widen(path_).c_str());
}

FileRemover& FileRemover::operator=(FileRemover&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) ::DeleteFileW(Widen(path_).c_str());
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

}  // namespace tarnwick::platform
