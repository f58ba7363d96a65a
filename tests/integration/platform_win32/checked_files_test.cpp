// Files the client writes for the service, read back as the service reads them. Under Wine
// every process is one elevated user: a file made without a named owner gets the token's
// default owner (Administrators for an elevated token), which the service's check refuses.

#include "platform/checked_files.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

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

}  // namespace
}  // namespace tarnwick::platform
