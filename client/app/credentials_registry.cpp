// The stored login on Windows: both values in the user's registry key, the password protected
// by the platform layer with the user's own data-protection key.
#include <utility>

#include "client/app/credentials.h"
#include "platform/stored_login.h"

namespace tarnwick::app {

namespace {

constexpr const char* kUserKey = "SOFTWARE\\Tarnwick";

}  // namespace

CredentialStore::CredentialStore(std::string location)
    : location_(location.empty() ? std::string(kUserKey) : std::move(location)) {}

StoredCredentials CredentialStore::LoadCredentials() {
  platform::StoredLoginRead read = platform::LoadStoredLogin(location_);
  StoredCredentials result;
  result.Username = std::move(read.login.username);
  result.Password = std::move(read.login.password);
  using Status = platform::StoredLoginStatus;
  switch (read.status) {
    case Status::Ok:
      break;
    case Status::KeyUnavailable:
      Note("The registry key HKEY_CURRENT_USER\\" + location_ +
           " cannot be opened, so the login is not remembered (" + read.error + ")");
      break;
    case Status::PasswordUnreadable:
      Note("The stored password cannot be read back (" + read.error +
           "); log in again to store it anew");
      break;
    case Status::NotReplaced:
      // The password was read; only its older plain form is still in the registry.
      Note("The stored password is still kept in an older unprotected form (" + read.error + ")");
      break;
  }
  return result;
}

void CredentialStore::SaveCredentials(const std::string& username, const std::string& password) {
  std::string error;
  if (!platform::SaveStoredLogin(location_, {username, password}, &error))
    Note("The login cannot be stored in the registry, so it is not remembered (" + error + ")");
}

}  // namespace tarnwick::app
