#pragma once

// The user's keyring (the Secret Service over D-Bus, through libsecret). Calls block the
// calling thread for a bounded time (the D-Bus call time-out); none of them throws.

#include <string>

namespace tarnwick::platform {

enum class SecretStatus {
  Ok,
  NotFound,     // lookup: nothing stored under that key
  Unavailable,  // no Secret Service reachable, or it refused the call; see error
};

struct SecretLookup {
  SecretStatus status = SecretStatus::NotFound;
  std::string secret;  // when Ok
  std::string error;   // when Unavailable
};

// Secrets are stored per (application, key): application names the program's schema.
SecretLookup LookupSecret(const std::string& application, const std::string& key);
// Stores or replaces the secret. label is what keyring tools show for the item.
SecretStatus StoreSecret(const std::string& application, const std::string& key,
                         const std::string& label, const std::string& secret, std::string* error);
// Removes the secret; NotFound counts as done (Ok).
SecretStatus ClearSecret(const std::string& application, const std::string& key,
                         std::string* error);

}  // namespace tarnwick::platform
