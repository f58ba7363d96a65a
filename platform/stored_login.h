#pragma once

// The login remembered for the current Windows user (Windows only; on Linux the client keeps the
// user name in its settings file and the password in the keyring). The registry key
// HKEY_CURRENT_USER\<key> holds "Username" as a string and "Password" as binary data protected
// with the user's own data-protection key, so that only the same user can read it back. An
// older plain "Password" string is read once and at once replaced by the protected form.
// None of these throws; each blocks only for a registry call.

#include <string>

namespace tarnwick::platform {

struct StoredLogin {
  std::string username;
  std::string password;  // empty when none is stored or it cannot be read back
};

enum class StoredLoginStatus {
  Ok,
  KeyUnavailable,      // the key could not be opened or created; nothing was read or written
  PasswordUnreadable,  // the protected password could not be unprotected (another user's, or
                       // damaged); it reads as empty
  NotReplaced,         // read: a plain password was read but could not be replaced
};

struct StoredLoginRead {
  StoredLoginStatus status = StoredLoginStatus::Ok;
  StoredLogin login;
  std::string error;  // when not Ok
};

// key: the registry path under HKEY_CURRENT_USER, e.g. "SOFTWARE\\Tarnwick".
StoredLoginRead LoadStoredLogin(const std::string& key);
// Writes both values; an empty password is stored as the protected empty password. Returns
// false with error set when the key could not be opened or a value not written.
bool SaveStoredLogin(const std::string& key, const StoredLogin& login, std::string* error);

}  // namespace tarnwick::platform
