/*
 * Keeps the user name in an INI settings file and the password in the desktop keyring, under one
 * fixed application and key. Loading reads the name, takes a clear-text password from the file if
 * one is there, and otherwise asks the keyring only when a name is stored. Saving writes the name,
 * drops any clear-text password from the file, then stores or clears the keyring entry. An
 * unreachable keyring records one notice, which TakeNotice hands out at most once for the store's
 * life.
 */
#include "client/ui/credentials.h"

#include <QSettings>
#include <QString>
#include <cstdlib>

#include "platform/secret_store.h"

namespace tarnwick::ui {

namespace {

constexpr const char* kKeyringApplication = "net.tarnwick.TarnwickVPN";
constexpr const char* kKeyringKey = "Password";
constexpr const char* kKeyringLabel = "Tarnwick VPN password";

// The XDG rule: $XDG_CONFIG_HOME when set and non-empty, else $HOME/.config; HOME=/home/u gives
// /home/u/.config/Tarnwick/Tarnwick.conf, and an unset HOME gives /.config/Tarnwick/Tarnwick.conf.
std::string UserSettingsFile() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  if (config && *config) {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home ? home : "") + "/.config";
  }
  return base + "/Tarnwick/Tarnwick.conf";
}

QString Q(const std::string& text) {
  return QString::fromStdString(text);
}

}  // namespace

// An empty path selects the per-user file; any other path is used as given.
TCredentialStore::TCredentialStore(std::string settingsFile)
    : settingsFile_(settingsFile.empty() ? UserSettingsFile() : std::move(settingsFile)) {}

TStoredCredentials TCredentialStore::LoadCredentials() {
  TStoredCredentials result;
  QSettings settings(Q(settingsFile_), QSettings::IniFormat);
  result.Username = settings.value("Username").toString().toStdString();
  // An older version kept the password here in the clear; use it until the next save.
  if (settings.contains("Password")) {
    result.Password = settings.value("Password").toString().toStdString();
    return result;
  }
  // With no stored name the keyring is not asked, so the password stays empty.
  if (result.Username.empty()) return result;
  const auto lookup = platform::LookupSecret(kKeyringApplication, kKeyringKey);
  // Any status other than Ok or Unavailable leaves the password empty and raises no notice.
  if (lookup.status == platform::SecretStatus::Ok) {
    result.Password = lookup.secret;
  } else if (lookup.status == platform::SecretStatus::Unavailable) {
    NoteKeyringUnavailable(lookup.error);
  }
  return result;
}

void TCredentialStore::SaveCredentials(const std::string& username, const std::string& password) {
  {
    QSettings settings(Q(settingsFile_), QSettings::IniFormat);
    settings.setValue("Username", Q(username));
    settings.remove("Password");
    settings.sync();
  }
  std::string error;
  // An empty password clears the keyring entry rather than storing an empty one; only Unavailable
  // raises the notice, other failures are dropped.
  const auto status = password.empty()
                          ? platform::ClearSecret(kKeyringApplication, kKeyringKey, &error)
                          : platform::StoreSecret(kKeyringApplication, kKeyringKey, kKeyringLabel,
                                                  password, &error);
  if (status == platform::SecretStatus::Unavailable) NoteKeyringUnavailable(error);
}

std::string TCredentialStore::TakeNotice() {
  // Empty when there is no notice or it was already taken.
  if (noticeGiven_ || notice_.empty()) return {};
  noticeGiven_ = true;
  return std::move(notice_);
}

void TCredentialStore::NoteKeyringUnavailable(const std::string& error) {
  // Only the first failure's text is kept, and none is kept once the notice was taken.
  if (noticeGiven_ || !notice_.empty()) return;
  notice_ = "The keyring cannot be reached, so the password is not remembered (" + error + ")";
}

}  // namespace tarnwick::ui
