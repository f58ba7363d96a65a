#pragma once

// The country list: the "GetVPNServers" answer mapped to objects, the flags file and the
// lookup of a country's flag line. Qt-free.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnwick::ui {

// The answer could not be converted (not JSON, not an array of objects, a member of the wrong
// type). what() is the JSON library's text.
class EJsonConversion : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file could not be read; what() names the file.
class EFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A flag index outside the flags list; what() is "List index out of bounds (N)".
class EListIndexError : public std::out_of_range {
 public:
  explicit EListIndexError(int index);
};

// One country of the answer. JSON members "code" and "name"; others are ignored, a missing one
// reads as empty.
class TItemClass {
 public:
  std::string code;
  std::string name;

  std::string ToJsonString() const;
  static std::unique_ptr<TItemClass> FromJsonString(const std::string& json);
};

// The wrapped answer: its "items" member holds the countries in list order.
class TRootClass {
 public:
  std::vector<TItemClass> Items;

  std::string ToJsonString() const;
  // Throws EJsonConversion.
  static std::unique_ptr<TRootClass> FromJsonString(const std::string& json);
};

// The answer text made into one object: {"items": <answer>}.
std::string WrapServerList(const std::string& answer);

// Lines of the flags file (one image file name per line; a UTF-8 byte-order mark and line-end
// CRs are dropped). Throws EFileError when the file cannot be read.
std::vector<std::string> LoadFlagsFile(const std::string& path);

// Index of the first line that contains the lower-cased code anywhere in it (case-sensitive
// substring test against the line as read), or -1. An empty code never matches.
int FindFlagIndex(const std::vector<std::string>& lines, const std::string& code);

// The country code a flags line stands for: its file name without directory and extension,
// in upper case. Throws EListIndexError when index is not a line of the list.
std::string CountryCodeOfFlag(const std::vector<std::string>& lines, int index);

// One entry of the country list: the name shown and its flag index (-1: no flag).
struct TCountryEntry {
  std::string name;
  int flagIndex = -1;
};

// Converts the "GetVPNServers" answer and pairs each country with its flag, in answer order.
// Throws EJsonConversion; an empty array gives an empty list.
std::vector<TCountryEntry> BuildCountryList(const std::string& answer,
                                            const std::vector<std::string>& flagLines);

}  // namespace tarnwick::ui
