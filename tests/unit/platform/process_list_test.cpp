#include "platform/process_list.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "tests/support/test_support.h"

namespace tarnwick::platform {
namespace {

using namespace std::chrono_literals;

bool Listed(int pid, std::string* name = nullptr) {
  for (const auto& p : ListProcesses()) {
    if (p.pid == pid) {
      if (name) *name = p.exeName;
      return true;
    }
  }
  return false;
}

TEST(ProcessListTest, ListsRunningProcessesUnderTheirExecutablesBaseName) {
  test::TempDir dir;
  // Longer than the kernel's 15-byte short name, so only the executable can tell it.
  const std::string exe = dir.file("a-rather-long-program-name");
  std::filesystem::copy_file("/bin/sleep", exe);
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  test::ChildProcess child({exe, "60"});

  std::string name;
  ASSERT_TRUE(Listed(child.pid(), &name));
  EXPECT_EQ(name, "a-rather-long-program-name");
  ASSERT_TRUE(Listed(::getpid(), &name));
  EXPECT_FALSE(name.empty());
}

TEST(ProcessListTest, EndedProcessWaitingToBeReapedIsNotListed) {
  test::ChildProcess child({"/bin/sleep", "60"});
  ASSERT_TRUE(Listed(child.pid()));
  ASSERT_TRUE(RequestTerminate(child.pid()));
  // Not reaped yet: the process is a zombie until waited for.
  ASSERT_TRUE(test::WaitFor([&] { return !Listed(child.pid()); }, 20s));
  EXPECT_GE(child.wait(20s), 0);
}

}  // namespace
}  // namespace tarnwick::platform
