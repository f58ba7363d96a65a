// Runs with a D-Bus session address that leads nowhere: no Secret Service can be reached.
#include <gtest/gtest.h>

#include "client/ui/credentials.h"
#include "platform/secret_store.h"
#include "tests/support/test_support.h"

namespace tarnwick::test {
namespace {

TEST(CredentialsWithoutKeyring, LoginStillWorksThePasswordIsNotStoredTheUserToldOnce) {
  TempDir home;
  const std::string settings = home.file("Tarnwick.conf");
  ui::TCredentialStore store(settings);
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
  ui::TCredentialStore nextRun(settings);
  EXPECT_EQ(nextRun.LoadCredentials().Password, "");
  EXPECT_NE(nextRun.TakeNotice(), "");

  const auto lookup = platform::LookupSecret("net.tarnwick.TarnwickVPN", "Password");
  EXPECT_EQ(lookup.status, platform::SecretStatus::Unavailable);
  EXPECT_FALSE(lookup.error.empty());
}

}  // namespace
}  // namespace tarnwick::test
