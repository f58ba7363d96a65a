/*
 * Keeps a user name and password under a key of HKEY_CURRENT_USER, with the password sealed by
 * DPAPI for the current user. Loading opens the key, creating it when absent, and reads Username
 * as REG_SZ. It reads Password either as a sealed REG_BINARY blob to unseal or as an older plain
 * REG_SZ that is rewritten sealed at once. Saving writes the name and then the sealed password.
 * Wide plain-text copies of the password and DPAPI's unsealed output are zeroed with
 * SecureZeroMemory once used.
 */
#include "platform/stored_login.h"

// clang-format off
#include <windows.h>
#include <dpapi.h>
// clang-format on

#include <cstring>
#include <optional>
#include <vector>

#include "platform/win32/wide_text.h"

namespace tarnwick::platform {

namespace {

using win32::ErrorText;
using win32::Narrow;
using win32::Widen;

constexpr wchar_t kUsername[] = L"Username";
constexpr wchar_t kPassword[] = L"Password";

// Owns one HKEY and closes it on destruction. Copying is deleted so no key is closed twice; out()
// lets RegCreateKeyExW fill it.
class RegistryKey {
 public:
  RegistryKey() = default;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  ~RegistryKey() {
    if (key_) RegCloseKey(key_);
  }
  HKEY get() const { return key_; }
  HKEY* out() { return &key_; }

 private:
  HKEY key_ = nullptr;
};

// The plain text of a secret is wiped from memory once it is no longer needed.
template <typename Buffer>
void wipe(Buffer& buffer) {
  // Multiplying by the element size gives a byte count, so a 5-character std::wstring clears 10
  // bytes.
  if (!buffer.empty()) SecureZeroMemory(buffer.data(), buffer.size() * sizeof(buffer[0]));
}

// RegCreateKeyExW creates a missing key, so loading a path that was never written yields an empty
// login rather than an error. error is written only on failure.
bool openKey(const std::string& path, RegistryKey& key, std::string* error) {
  const LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, Widen(path).c_str(), 0, nullptr, 0,
                                         KEY_ALL_ACCESS, nullptr, key.out(), nullptr);
  if (status == ERROR_SUCCESS) return true;
  *error = "cannot open HKEY_CURRENT_USER\\" + path + ": " + ErrorText(status);
  return false;
}

struct RawValue {
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

// The first query learns the type and size, and the second reads the data. The buffer is resized
// again to the size the second call reports. Any failure, including a missing value, gives
// nullopt.
std::optional<RawValue> readValue(HKEY key, const wchar_t* name) {
  RawValue value;
  DWORD size = 0;
  if (RegQueryValueExW(key, name, nullptr, &value.type, nullptr, &size) != ERROR_SUCCESS)
    return std::nullopt;
  value.data.resize(size);
  if (RegQueryValueExW(key, name, nullptr, &value.type, value.data.data(), &size) != ERROR_SUCCESS)
    return std::nullopt;
  value.data.resize(size);
  return value;
}

// A string value's text without its terminating zeros.
std::wstring asText(const RawValue& value) {
  // An odd trailing byte is dropped, so 11 bytes give 5 characters. Any number of trailing zero
  // characters is then removed.
  std::wstring text(value.data.size() / sizeof(wchar_t), L'\0');
  if (!text.empty()) std::memcpy(text.data(), value.data.data(), text.size() * sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return text;
}

// The password's UTF-16 bytes are sealed with no extra entropy, and UI is forbidden so no prompt
// can appear. The wide copy is wiped whether or not sealing worked. DPAPI's buffer is copied out
// and released with LocalFree.
bool protect(const std::string& password, std::vector<BYTE>* sealed, std::string* error) {
  std::wstring wide = Widen(password);
  DATA_BLOB in{static_cast<DWORD>(wide.size() * sizeof(wchar_t)),
               reinterpret_cast<BYTE*>(wide.data())};
  DATA_BLOB out{};
  const BOOL done =
      CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
  wipe(wide);
  if (!done) {
    *error = "cannot protect the password: " + ErrorText(GetLastError());
    return false;
  }
  sealed->assign(out.pbData, out.pbData + out.cbData);
  LocalFree(out.pbData);
  return true;
}

std::optional<std::string> unprotect(const std::vector<BYTE>& sealed, std::string* error) {
  // An empty blob stands for an empty password, without calling DPAPI.
  if (sealed.empty()) return std::string();
  DATA_BLOB in{static_cast<DWORD>(sealed.size()), const_cast<BYTE*>(sealed.data())};
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out)) {
    *error = "cannot read back the stored password: " + ErrorText(GetLastError());
    return std::nullopt;
  }
  std::wstring wide(out.cbData / sizeof(wchar_t), L'\0');
  if (!wide.empty()) std::memcpy(wide.data(), out.pbData, wide.size() * sizeof(wchar_t));
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  std::string password = Narrow(wide);
  wipe(wide);
  return password;
}

bool writeProtectedPassword(HKEY key, const std::string& password, std::string* error) {
  std::vector<BYTE> sealed;
  if (!protect(password, &sealed, error)) return false;
  const LSTATUS status = RegSetValueExW(key, kPassword, 0, REG_BINARY, sealed.data(),
                                        static_cast<DWORD>(sealed.size()));
  if (status == ERROR_SUCCESS) return true;
  *error = "cannot store the password: " + ErrorText(status);
  return false;
}

}  // namespace

// A missing Password value leaves the password empty. A Username of a type other than REG_SZ is
// ignored.
StoredLoginRead LoadStoredLogin(const std::string& path) {
  StoredLoginRead read;
  RegistryKey key;
  if (!openKey(path, key, &read.error)) {
    read.status = StoredLoginStatus::KeyUnavailable;
    return read;
  }
  if (auto name = readValue(key.get(), kUsername); name && name->type == REG_SZ)
    read.login.username = Narrow(asText(*name));
  auto stored = readValue(key.get(), kPassword);
  if (!stored) return read;
  if (stored->type == REG_BINARY) {
    // A blob that cannot be unsealed, for instance one sealed for another user, is reported as
    // PasswordUnreadable with the password left empty.
    auto password = unprotect(stored->data, &read.error);
    if (password) {
      read.login.password = std::move(*password);
    } else {
      read.status = StoredLoginStatus::PasswordUnreadable;
    }
  } else if (stored->type == REG_SZ) {
    // The older plain form: used, and replaced at once so it stays in the clear no longer.
    std::wstring plain = asText(*stored);
    read.login.password = Narrow(plain);
    wipe(plain);
    // On failure the plain password is still returned, and NotReplaced records that the plain
    // value remains stored.
    if (!writeProtectedPassword(key.get(), read.login.password, &read.error))
      read.status = StoredLoginStatus::NotReplaced;
  }
  // The raw bytes are wiped on every path that read a value, whether sealed or plain.
  wipe(stored->data);
  return read;
}

// The name's size includes its terminating zero. The name is written first, so if sealing or
// writing the password fails, the new name stays stored.
bool SaveStoredLogin(const std::string& path, const StoredLogin& login, std::string* error) {
  RegistryKey key;
  if (!openKey(path, key, error)) return false;
  const std::wstring name = Widen(login.username);
  const LSTATUS status =
      RegSetValueExW(key.get(), kUsername, 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                     static_cast<DWORD>((name.size() + 1) * sizeof(wchar_t)));
  if (status != ERROR_SUCCESS) {
    *error = "cannot store the user name: " + ErrorText(status);
    return false;
  }
  return writeProtectedPassword(key.get(), login.password, error);
}

}  // namespace tarnwick::platform
