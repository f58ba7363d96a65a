/*
 * Turns the server-list answer into country entries and links each one to a line of the flags
 * file. The answer is wrapped as {"items": ...} and parsed with nlohmann::json, and each object
 * becomes a TItemClass. Any JSON library exception is rethrown as EJsonConversion, so callers
 * catch only one conversion type. The flag lookups go both ways: a country code is found as a
 * lower-cased substring of a line, and a line turns back into an upper-case code.
 */
#include "client/ui/servers.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace tarnwick::ui {

namespace {

using nlohmann::json;

// A missing or null member reads as empty. A non-string value makes get throw json::type_error,
// which the public callers rethrow as EJsonConversion.
std::string StringMember(const json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return {};
  return it->get<std::string>();
}

TItemClass ItemFrom(const json& object) {
  if (!object.is_object()) {
    throw EJsonConversion("country entry is not a JSON object: " + object.dump());
  }
  TItemClass item;
  item.code = StringMember(object, "code");
  item.name = StringMember(object, "name");
  return item;
}

json ItemTo(const TItemClass& item) {
  return json{{"code", item.code}, {"name", item.name}};
}

json Parse(const std::string& text) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    throw EJsonConversion(e.what());
  }
}

// The byte goes through unsigned char because std::tolower with a negative char, such as a UTF-8
// byte, is undefined.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

EListIndexError::EListIndexError(int index)
    : std::out_of_range("List index out of bounds (" + std::to_string(index) + ")") {}

std::string TItemClass::ToJsonString() const {
  return ItemTo(*this).dump();
}

std::unique_ptr<TItemClass> TItemClass::FromJsonString(const std::string& text) {
  try {
    return std::make_unique<TItemClass>(ItemFrom(Parse(text)));
  } catch (const json::exception& e) {
    throw EJsonConversion(e.what());
  }
}

std::string TRootClass::ToJsonString() const {
  json items = json::array();
  for (const auto& item : Items) items.push_back(ItemTo(item));
  return json{{"items", items}}.dump();
}

// Parse stays outside the try because it already throws EJsonConversion. A missing or null "items"
// gives an empty list, not an error.
std::unique_ptr<TRootClass> TRootClass::FromJsonString(const std::string& text) {
  const json root = Parse(text);
  try {
    if (!root.is_object()) throw EJsonConversion("the answer is not a JSON object");
    auto result = std::make_unique<TRootClass>();
    const auto items = root.find("items");
    if (items == root.end() || items->is_null()) return result;
    if (!items->is_array()) throw EJsonConversion("\"items\" is not a JSON array");
    for (const auto& entry : *items) result->Items.push_back(ItemFrom(entry));
    return result;
  } catch (const json::exception& e) {
    throw EJsonConversion(e.what());
  }
}

// The answer is spliced in unchanged. For example, "[]" becomes {"items": []}, which gives no
// entries, while a non-array answer fails in FromJsonString.
std::string WrapServerList(const std::string& answer) {
  return "{\"items\": " + answer + "}";
}

std::vector<std::string> LoadFlagsFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw EFileError("Cannot open file \"" + path + "\"");
  std::ostringstream content;
  content << in.rdbuf();
  std::string text = content.str();
  // The UTF-8 byte-order mark is dropped so that the first line compares like the others.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);

  std::vector<std::string> lines;
  std::istringstream stream(text);
  // getline yields no empty line after a final newline. Stripping the CR lets CRLF files give the
  // same lines.
  for (std::string line; std::getline(stream, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The first matching line wins. For example, "DE" becomes "de" and matches the first line
// containing "de" anywhere in it.
int FindFlagIndex(const std::vector<std::string>& lines, const std::string& code) {
  if (code.empty()) return -1;
  const std::string needle = Lower(code);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(needle) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

// For example, "img\\de.png" loses its directory and then its last extension, giving "DE".
// "a.b.png" gives "A.B".
std::string CountryCodeOfFlag(const std::vector<std::string>& lines, int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= lines.size()) throw EListIndexError(index);
  std::string name = lines[static_cast<std::size_t>(index)];
  if (const auto slash = name.find_last_of("/\\"); slash != std::string::npos) {
    name.erase(0, slash + 1);
  }
  if (const auto dot = name.rfind('.'); dot != std::string::npos) name.erase(dot);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return name;
}

std::vector<TCountryEntry> BuildCountryList(const std::string& answer,
                                            const std::vector<std::string>& flagLines) {
  const auto root = TRootClass::FromJsonString(WrapServerList(answer));
  std::vector<TCountryEntry> entries;
  entries.reserve(root->Items.size());
  for (const auto& item : root->Items) {
    entries.push_back({item.name, FindFlagIndex(flagLines, item.code)});
  }
  return entries;
}

}  // namespace tarnwick::ui
