#pragma once

// The stored login. On Linux the user name is in the settings file
// (~/.config/Tarnwick/Tarnwick.conf, value "Username" in its [General] section) and the
// password in the user's keyring (Secret Service), never in the settings file. On Windows both
// are in the registry under HKEY_CURRENT_USER\SOFTWARE\Tarnwick, the password protected with
// the user's own data-protection key. The keyring calls block, and the keyring may show its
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
  // location: the settings file on Linux, the registry key under HKEY_CURRENT_USER on
  // Windows; empty means the user's own (Tarnwick.conf, SOFTWARE\Tarnwick).
  explicit CredentialStore(std::string location = {});

  // Reads the user name and its password. An older plain "Password" value is used as the
  // password (and replaced by the protected form: on Linux by the next save, on Windows at
  // once). Never throws.
  StoredCredentials LoadCredentials();

  // Writes the user name and stores the password; an empty password removes the stored one.
  // Removes an older plain "Password" value. Never throws.
  void SaveCredentials(const std::string& username, const std::string& password);

  // A line for the log window, once per program run: set when the password store could not
  // be reached (the keyring, or its prompt was dismissed; the registry key) or the stored
  // password could not be read back, so the password is not remembered. Empty otherwise and
  // after it has been taken.
  std::string TakeNotice();

 private:
  // Keeps the first notice of the run.
  void Note(std::string text);

  std::string location_;
  std::string notice_;
  bool noticeGiven_ = false;
};

}  // namespace tarnwick::app
