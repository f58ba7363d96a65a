/*
 * Turns the server's country list answer into display entries and pairs each country with a line
 * of the flags file. BuildCountryList drives the path: ParseLimited checks size and nesting while
 * the JSON is parsed, ParseServerList requires an array, and ItemFrom and StringMember turn each
 * entry into a ServerItem whose code FindFlagIndex looks up in the lines LoadFlagsFile read.
 * CountryCodeOfFlag goes the other way, from a flag line back to an upper-case code. Error texts
 * are built from entry positions and JSON type names only.
 */
#include "client/app/server_list.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace tarnwick::app {

namespace {

using nlohmann::json;

// The JSON type's name, for error texts that must not quote the answer.
std::string TypeName(const json& value) {
  return value.type_name();
}

// A missing or null member reads as empty; any other non-string throws, naming the entry and the
// member, for example "country entry 2: "code" is a JSON number, not a string".
std::string StringMember(const json& object, const char* name, std::size_t entry) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) {
    throw EJsonConversion("country entry " + std::to_string(entry) + ": \"" + name +
                          "\" is a JSON " + TypeName(*it) + ", not a string");
  }
  return it->get<std::string>();
}

ServerItem ItemFrom(const json& object, std::size_t entry) {
  if (!object.is_object()) {
    throw EJsonConversion("country entry " + std::to_string(entry) + " is a JSON " +
                          TypeName(object) + ", not an object");
  }
  return {StringMember(object, "code", entry), StringMember(object, "name", entry)};
}

// Parses the text as one JSON value, refusing nesting deeper than the limit before it is
// built (the parser reports each level as it opens it).
json ParseLimited(const std::string& text) {
  // The size is checked before parsing starts, so an oversized answer is refused without any tree
  // being built.
  if (text.size() > kMaxServerListBytes) {
    throw EJsonConversion("the country list is larger than " + std::to_string(kMaxServerListBytes) +
                          " bytes");
  }
  bool tooDeep = false;
  // The callback throws as soon as an object or array opens at the limit depth, which stops the
  // parse before the deeper levels are built.
  const json::parser_callback_t limit = [&](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= kMaxServerListDepth) {
      tooDeep = true;
      throw EJsonConversion("the country list is nested deeper than " +
                            std::to_string(kMaxServerListDepth) + " levels");
    }
    return true;
  };
  try {
    return json::parse(text, limit);
  } catch (const json::exception& e) {
    // A depth refusal is passed on with its own text rather than being rewrapped as a not-JSON
    // error.
    if (tooDeep) throw;
    throw EJsonConversion(std::string("the country list is not JSON: ") + e.what());
  }
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

EListIndexError::EListIndexError(int index)
    : std::out_of_range("List index out of bounds (" + std::to_string(index) + ")") {}

std::vector<ServerItem> ParseServerList(const std::string& answer) {
  const json root = ParseLimited(answer);
  if (!root.is_array()) {
    throw EJsonConversion("the country list is a JSON " + TypeName(root) + ", not an array");
  }
  std::vector<ServerItem> items;
  // Entries keep answer order, and items.size() at each push is that entry's 0-based index, which
  // the error texts use.
  items.reserve(root.size());
  for (const auto& entry : root) items.push_back(ItemFrom(entry, items.size()));
  return items;
}

std::vector<std::string> LoadFlagsFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw EFileError("Cannot open file \"" + path + "\"");
  std::ostringstream content;
  content << in.rdbuf();
  std::string text = content.str();
  // Only a byte-order mark at the very start is dropped; otherwise it would stick to the first
  // line's name.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);

  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    // CRLF files give the same lines as LF files. Empty lines are kept, so an index is always a
    // line position in the file, and a final newline adds no empty line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

int FindFlagIndex(const std::vector<std::string>& lines, const std::string& code) {
  if (code.empty()) return -1;
  // Only the code is lowered, so "DE" becomes "de". The first line that contains it anywhere wins,
  // which means the file's order decides between lines sharing that text.
  const std::string needle = Lower(code);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(needle) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

std::string CountryCodeOfFlag(const std::vector<std::string>& lines, int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= lines.size()) throw EListIndexError(index);
  std::string name = lines[static_cast<std::size_t>(index)];
  // Both separator kinds are cut, then the last extension: "flags\de.png" gives "de", then "DE".
  if (const auto slash = name.find_last_of("/\\"); slash != std::string::npos) {
    name.erase(0, slash + 1);
  }
  if (const auto dot = name.rfind('.'); dot != std::string::npos) name.erase(dot);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return name;
}

std::vector<CountryEntry> BuildCountryList(const std::string& answer,
                                           const std::vector<std::string>& flagLines) {
  std::vector<CountryEntry> entries;
  // The whole answer is converted first, so a malformed answer throws before any entry is built. A
  // country with an empty or unmatched code gets -1.
  for (const auto& item : ParseServerList(answer)) {
    entries.push_back({item.name, FindFlagIndex(flagLines, item.code)});
  }
  return entries;
}

}  // namespace tarnwick::app
