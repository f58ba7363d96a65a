#include "platform/process_list.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <memory>
#include <optional>
#include <string_view>

namespace tarnwick::platform {

namespace {

std::optional<int> parsePid(const char* name) {
  int pid = 0;
  for (const char* c = name; *c; ++c) {
    if (!std::isdigit(static_cast<unsigned char>(*c))) return std::nullopt;
    pid = pid * 10 + (*c - '0');
  }
  return pid > 0 ? std::optional(pid) : std::nullopt;
}

std::string baseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<std::string> exeBaseName(const std::string& procDir) {
  char target[4096];
  const auto n = ::readlink((procDir + "/exe").c_str(), target, sizeof target - 1);
  if (n <= 0) return std::nullopt;
  std::string_view path(target, static_cast<std::size_t>(n));
  // A replaced or removed executable is shown with this suffix.
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.remove_suffix(deleted.size());
  return baseName(path);
}

// The kernel keeps at most 15 bytes of the name; a shorter one is the whole name.
std::optional<std::string> completeKernelName(const std::string& procDir) {
  std::ifstream comm(procDir + "/comm");
  std::string name;
  if (!std::getline(comm, name) || name.empty() || name.size() >= 15) return std::nullopt;
  return name;
}

// A zombie has ended and only waits to be reaped; it is not a running process.
bool hasEnded(const std::string& procDir) {
  std::ifstream stat(procDir + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;  // gone meanwhile
  // "pid (name) S ...": the name may hold spaces and parentheses, so look after the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return true;
  const char state = line[close + 2];
  return state == 'Z' || state == 'X';
}

}  // namespace

std::vector<ProcessEntry> ListProcesses() {
  std::vector<ProcessEntry> result;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) return result;
  while (const dirent* entry = ::readdir(dir.get())) {
    const auto pid = parsePid(entry->d_name);
    if (!pid) continue;
    const std::string procDir = std::string("/proc/") + entry->d_name;
    if (hasEnded(procDir)) continue;
    auto name = exeBaseName(procDir);
    if (!name) name = completeKernelName(procDir);
    if (name) result.push_back({*pid, std::move(*name)});
  }
  return result;
}

std::vector<std::string> ProcessArguments(ProcessId pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

bool RequestTerminate(ProcessId pid) {
  return ::kill(pid, SIGTERM) == 0;
}

bool ForceTerminate(ProcessId pid) {
  return ::kill(pid, SIGKILL) == 0;
}

}  // namespace tarnwick::platform
