/*
 * Checks that UrlEncode keeps letters, digits and -._~ and turns every other byte, NUL and
 * non-ASCII included, into % and two upper-case hex digits.
 */
#include <gtest/gtest.h>

#include "platform/http_client.h"

namespace tarnwick::platform {
namespace {

TEST(UrlEncodeTest, KeepsUnreservedAndEncodesEverythingElse) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a%20b"},
      {"p&ss=w?rd/+#%", "p%26ss%3Dw%3Frd%2F%2B%23%25"},
      {"\xC3\xA9", "%C3%A9"},  // UTF-8 bytes, upper-case hex
      {std::string("a\0b", 3), "a%00b"},
      {"\r\n", "%0D%0A"},
  };
  for (const auto& c : cases) EXPECT_EQ(UrlEncode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tarnwick::platform
