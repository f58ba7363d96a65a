/*
 * Tests the process listing and termination calls against a real child. SleepingChild copies the
 * test child program to a uniquely named file in the temporary directory and starts it sleeping,
 * so the listing must report that file's own name. Listed scans one ListProcesses snapshot for a
 * pid, and WaitFor polls a condition every 10 ms until it holds or a deadline passes.
 */
#include "platform/process_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/process.h"

namespace tarnwick::platform {
namespace {

using namespace std::chrono_literals;

#ifdef _WIN32
constexpr const char* kExeSuffix = ".exe";
#else
constexpr const char* kExeSuffix = "";
#endif

// name is written only when the pid is found; a null name skips it and only presence is reported.
bool Listed(ProcessId pid, std::string* name = nullptr) {
  for (const auto& p : ListProcesses()) {
    if (p.pid == pid) {
      if (name) *name = p.exeName;
      return true;
    }
  }
  return false;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // Past the deadline the condition is checked once more, so a result that arrives during the
    // last sleep still counts.
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A child that sleeps, run from a copy of the test child named name.
class SleepingChild {
 public:
  explicit SleepingChild(const std::string& name) {
    const auto dir = std::filesystem::path(OwnExecutableDirectory());
    // The steady-clock count makes each copy's file name differ between tests, which copy_file
    // needs because with default options it fails when the target already exists.
    path_ =
        std::filesystem::temp_directory_path() /
        (name + "-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
         kExeSuffix);
    std::filesystem::copy_file(dir / (std::string("platform_test_child") + kExeSuffix), path_);
    Process::Options options;
    options.path = path_.string();
    options.argv = {options.path, "sleep", "60"};
    process_ = std::make_unique<Process>(options);
  }
  ~SleepingChild() {
    // The process object goes first, then the copied file; the error_code overload of remove keeps
    // a failed removal from throwing out of the destructor.
    process_.reset();
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  Process& process() { return *process_; }
  std::string fileName() const { return path_.filename().string(); }

 private:
  std::filesystem::path path_;
  std::unique_ptr<Process> process_;
};

TEST(ProcessListTest, ListsRunningProcessesUnderTheirExecutablesBaseName) {
  // Longer than Linux's 15-byte short name, so only the executable can tell it.
  SleepingChild child("a-rather-long-program-name");
  std::string name;
  ASSERT_TRUE(Listed(child.process().pid(), &name));
  EXPECT_EQ(name, child.fileName());
}

TEST(ProcessListTest, EndedProcessIsNotListedBeforeItIsWaitedFor) {
  SleepingChild child("ended-child");
  ASSERT_TRUE(Listed(child.process().pid()));
  ASSERT_TRUE(RequestTerminate(child.process().pid()));
  // Not waited for yet: a zombie on Linux, a process whose handle is still open on Windows.
  EXPECT_TRUE(WaitFor([&] { return !Listed(child.process().pid()); }, 20s));
  // The pid left the listing before this wait, so the process is reaped only after the listing no
  // longer showed it.
  EXPECT_TRUE(child.process().waitExit(20s));
}

TEST(ProcessListTest, ForceTerminateEndsTheProcess) {
  SleepingChild child("forced-child");
  ASSERT_TRUE(ForceTerminate(child.process().pid()));
  EXPECT_TRUE(child.process().waitExit(20s));
}

}  // namespace
}  // namespace tarnwick::platform
