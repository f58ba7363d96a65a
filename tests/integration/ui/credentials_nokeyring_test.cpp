// Runs with a D-Bus session address that leads nowhere: no Secret Service can be reached.
#include <gtest/gtest.h>

#include "client/app/credentials.h"
#include "platform/secret_store.h"
#include "tests/support/test_support.h"

namespace tarnwick::test {
namespace {

TEST(CredentialsWithoutKeyring, LoginStillWorksThePasswordIsNotStoredTheUserToldOnce) {
  TempDir home;
  const std::string settings = home.file("Tarnwick.conf");
  app::CredentialStore store(settings);
  store.SaveCredentials("anna", "unstored-secret");
  store.SaveCredentials("anna", "unstored-secret");

  const std::string notice = store.TakeNotice();
  EXPECT_NE(notice.find("not remembered"), std::string::npos) << notice;
  EXPECT_EQ(notice.find("unstored-secret"), std::string::npos);
  EXPECT_EQ(store.TakeNotice(), "");

  const auto loaded = store.LoadCredentials();
  EXPECT_EQ(loaded.Username, "anna");
  EXPECT_EQ(loaded.Password, "");
  EXPECT_EQ(store.TakeNotice(), "");  // once per run
  EXPECT_EQ(ReadFile(settings).find("unstored-secret"), std::string::npos);
  EXPECT_NE(ReadFile(settings).find("Username=anna"), std::string::npos);

  // A fresh run hears it again, at its first load.
  app::CredentialStore nextRun(settings);
  EXPECT_EQ(nextRun.LoadCredentials().Password, "");
  EXPECT_NE(nextRun.TakeNotice(), "");

  const auto lookup = platform::LookupSecret("net.tarnwick.TarnwickVPN", "Password");
  EXPECT_EQ(lookup.status, platform::SecretStatus::Unavailable);
  EXPECT_FALSE(lookup.error.empty());
}

// The settings file is written without a toolkit: user names with the format's own characters
// come back as they were, and values of other programs' sections survive a save.
TEST(CredentialsWithoutKeyring, UserNamesComeBackExactly) {
  TempDir home;
  const std::string settings = home.file("Tarnwick.conf");
  WriteFile(settings, "[General]\nUsername=old\n\n[Other]\nkept=1\n");
  for (const std::string name :
       {"anna", " lead and trail ", "a=b;c,d", "quote\"back\\slash", "\xC3\xBCml\xC3\xA4ut", ""}) {
    SCOPED_TRACE(name);
    app::CredentialStore(settings).SaveCredentials(name, "");
    EXPECT_EQ(app::CredentialStore(settings).LoadCredentials().Username, name);
  }
  EXPECT_NE(ReadFile(settings).find("[Other]\nkept=1"), std::string::npos) << ReadFile(settings);
}

}  // namespace
}  // namespace tarnwick::test
