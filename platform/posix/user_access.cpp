/*
 * Linux checks and identity switches for the service's callers. InActiveLocalSession asks logind
 * about a process's session, and GroupId reads the group database. WithFileIdentity runs work
 * under a peer's filesystem uid, gid and groups, changed for the calling thread only and restored
 * afterwards, even on an exception. SignalIfStill holds a pidfd so that its check and its signal
 * reach one process.
 */
#include "platform/user_access.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/native_handle.h"

namespace tarnwick::platform {

namespace {

// Frees the malloc'd text that sd-login hands back; null gives an empty string.
std::string takeString(char* text) {
  std::string value = text ? text : "";
  std::free(text);
  return value;
}

// The raw calls change the calling thread only: the C library's setgroups changes every
// thread of the process.
int threadSetGroups(const std::vector<gid_t>& groups) {
  return static_cast<int>(::syscall(SYS_setgroups, groups.size(), groups.data()));
}

std::vector<gid_t> threadGroups() {
  // The first call asks only for the count; the list is cut to what the second call returned, and
  // a failure (-1) leaves it empty.
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
  const int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
  groups.resize(static_cast<std::size_t>(std::max(n, 0)));
  return groups;
}

// setfsuid answers with the previous value whatever happens; asking again tells.
bool setFileUid(uid_t uid) {
  ::setfsuid(uid);
  // Passing -1 changes nothing and returns the current value, so a change that did not take effect
  // shows here.
  return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == uid;
}

bool setFileGid(gid_t gid) {
  ::setfsgid(gid);
  return static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) == gid;
}

}  // namespace

bool IsPrivilegedPeer(const PeerCredentials& peer) {
  return peer.uid == 0;
}

bool InActiveLocalSession(ProcessId pid, UserNumber uid) {
  char* raw = nullptr;
  // Any sd-login error answers false.
  if (::sd_pid_get_session(pid, &raw) < 0) return false;
  const std::string session = takeString(raw);
  uid_t owner = static_cast<uid_t>(-1);
  // Another user's session does not count.
  if (::sd_session_get_uid(session.c_str(), &owner) < 0 || owner != uid) return false;
  if (::sd_session_is_active(session.c_str()) <= 0) return false;
  // A negative error also rejects.
  if (::sd_session_is_remote(session.c_str()) != 0) return false;
  raw = nullptr;
  if (::sd_session_get_type(session.c_str(), &raw) < 0) return false;
  const std::string type = takeString(raw);
  // Graphical and console sessions; "unspecified" is what cron and ssh commands get.
  return type == "x11" || type == "wayland" || type == "mir" || type == "tty";
}

std::optional<GroupNumber> GroupId(const std::string& name) {
  group entry{};
  group* found = nullptr;
  // A group entry larger than 16 KiB makes getgrnam_r fail with ERANGE, which is reported as no
  // group.
  std::vector<char> buffer(16384);
  if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  return found->gr_gid;
}

void WithFileIdentity(const PeerCredentials& peer, const std::function<void()>& work) {
  const std::vector<gid_t> ownGroups = threadGroups();
  const uid_t ownUid = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
  const gid_t ownGid = static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1)));
  // Runs on every way out of this function, whether a normal return or a throw by a setter or by
  // work. It refers to ownGroups, declared before it, so the list outlives it.
  struct Restore {
    const std::vector<gid_t>& groups;
    uid_t uid;
    gid_t gid;
    ~Restore() {
      // The uid first: back to root's rights, the groups and gid may be set again.
      ::setfsuid(uid);
      ::setfsgid(gid);
      threadSetGroups(groups);
    }
  } restore{ownGroups, ownUid, ownGid};
  // Each step throws on failure, and Restore then undoes whatever was already applied.
  if (threadSetGroups(peer.groups) != 0) {
    throw std::system_error(errno, std::generic_category(), "setgroups");
  }
  // EPERM stands for the refusal, since setfsgid sets no errno.
  if (!setFileGid(peer.gid)) throw std::system_error(EPERM, std::generic_category(), "setfsgid");
  if (!setFileUid(peer.uid)) throw std::system_error(EPERM, std::generic_category(), "setfsuid");
  work();
}

bool SignalIfStill(ProcessId pid, int signal,
                   const std::function<bool(const std::vector<std::string>& args)>& check) {
  // The pidfd pins the process; false when it has already gone.
  UniqueHandle process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!process) return false;
  UniqueHandle dir(
      ::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Still alive after /proc was opened: the pidfd kept the number from being reused, so the
  // directory is this very process's.
  if (!dir || ::syscall(SYS_pidfd_send_signal, process.get(), 0, nullptr, 0) != 0) return false;
  UniqueHandle cmdline(::openat(dir.get(), "cmdline", O_RDONLY | O_CLOEXEC));
  if (!cmdline) return false;
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(cmdline.get(), buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  std::vector<std::string> args;
  // Split on NUL: "openvpn\0--config\0a.conf\0" gives three arguments, and the final NUL adds no
  // empty one.
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\0', at);
    args.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (!check(args)) return false;
  // Sent through the pidfd, so it reaches the process that was checked, not a later holder of the
  // number.
  return ::syscall(SYS_pidfd_send_signal, process.get(), signal, nullptr, 0) == 0;
}

}  // namespace tarnwick::platform
