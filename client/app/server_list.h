#pragma once

// The country list (uServers): the "GetVPNServers" answer, the flags file and the lookup of a
// country's flag line.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnwick::app {

// The answer could not be converted: not JSON, not an array of objects, a member of the wrong
// type, too deep or too large. what() names what was wrong and where, never the answer's text.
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

// One country of the answer (TItemClass). JSON members "code" and "name"; others are ignored,
// a missing or null one reads as empty.
struct ServerItem {
  std::string code;
  std::string name;
};

// Limits of an answer the client accepts: far above any real country list, low enough that a
// broken or hostile server cannot exhaust the stack or the memory.
inline constexpr std::size_t kMaxServerListBytes = 1024 * 1024;
inline constexpr int kMaxServerListDepth = 8;

// The answer (TRootClass's items): exactly one JSON array of objects, in list order.
// Throws EJsonConversion.
std::vector<ServerItem> ParseServerList(const std::string& answer);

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
struct CountryEntry {
  std::string name;
  int flagIndex = -1;

  bool operator==(const CountryEntry&) const = default;
};

// Converts the "GetVPNServers" answer and pairs each country with its flag, in answer order.
// Throws EJsonConversion; an empty array gives an empty list.
std::vector<CountryEntry> BuildCountryList(const std::string& answer,
                                           const std::vector<std::string>& flagLines);

}  // namespace tarnwick::app
