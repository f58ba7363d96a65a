// Files the client writes for the service, read back as the service reads them. Under Wine
// every process is one elevated user: a file made without a named owner gets the token's
// default owner (Administrators for an elevated token), which the service's check refuses.

#include "platform/checked_files.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/win32/security.h"
#include "platform/win32/wide_text.h"

namespace tarnwick::platform {
namespace {

std::string OwnerOfFile(const std::string& path) {
  UniqueHandle file(CreateFileW(win32::Widen(path).c_str(), READ_CONTROL, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, 0, nullptr));
  return file ? win32::OwnerSidOf(file.get()) : std::string("cannot open: ") + path;
}

class CheckedFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (std::filesystem::temp_directory_path() /
            ("tarnwick-checked-" + std::to_string(GetCurrentProcessId())))
               .string();
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string dir_;
};

TEST_F(CheckedFilesTest, FilesAreOwnedByTheUserAndTakenByTheOwnerCheck) {
  const std::string user = win32::OwnUserSid();
  PrivateDirectory directory(dir_);
  const std::string profile = directory.writeNewFile("profile-", ".ovpn", "client\n");
  const std::string written = dir_ + "\\written.txt";
  ASSERT_EQ(WriteNewFile(written, "text", 0600), "");

  for (const std::string& path : {profile, written}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(OwnerOfFile(path), user);
    PeerCredentials caller;
    caller.sid = user;
    const OwnedFile read = ReadOwnedRegularFile(path, caller, 1024);
    EXPECT_TRUE(read.ok) << read.error;
  }
}

// %ProgramData% lets any user make a folder: one made first by a standard user must not become
// the service's. LocalSystem's own folder is trusted, as are Administrators'.
TEST(TrustedDirectoryOwnerTest, OnlyTheProgramsUserLocalSystemAndAdministrators) {
  const std::string user = "S-1-5-21-1-2-3-1001";
  struct Case {
    const char* what;
    std::string owner;
    std::string self;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"LocalSystem, for the service", "S-1-5-18", "S-1-5-18", true},
      {"Administrators, for the service", "S-1-5-32-544", "S-1-5-18", true},
      {"a standard user, for the service", user, "S-1-5-18", false},
      {"the client's user, for the client", user, user, true},
      {"another user, for the client", "S-1-5-21-1-2-3-1002", user, false},
      {"Users", "S-1-5-32-545", "S-1-5-18", false},
      {"Everyone", "S-1-1-0", "S-1-5-18", false},
      {"Authenticated Users", "S-1-5-11", "S-1-5-18", false},
      {"no owner", "", "S-1-5-18", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(win32::IsTrustedDirectoryOwner(c.owner, c.self), c.trusted) << c.what;
  }
}

}  // namespace
}  // namespace tarnwick::platform
