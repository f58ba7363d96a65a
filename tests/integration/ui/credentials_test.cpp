// Runs inside keyring_session.sh: a private D-Bus session with an unlocked gnome-keyring and a
// fresh HOME.
#include "client/app/credentials.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/secret_store.h"
#include "tests/support/test_support.h"

namespace tarnwick::test {
namespace {

using app::CredentialStore;
namespace fs = std::filesystem;

// Settings directory the store is expected to use, built from XDG_CONFIG_HOME; the tests below
// write, read and remove files here.
std::string ConfigDir() {
  return std::string(std::getenv("XDG_CONFIG_HOME")) + "/Tarnwick";
}
// The one settings file that the store reads and writes, inside ConfigDir().
std::string SettingsFile() {
  return ConfigDir() + "/Tarnwick.conf";
}

// Every file under dir whose bytes contain text.
std::vector<std::string> FilesContaining(const std::string& dir, const std::string& text) {
  // Paths are collected in iteration order; a test passes only when this stays empty.
  std::vector<std::string> found;
  // A directory that does not exist yet counts as holding no copy, so a store that never created
  // it passes the leak checks.
  if (!fs::exists(dir)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // Only regular files are read, and the whole content is searched, so a secret anywhere in a
    // file is found, not just at the start of a line.
    if (entry.is_regular_file() && ReadFile(entry.path()).find(text) != std::string::npos) {
      found.push_back(entry.path());
    }
  }
  return found;
}

class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a session bus every keyring call would fail, so each test stops here with the hint
    // instead of failing later for an unclear reason.
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run in keyring_session.sh";
  }
};

TEST_F(CredentialsTest, LoginIsStoredAndReadAtTheNextStart) {
  // The password has a space, an '=' and bytes outside ASCII, so the round trip through the
  // keyring must keep them byte for byte.
  const std::string password = "S3cret pass\xC3\xBC=1";
  CredentialStore().SaveCredentials("anna@example.net", password);

  // A new store stands for the next start of the program: nothing from the saving store is shared
  // with it.
  CredentialStore nextStart;
  const auto loaded = nextStart.LoadCredentials();
  EXPECT_EQ(loaded.Username, "anna@example.net");
  EXPECT_EQ(loaded.Password, password);
  // When the keyring works, nothing needs to be told to the user.
  EXPECT_EQ(nextStart.TakeNotice(), "");

  EXPECT_NE(ReadFile(SettingsFile()).find("Username=anna@example.net"), std::string::npos);
  EXPECT_EQ(ReadFile(SettingsFile()).find("Password"), std::string::npos);
  // Searching for the prefix alone also catches partial or differently encoded copies of the
  // password left in the config directory or anywhere under HOME.
  EXPECT_EQ(FilesContaining(ConfigDir(), "S3cret"), std::vector<std::string>{});
  EXPECT_EQ(FilesContaining(std::getenv("HOME"), "S3cret"), std::vector<std::string>{});
}

TEST_F(CredentialsTest, LogoutStoresAnEmptyUserAndForgetsThePassword) {
  CredentialStore store;
  store.SaveCredentials("anna", "first-password");
  store.SaveCredentials("anna", "second-password");
  // The second save replaces the first keyring entry rather than adding another one beside it.
  EXPECT_EQ(CredentialStore().LoadCredentials().Password, "second-password");

  // An empty user name and password stand for a logout: the key stays in the file with an empty
  // value, and the keyring entry is removed.
  store.SaveCredentials("", "");
  const auto loaded = CredentialStore().LoadCredentials();
  EXPECT_EQ(loaded.Username, "");
  EXPECT_EQ(loaded.Password, "");
  EXPECT_NE(ReadFile(SettingsFile()).find("Username="), std::string::npos);
  EXPECT_EQ(platform::LookupSecret("net.tarnwick.TarnwickVPN", "Password").status,
            platform::SecretStatus::NotFound);
  EXPECT_EQ(store.TakeNotice(), "");
}

TEST_F(CredentialsTest, LegacyPlainPasswordIsUsedThenRemovedAtTheNextSave) {
  fs::create_directories(ConfigDir());
  // Settings in the older form, with the password as plain text in the file.
  WriteFile(SettingsFile(), "[General]\nUsername=bob\nPassword=old-plain-pw\n");

  const auto legacy = CredentialStore().LoadCredentials();
  EXPECT_EQ(legacy.Username, "bob");
  EXPECT_EQ(legacy.Password, "old-plain-pw");
  // Read only: the value stays until the next save.
  EXPECT_NE(ReadFile(SettingsFile()).find("old-plain-pw"), std::string::npos);

  // Saving moves the password into the keyring and rewrites the file without the Password key, yet
  // the next load still returns it.
  CredentialStore().SaveCredentials(legacy.Username, legacy.Password);
  EXPECT_EQ(FilesContaining(ConfigDir(), "old-plain-pw"), std::vector<std::string>{});
  EXPECT_EQ(ReadFile(SettingsFile()).find("Password"), std::string::npos);
  const auto next = CredentialStore().LoadCredentials();
  EXPECT_EQ(next.Username, "bob");
  EXPECT_EQ(next.Password, "old-plain-pw");
}

TEST_F(CredentialsTest, MissingValuesReadAsEmpty) {
  struct Case {
    std::string settings;  // empty: no file
    std::string username;
  };
  // The cases are no file, a section with no keys, a user name with no keyring entry, and bytes
  // that are not in the settings format.
  const Case cases[] = {
      {"", ""},
      {"[General]\n", ""},
      {"[General]\nUsername=carol\n", "carol"},  // nothing in the keyring
      {"not an ini file \x01\x02\n", ""},
  };
  // The entry is cleared first, so the third case's empty password cannot come from an entry an
  // earlier test left; the null error pointer means no error text is wanted.
  platform::ClearSecret("net.tarnwick.TarnwickVPN", "Password", nullptr);
  for (const auto& c : cases) {
    // Each case starts from no directory at all.
    fs::remove_all(ConfigDir());
    if (!c.settings.empty()) {
      fs::create_directories(ConfigDir());
      WriteFile(SettingsFile(), c.settings);
    }
    CredentialStore store;
    const auto loaded = store.LoadCredentials();
    EXPECT_EQ(loaded.Username, c.username) << c.settings;
    EXPECT_EQ(loaded.Password, "") << c.settings;
    // Missing values are an ordinary state and raise no notice.
    EXPECT_EQ(store.TakeNotice(), "");
  }
}

// Secrets are addressed by the pair of the first two arguments: a second store under the same pair
// replaces the first, and other pairs stay as they were.
TEST_F(CredentialsTest, SecretsAreKeptPerKey) {
  std::string error;
  ASSERT_EQ(platform::StoreSecret("net.tarnwick.test", "a", "test a", "one", &error),
            platform::SecretStatus::Ok)
      << error;
  ASSERT_EQ(platform::StoreSecret("net.tarnwick.test", "b", "test b", "two", &error),
            platform::SecretStatus::Ok);
  ASSERT_EQ(platform::StoreSecret("net.tarnwick.test", "a", "test a", "three", &error),
            platform::SecretStatus::Ok);
  EXPECT_EQ(platform::LookupSecret("net.tarnwick.test", "a").secret, "three");
  EXPECT_EQ(platform::LookupSecret("net.tarnwick.test", "b").secret, "two");
  EXPECT_EQ(platform::ClearSecret("net.tarnwick.test", "a", &error), platform::SecretStatus::Ok);
  // Clearing an entry that is already gone still reports Ok.
  EXPECT_EQ(platform::ClearSecret("net.tarnwick.test", "a", &error), platform::SecretStatus::Ok);
  EXPECT_EQ(platform::LookupSecret("net.tarnwick.test", "a").status,
            platform::SecretStatus::NotFound);
  // Key "b" exists only under "net.tarnwick.test", so a lookup under another first argument finds
  // nothing.
  EXPECT_EQ(platform::LookupSecret("net.tarnwick.other", "b").status,
            platform::SecretStatus::NotFound);
}

}  // namespace
}  // namespace tarnwick::test
