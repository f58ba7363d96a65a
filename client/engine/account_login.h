#pragma once

// The account's user name and password for one run. Held in memory only, never written to a
// file; clearing overwrites the password's bytes, so a freed buffer does not keep it.

#include <string>

namespace tarnwick::engine {

// Overwrites the text's bytes, then empties it.
inline void WipeText(std::string& text) {
  volatile char* bytes = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = 0;
  text.clear();
}

struct AccountLogin {
  std::string user;
  std::string password;

  AccountLogin() = default;
  AccountLogin(std::string u, std::string p) : user(std::move(u)), password(std::move(p)) {}
  AccountLogin(const AccountLogin&) = default;
  AccountLogin& operator=(const AccountLogin&) = default;
  ~AccountLogin() { Clear(); }

  void Clear() {
    WipeText(user);
    WipeText(password);
  }
};

}  // namespace tarnwick::engine
