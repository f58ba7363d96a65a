/*
 * Checks KillProcessesByName against real processes: copies of /bin/sleep started under chosen
 * names, some equal to the asked name in any case and some only containing it. Start copies the
 * executable once per name and keeps each child in the fixture for the whole test, and
 * EndedBySigterm confirms which children SIGTERM ended. The tests expect true only when some
 * process matched.
 */
#include "utils/process_utils.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace tarnwick::utils {
namespace {

using namespace std::chrono_literals;

// Bounds each wait for a child to end, so a process the call missed fails the test instead of
// hanging it.
constexpr auto kPatience = 20s;

std::string Upper(std::string s) {
  // Casting to unsigned char first keeps bytes above 127 from reaching toupper as negative values.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Real processes: copies of sleep under chosen names in a private directory.
class KillProcessesByNameTest : public ::testing::Test {
 protected:
  // A name no other process on the machine carries.
  const std::string target_ = "tnw-kill-" + std::to_string(::getpid());

  test::ChildProcess& Start(const std::string& exeName) {
    const std::string exe = dir_.file(exeName);
    // Copied once per name, so the three starts of target_ share one executable; copy_file would
    // fail on an existing file.
    if (!std::filesystem::exists(exe)) {
      std::filesystem::copy_file("/bin/sleep", exe);
      std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    }
    // The vector owns each child; the returned reference stays valid as the vector grows because
    // only the unique_ptrs move.
    children_.push_back(std::make_unique<test::ChildProcess>(std::vector<std::string>{exe, "120"}));
    return *children_.back();
  }

  static bool EndedBySigterm(test::ChildProcess& child) {
    const int status = child.wait(kPatience);
    // A status of -1 means the wait gave up, so it is not decoded.
    return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
  }

  test::TempDir dir_;
  std::vector<std::unique_ptr<test::ChildProcess>> children_;
};

TEST_F(KillProcessesByNameTest, EndsEveryMatchIgnoringCaseAndLeavesLongerNamesAlone) {
  std::vector<test::ChildProcess*> matching;
  for (int i = 0; i < 3; ++i) matching.push_back(&Start(target_));
  matching.push_back(&Start(Upper(target_)));
  // Each holds the target only inside a longer name, so a match must be on the whole name.
  std::vector<test::ChildProcess*> others = {&Start(target_ + ".bin"), &Start("x" + target_),
                                             &Start(target_ + "x")};

  // Asked in mixed case: matches the lower-case and the upper-case executables.
  std::string asked = target_;
  // For example "tnw-kill-1234" becomes "Tnw-kill-1234", which is exactly equal to neither
  // executable's name.
  asked[0] = static_cast<char>(std::toupper(asked[0]));
  EXPECT_TRUE(KillProcessesByName(asked));

  for (auto* child : matching) EXPECT_TRUE(EndedBySigterm(*child)) << child->pid();
  for (auto* child : others) EXPECT_TRUE(child->running()) << child->pid();

  // Only the longer names are left, and they do not match.
  EXPECT_FALSE(KillProcessesByName(target_));
  for (auto* child : others) EXPECT_TRUE(child->running()) << child->pid();
}

TEST_F(KillProcessesByNameTest, FalseWhenNothingMatches) {
  Start(target_ + "-other");
  EXPECT_FALSE(KillProcessesByName(target_));
  // The empty name matches nothing either.
  EXPECT_FALSE(KillProcessesByName(""));
  EXPECT_TRUE(children_.back()->running());
}

}  // namespace
}  // namespace tarnwick::utils
