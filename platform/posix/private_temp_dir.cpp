/*
 * Picks and prepares a per-user directory for temporary files and returns it with a trailing
 * slash. An explicit choice wins. Otherwise the directory is appName under XDG_RUNTIME_DIR, or
 * else HOME/.cache/appName/tmp, with its parents created at 0700. The final directory must then be
 * a real directory owned by the effective user, with no group or other permission bits.
 */
#include "platform/private_temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick::platform {

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

void MakeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
  }
}

// The directory must be ours alone: a real directory (not a link), owned by us, closed to
// everyone else.
void CheckPrivate(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    throw std::runtime_error("cannot use " + path + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) throw std::runtime_error(path + " is not a directory");
  if (st.st_uid != ::geteuid()) throw std::runtime_error(path + " belongs to another user");
  if ((st.st_mode & 077) != 0) throw std::runtime_error(path + " is open to other users");
}

}  // namespace

std::string PrivateTempDir(const std::string& chosen, const std::string& appName) {
  std::string dir = chosen;
  if (dir.empty()) {
    const std::string runtime = Env("XDG_RUNTIME_DIR");
    if (!runtime.empty()) {
      dir = runtime + "/" + appName;
    } else {
      const std::string home = Env("HOME");
      if (home.empty()) throw std::runtime_error("no home directory for temporary files");
      MakeDir(home + "/.cache");
      MakeDir(home + "/.cache/" + appName);
      dir = home + "/.cache/" + appName + "/tmp";
    }
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // An existing directory keeps its mode, so one with extra permissions fails the check below
  // instead of being tightened.
  MakeDir(dir);
  CheckPrivate(dir);
  return dir + "/";
}

}  // namespace tarnwick::platform
