/*
 * Checks the client's account-side helpers with tables of inputs. BuildCountryList turns the
 * account service's JSON answer into name and flag-index entries. FindFlagIndex and
 * CountryCodeOfFlag map between country codes and the lines that LoadFlagsFile reads from the
 * flags file. IsAcceptedResponse tells a refusal from any other answer. The shipped-flags test
 * also opens each PNG listed beside the test binary.
 */
#include "client/app/server_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "client/app/account_api.h"
#include "tests/support/test_support.h"

namespace tarnwick::test {
namespace {

using app::BuildCountryList;
using app::CountryCodeOfFlag;
using app::FindFlagIndex;

TEST(CountryList, AnswersBecomeEntriesInAnswerOrder) {
  const std::vector<std::string> flags = {"de.PNG", "fr.PNG", "us.PNG"};
  struct Case {
    std::string answer;
    std::vector<std::pair<std::string, int>> entries;
  };
  // A code is lower-cased and looked for in the file names, so "US" finds us.PNG at 2 and "Fr"
  // finds 1. An unknown, missing or null code gives -1, a missing name gives an empty name, extra
  // members are ignored, and blank space or CR LF around an empty array gives no entries.
  const Case cases[] = {
      {"[]", {}},
      {" [ ] \r\n", {}},
      {R"([{"code":"US","name":"United States"},{"code":"de","name":"Germany"}])",
       {{"United States", 2}, {"Germany", 0}}},
      {R"([{"code":"XX","name":"Nowhere"},{"code":"Fr","name":"France","city":"Paris","n":3}])",
       {{"Nowhere", -1}, {"France", 1}}},
      {R"([{"name":"No code"},{"code":"us"}])", {{"No code", -1}, {"", 2}}},
      {R"([{"code":null,"name":"Null code"}])", {{"Null code", -1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const auto entries = BuildCountryList(c.answer, flags);
    ASSERT_EQ(entries.size(), c.entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].name, c.entries[i].first);
      EXPECT_EQ(entries[i].flagIndex, c.entries[i].second);
    }
  }
}

TEST(CountryList, AnswersThatAreNoArrayOfObjectsFailToConvert) {
  const std::vector<std::string> flags = {"us.PNG"};
  // Each answer must throw EJsonConversion with a non-empty message: no JSON at all, a top level
  // that is not an array, items that are not objects, a code of the wrong type, a cut-off answer,
  // trailing text, or a name holding a byte that is never valid UTF-8.
  for (const char* answer :
       {"", "not json", "-1", "{}", R"({"code":"US"})", "[1,2]", R"(["US"])",
        R"([{"code":5,"name":"Five"}])", R"([{"code":"US","name":"United States"})",
        R"([{"code":"US","name":"A"}]] extra)", "[{\"code\":\"US\",\"name\":\"\xff\"}]"}) {
    SCOPED_TRACE(answer);
    try {
      BuildCountryList(answer, flags);
      ADD_FAILURE() << "converted";
    } catch (const app::EJsonConversion& e) {
      EXPECT_STRNE(e.what(), "");
    }
  }
}

// The answer is parsed by itself: nothing around it makes a broken answer valid, a null is no
// list, and a hostile one (deep, huge) ends in a short error, never a crash or a dump.
TEST(CountryList, AnswerIsJudgedByItselfWithinLimitsAndErrorsNameTypesNotContent) {
  const std::vector<std::string> flags = {"us.PNG"};
  // 100000 brackets each way for the depth limit, and an array of just over 2 MiB of spaces for
  // the size limit.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string huge = "[" + std::string(2 * 1024 * 1024, ' ') + "]";
  struct Case {
    std::string answer;
    std::string error;  // a piece of the message
  };
  const Case cases[] = {
      {"null", "is a JSON null, not an array"},
      {R"([], "x": 1)", "not JSON"},
      {R"([]})", "not JSON"},
      {deep, "nested deeper than 8 levels"},
      {"[{\"code\":\"us\",\"n\":" + std::string(20, '[') + std::string(20, ']') + "}]",
       "nested deeper"},
      {huge, "larger than"},
      {R"([{"code":"us"}, ["SECRET-CONTENT"]])", "country entry 1 is a JSON array, not an object"},
      {R"([{"code":{"SECRET-CONTENT":1}}])", "\"code\" is a JSON object, not a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.substr(0, 60));
    try {
      BuildCountryList(c.answer, flags);
      ADD_FAILURE() << "converted";
    } catch (const app::EJsonConversion& e) {
      const std::string what = e.what();
      // Each error must hold its piece, never echo the answer's content (the SECRET-CONTENT
      // parts), and stay under 300 characters.
      EXPECT_NE(what.find(c.error), std::string::npos) << what;
      EXPECT_EQ(what.find("SECRET"), std::string::npos) << what;
      EXPECT_LT(what.size(), 300u);
    }
  }
  // Members nested a few levels deep are ignored, as any other unknown member.
  const auto entries = BuildCountryList(
      R"([{"code":"us","name":"United States","extra":{"a":{"b":[1,{"c":2}]}}}])", flags);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].flagIndex, 0);
}

TEST(FlagIndex, CodesMatchAsLowerCaseSubstringsOfTheLinesAsRead) {
  const std::vector<std::string> lines = {"ad.png", "flags/ng.png", "US.PNG", "us.png", "gb.png"};
  struct Case {
    std::string code;
    int index;
  };
  // Lines are compared as read, not lower-cased, and the first line holding the lower-cased code
  // as a substring wins: "US" skips "US.PNG" at 2 and matches 3, and an empty code matches
  // nothing.
  const Case cases[] = {
      {"AD", 0}, {"ad", 0}, {"NG", 0},  // "png" of the first line holds "ng"
      {"PN", 0},                        // and "pn"
      {"GS", 1},                        // "flags/" holds "gs"
      {"US", 3},                        // the upper-case line never matches
      {"GB", 4}, {"a", 0},  {"D.P", 0}, {"", -1}, {"XX", -1}, {"png ", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindFlagIndex(lines, c.code), c.index) << c.code;
  }
  EXPECT_EQ(FindFlagIndex({}, "US"), -1);
}

TEST(FlagIndex, CountryCodeIsTheLinesFileNameInUpperCase) {
  const std::vector<std::string> lines = {"ad.png", "flags/ng.png", "dir.x/us.PNG", "gb"};
  // The code is the upper-cased file name after any directory and before the extension, even when
  // the directory has a dot ("dir.x/us.PNG" gives "US") or the line has no extension; an index
  // outside 0 to 3 throws EListIndexError naming it.
  EXPECT_EQ(CountryCodeOfFlag(lines, 0), "AD");
  EXPECT_EQ(CountryCodeOfFlag(lines, 1), "NG");
  EXPECT_EQ(CountryCodeOfFlag(lines, 2), "US");
  EXPECT_EQ(CountryCodeOfFlag(lines, 3), "GB");
  for (int index : {-1, 4, 100}) {
    try {
      CountryCodeOfFlag(lines, index);
      ADD_FAILURE() << index;
    } catch (const app::EListIndexError& e) {
      EXPECT_EQ(std::string(e.what()), "List index out of bounds (" + std::to_string(index) + ")");
    }
  }
}

TEST(FlagsFile, ByteOrderMarkAndLineEndsAreDropped) {
  TempDir dir;
  WriteFile(dir.file("flags.dat"),
            "\xEF\xBB\xBF"
            "ad.PNG\r\nae.PNG\nus.PNG");
  // The leading byte order mark is removed, CR LF and LF both end lines, and a missing file throws
  // EFileError.
  EXPECT_EQ(app::LoadFlagsFile(dir.file("flags.dat")),
            (std::vector<std::string>{"ad.PNG", "ae.PNG", "us.PNG"}));
  EXPECT_THROW(app::LoadFlagsFile(dir.file("missing.dat")), app::EFileError);
}

// The flags shipped beside the client: 224 of them, each line's country found at its own
// line, each image a 16 x 16 PNG.
TEST(FlagsFile, ShippedFlagsMatchTheirOwnLines) {
  const std::string bin = TARNWICK_BIN_DIR;
  const auto lines = app::LoadFlagsFile(bin + "/flags.dat");
  ASSERT_EQ(lines.size(), 224u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string code = CountryCodeOfFlag(lines, static_cast<int>(i));
    ASSERT_EQ(code.size(), 2u) << lines[i];
    // Each code must lead back to its own line, so no earlier line may hold it as a substring.
    EXPECT_EQ(FindFlagIndex(lines, code), static_cast<int>(i)) << lines[i];

    std::ifstream png(bin + "/" + lines[i], std::ios::binary);
    ASSERT_TRUE(png) << lines[i];
    unsigned char header[24] = {};
    png.read(reinterpret_cast<char*>(header), sizeof header);
    // A PNG's 8-byte signature spells PNG in bytes 1 to 3; the IHDR chunk type sits at 12,
    // followed by the big-endian width at 16 and the height at 20.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(header) + 1, 3), "PNG") << lines[i];
    EXPECT_EQ(std::string(reinterpret_cast<char*>(header) + 12, 4), "IHDR") << lines[i];
    const auto word = [&](int at) {
      return header[at] << 24 | header[at + 1] << 16 | header[at + 2] << 8 | header[at + 3];
    };
    EXPECT_EQ(word(16), 16) << lines[i];
    EXPECT_EQ(word(20), 16) << lines[i];
  }
  for (const char* code : {"US", "DE", "GB", "NG", "FR", "JP", "NL", "SE", "CH", "CA"}) {
    EXPECT_NE(FindFlagIndex(lines, code), -1) << code;
  }
}

TEST(AcceptedResponse, OnlyMinusOneIsRejected) {
  struct Case {
    std::string text;
    bool accepted;
  };
  // Only -1 is refused, once spaces, line ends and control characters around it are stripped;
  // anything else counts as accepted: empty text, "- 1", a repeated or quoted -1.
  const Case cases[] = {
      {"-1", false}, {"-1\r\n", false}, {" -1 ", false},  {"\x01-1\x1f", false},
      {"-10", true}, {"", true},        {" ", true},      {"1", true},
      {"- 1", true}, {"-1-1", true},    {"\"-1\"", true}, {"http://a/-1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::IsAcceptedResponse(c.text), c.accepted) << c.text;
  }
}

}  // namespace
}  // namespace tarnwick::test
