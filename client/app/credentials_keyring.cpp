// The stored login on Linux: the user name in the settings file, the password in the keyring.
#include "client/app/credentials.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/secret_store.h"

namespace tarnwick::app {

namespace {

constexpr const char* kKeyringApplication = "net.tarnwick.TarnwickVPN";
constexpr const char* kKeyringKey = "Password";
constexpr const char* kKeyringLabel = "Tarnwick VPN password";
constexpr const char* kSection = "[General]";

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

// A value as the settings file holds it: quoted when blanks at its ends or the characters
// that the format gives a meaning would otherwise change it.
std::string Quote(const std::string& value) {
  const bool plain = value.find_first_of("\"\\;,=\n\r") == std::string::npos &&
                     (value.empty() || (value.front() != ' ' && value.back() != ' '));
  if (plain) return value;
  std::string out = "\"";
  for (const char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '\r') {
      out += "\\r";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

std::string Unquote(std::string value) {
  while (!value.empty() && value.back() == ' ') value.pop_back();
  while (!value.empty() && value.front() == ' ') value.erase(0, 1);
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return value;
  std::string out;
  for (std::size_t i = 1; i + 1 < value.size(); ++i) {
    char c = value[i];
    if (c == '\\' && i + 2 < value.size()) {
      c = value[++i];
      if (c == 'n') c = '\n';
      if (c == 'r') c = '\r';
    }
    out += c;
  }
  return out;
}

// The settings file's lines: the [General] section's values by name, and every other line as
// it was, so that values this program does not know survive a save.
struct SettingsFile {
  std::map<std::string, std::string> general;
  std::string otherSections;
};

SettingsFile ReadSettings(const std::string& path) {
  SettingsFile file;
  std::ifstream in(path, std::ios::binary);
  bool inGeneral = true;  // names before any section belong to [General]
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '[') inGeneral = line == kSection;
    if (!inGeneral) {
      file.otherSections += line + "\n";
      continue;
    }
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    file.general[Unquote(line.substr(0, equals))] = Unquote(line.substr(equals + 1));
  }
  return file;
}

void WriteSettings(const std::string& path, const SettingsFile& file) {
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  std::ostringstream text;
  text << kSection << "\n";
  for (const auto& [name, value] : file.general) text << name << "=" << Quote(value) << "\n";
  if (!file.otherSections.empty()) text << "\n" << file.otherSections;
  // A new file beside the old one, then renamed over it: a crash never leaves half a file.
  const std::string temporary = path + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text.str();
    if (!out) return;
  }
  std::filesystem::rename(temporary, path, ignored);
}

// A dismissed unlock or create prompt fails without a text of its own.
std::string KeyringUnavailable(const std::string& error) {
  return "The keyring cannot be reached or its prompt was dismissed, so the password is not "
         "remembered" +
         (error.empty() ? std::string() : " (" + error + ")");
}

}  // namespace

CredentialStore::CredentialStore(std::string location)
    : location_(location.empty() ? UserSettingsFile() : std::move(location)) {}

StoredCredentials CredentialStore::LoadCredentials() {
  StoredCredentials result;
  const SettingsFile settings = ReadSettings(location_);
  if (const auto user = settings.general.find("Username"); user != settings.general.end())
    result.Username = user->second;
  // An older version kept the password here in the clear; use it until the next save.
  if (const auto plain = settings.general.find("Password"); plain != settings.general.end()) {
    result.Password = plain->second;
    return result;
  }
  if (result.Username.empty()) return result;
  const auto lookup = platform::LookupSecret(kKeyringApplication, kKeyringKey);
  if (lookup.status == platform::SecretStatus::Ok) {
    result.Password = lookup.secret;
  } else if (lookup.status == platform::SecretStatus::Unavailable) {
    Note(KeyringUnavailable(lookup.error));
  }
  return result;
}

void CredentialStore::SaveCredentials(const std::string& username, const std::string& password) {
  SettingsFile settings = ReadSettings(location_);
  settings.general["Username"] = username;
  settings.general.erase("Password");
  WriteSettings(location_, settings);
  std::string error;
  const auto status = password.empty()
                          ? platform::ClearSecret(kKeyringApplication, kKeyringKey, &error)
                          : platform::StoreSecret(kKeyringApplication, kKeyringKey, kKeyringLabel,
                                                  password, &error);
  if (status == platform::SecretStatus::Unavailable) Note(KeyringUnavailable(error));
}

}  // namespace tarnwick::app
