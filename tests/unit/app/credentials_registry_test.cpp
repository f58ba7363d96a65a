// The client's stored login on Windows, through the real registry and data protection (Wine's
// under test): what the client reads back after a save, what lies in the registry, an older
// plain password, and a password that cannot be read back.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "client/app/credentials.h"

namespace tarnwick::app {
namespace {

class CredentialsRegistryTest : public testing::Test {
 protected:
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, wideKey_.c_str()); }

  // The raw "Password" value: its type and bytes.
  std::pair<DWORD, std::string> RawPassword() {
    DWORD type = 0;
    DWORD size = 0;
    std::string bytes;
    if (RegGetValueW(HKEY_CURRENT_USER, wideKey_.c_str(), L"Password", RRF_RT_ANY, &type, nullptr,
                     &size) == ERROR_SUCCESS) {
      bytes.resize(size);
      RegGetValueW(HKEY_CURRENT_USER, wideKey_.c_str(), L"Password", RRF_RT_ANY, &type,
                   bytes.data(), &size);
    }
    return {type, bytes};
  }
  void SetRawPassword(DWORD type, const std::string& bytes) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, wideKey_.c_str(), L"Password", type, bytes.data(),
                              DWORD(bytes.size())),
              ERROR_SUCCESS);
  }

  const std::string key_ = "SOFTWARE\\TarnwickTest-" + std::to_string(GetCurrentProcessId());
  const std::wstring wideKey_ = std::wstring(key_.begin(), key_.end());
};

TEST_F(CredentialsRegistryTest, SavedLoginsReadBackAndThePasswordIsNeverStoredPlain) {
  struct Case {
    const char* username;
    const char* password;
  };
  const Case cases[] = {
      {"anna@example.org", "s3cret pass"},
      {"Jörg", "pässwört ✓"},    // UTF-8 both ways
      {"anna@example.org", ""},  // an empty password removes the remembered one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.username + std::string(" / ") + c.password);
    CredentialStore(key_).SaveCredentials(c.username, c.password);
    CredentialStore store(key_);
    const StoredCredentials read = store.LoadCredentials();
    EXPECT_EQ(read.Username, c.username);
    EXPECT_EQ(read.Password, c.password);
    EXPECT_EQ(store.TakeNotice(), "");
    const auto [type, bytes] = RawPassword();
    EXPECT_EQ(type, DWORD(REG_BINARY));
    if (*c.password) {
      EXPECT_EQ(bytes.find(c.password), std::string::npos);
    }
  }
}

TEST_F(CredentialsRegistryTest, AnOlderPlainPasswordIsUsedAndReplacedAtOnce) {
  CredentialStore(key_).SaveCredentials("anna", "x");
  const std::wstring plain = L"old plain";
  SetRawPassword(REG_SZ, std::string(reinterpret_cast<const char*>(plain.c_str()),
                                     (plain.size() + 1) * sizeof(wchar_t)));
  EXPECT_EQ(CredentialStore(key_).LoadCredentials().Password, "old plain");
  EXPECT_EQ(RawPassword().first, DWORD(REG_BINARY));
  EXPECT_EQ(CredentialStore(key_).LoadCredentials().Password, "old plain");
}

TEST_F(CredentialsRegistryTest, AnUnreadablePasswordReadsEmptyWithOneNotice) {
  CredentialStore(key_).SaveCredentials("anna", "x");
  SetRawPassword(REG_BINARY, "not protected data");
  CredentialStore store(key_);
  const StoredCredentials read = store.LoadCredentials();
  EXPECT_EQ(read.Username, "anna");
  EXPECT_EQ(read.Password, "");
  const std::string notice = store.TakeNotice();
  EXPECT_NE(notice.find("cannot be read back"), std::string::npos) << notice;
  store.LoadCredentials();
  EXPECT_EQ(store.TakeNotice(), "");  // once per run
}

}  // namespace
}  // namespace tarnwick::app
