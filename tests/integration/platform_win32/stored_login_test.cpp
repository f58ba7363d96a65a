// The stored login in the registry with the per-user data protection, under Wine.

#include "platform/stored_login.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

namespace tarnwick::platform {
namespace {

// A key of its own per test, removed afterwards.
class StoredLoginTest : public ::testing::Test {
 protected:
  // Each test gets a key named after the test plus the process id, so parallel runs and separate
  // tests never share stored values; TearDown deletes the whole tree afterwards.
  void SetUp() override {
    key_ = "SOFTWARE\\TarnwickTest\\" +
           std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
           std::to_string(GetCurrentProcessId());
  }
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, Wide(key_).c_str()); }

  // Widens each byte to one wchar_t with no UTF-8 decoding, which is enough for key paths built
  // from ASCII test names.
  static std::wstring Wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());
  }

  // The raw value as the registry holds it.
  std::vector<BYTE> Raw(const wchar_t* name, DWORD* type) const {
    // Two-call read: the first call only asks for the size, and a missing value returns empty so
    // callers can test for absence.
    DWORD size = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, Wide(key_).c_str(), name, RRF_RT_ANY, type, nullptr,
                     &size) != ERROR_SUCCESS)
      return {};
    std::vector<BYTE> data(size);
    RegGetValueW(HKEY_CURRENT_USER, Wide(key_).c_str(), name, RRF_RT_ANY, type, data.data(), &size);
    // The second call reports the bytes it actually wrote, which can be fewer than the size it
    // first asked for.
    data.resize(size);
    return data;
  }

  void Put(const wchar_t* name, DWORD type, const void* data, DWORD size) const {
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, Wide(key_).c_str(), name, type, data, size),
              ERROR_SUCCESS);
  }

  std::string key_;
};

// Byte-wise substring search, used to prove a password's bytes never appear verbatim in the stored
// value.
bool Contains(const std::vector<BYTE>& haystack, const void* needle, std::size_t size) {
  const auto* bytes = static_cast<const BYTE*>(needle);
  return std::search(haystack.begin(), haystack.end(), bytes, bytes + size) != haystack.end();
}

TEST_F(StoredLoginTest, RoundTripKeepsThePasswordOutOfTheClear) {
  // Before anything is saved, a missing key reads as Ok with an empty username and password, not
  // as an error.
  const StoredLoginRead missing = LoadStoredLogin(key_);
  EXPECT_EQ(missing.status, StoredLoginStatus::Ok);
  EXPECT_EQ(missing.login.username, "");
  EXPECT_EQ(missing.login.password, "");

  struct Case {
    const char* name;
    StoredLogin login;
  };
  const Case cases[] = {
      {"plain", {"alice", "s3cret-Passw0rd"}},
      {"not ASCII", {"Jürgen Müller", "пароль-密码"}},
      {"logged out", {"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    ASSERT_TRUE(SaveStoredLogin(key_, c.login, &error)) << error;
    const StoredLoginRead read = LoadStoredLogin(key_);
    EXPECT_EQ(read.status, StoredLoginStatus::Ok) << read.error;
    EXPECT_EQ(read.login.username, c.login.username);
    EXPECT_EQ(read.login.password, c.login.password);

    DWORD type = 0;
    const std::vector<BYTE> stored = Raw(L"Password", &type);
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    // Even an empty password is stored as protected data, so an empty REG_BINARY value never
    // stands for "no password".
    EXPECT_FALSE(stored.empty());  // even the empty password is stored protected
    const std::string& password = c.login.password;
    if (!password.empty()) {
      // Checks the narrow bytes and a copy widened byte by byte, so neither plain form leaks into
      // the stored blob.
      EXPECT_FALSE(Contains(stored, password.data(), password.size()));
      const std::wstring wide(password.begin(), password.end());
      EXPECT_FALSE(Contains(stored, wide.data(), wide.size() * sizeof(wchar_t)));
    }
    EXPECT_EQ(Raw(L"Username", &type).empty(), false);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  }
}

TEST_F(StoredLoginTest, PlainPasswordIsReadOnceAndReplaced) {
  const std::wstring name = L"bob";
  const std::wstring plain = L"old-plain-pass";
  // Sizes include the terminating null, as REG_SZ values are stored: "bob" is (3+1)*2 = 8 bytes.
  Put(L"Username", REG_SZ, name.c_str(), static_cast<DWORD>((name.size() + 1) * sizeof(wchar_t)));
  Put(L"Password", REG_SZ, plain.c_str(), static_cast<DWORD>((plain.size() + 1) * sizeof(wchar_t)));

  // The first load accepts the plain REG_SZ password and rewrites it as protected REG_BINARY,
  // which the checks below confirm.
  const StoredLoginRead first = LoadStoredLogin(key_);
  EXPECT_EQ(first.status, StoredLoginStatus::Ok) << first.error;
  EXPECT_EQ(first.login.username, "bob");
  EXPECT_EQ(first.login.password, "old-plain-pass");

  DWORD type = 0;
  const std::vector<BYTE> stored = Raw(L"Password", &type);
  EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
  EXPECT_FALSE(Contains(stored, plain.data(), plain.size() * sizeof(wchar_t)));

  // The second load reads the replaced protected value and must still give the same password.
  const StoredLoginRead second = LoadStoredLogin(key_);
  EXPECT_EQ(second.status, StoredLoginStatus::Ok) << second.error;
  EXPECT_EQ(second.login.password, "old-plain-pass");
}

TEST_F(StoredLoginTest, DamagedPasswordReadsAsEmptyAndIsReported) {
  std::string error;
  ASSERT_TRUE(SaveStoredLogin(key_, {"carol", "pass"}, &error)) << error;
  DWORD type = 0;
  std::vector<BYTE> damaged = Raw(L"Password", &type);
  // The size check keeps size-5 a valid index well inside the blob, e.g. 5 bytes before the end of
  // a 200-byte value.
  ASSERT_GT(damaged.size(), 20u);
  damaged[damaged.size() - 5] ^= 0x5A;  // inside the protected data's integrity check
  const BYTE garbage[] = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    const char* name;
    const BYTE* data;
    DWORD size;
  };
  const Case cases[] = {
      {"one byte changed", damaged.data(), static_cast<DWORD>(damaged.size())},
      {"not protected data at all", garbage, sizeof(garbage)},
  };
  // Both cases keep the saved username, so a bad password alone must not lose it: status
  // PasswordUnreadable, a non-empty error and an empty password.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put(L"Password", REG_BINARY, c.data, c.size);
    const StoredLoginRead read = LoadStoredLogin(key_);
    EXPECT_EQ(read.status, StoredLoginStatus::PasswordUnreadable);
    EXPECT_FALSE(read.error.empty());
    EXPECT_EQ(read.login.username, "carol");
    EXPECT_EQ(read.login.password, "");
  }
}

}  // namespace
}  // namespace tarnwick::platform
