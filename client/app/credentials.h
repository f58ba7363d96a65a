#pragma once

// The stored login: the user name in the settings file (~/.config/Tarnwick/Tarnwick.conf,
// value "Username" in its [General] section), the password in the user's keyring (Secret
// Service), never in the settings file. The keyring calls block, and the keyring may show its
// own unlock or create prompt: the client calls this only on its background worker, one call
// at a time.

#include <string>

namespace tarnwick::app {

struct StoredCredentials {
  std::string Username;
  std::string Password;  // empty when none is stored or it cannot be read back
};

// Reads and writes the stored login (LoadCredentials and SaveCredentials of the main window).
class CredentialStore {
 public:
  // settingsFile: the settings file to use; empty means the user's Tarnwick.conf.
  explicit CredentialStore(std::string settingsFile = {});

  // Reads the user name and its password. An older plain "Password" string in the settings
  // file is used as the password (and removed by the next save). Never throws.
  StoredCredentials LoadCredentials();

  // Writes the user name and stores the password in the keyring; an empty password removes
  // the stored one. Removes an older plain "Password" value. Never throws.
  void SaveCredentials(const std::string& username, const std::string& password);

  // A line for the log window, once per program run: set when the keyring could not be
  // reached or its prompt was dismissed, so the password is not remembered. Empty otherwise
  // and after it has been taken.
  std::string TakeNotice();

 private:
  void NoteKeyringUnavailable(const std::string& error);

  std::string settingsFile_;
  std::string notice_;
  bool noticeGiven_ = false;
};

}  // namespace tarnwick::app
