// OpenVPN's password requests on the management connection and the client's answers to them.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "client/engine/account_login.h"
#include "client/engine/management_line.h"

namespace tarnwick::engine {
namespace {

using Kind = PasswordRequestKind;

TEST(ManagementPasswordTest, RequestsAreSortedIntoAnswerRefusedCannotAnswerAndNothing) {
  struct Case {
    const char* line;
    std::optional<Kind> kind;  // nullopt: not a password line
    const char* what = "";     // part of the plain words for Unanswerable
  };
  // Only lines that begin with ">PASSWORD:" are parsed; the final case lacks the '>' and is not a
  // password line. Auth-Token and a failed private key are password lines that need no answer, so
  // they come back as Ignored.
  const Case cases[] = {
      {">PASSWORD:Need 'Auth' username/password", Kind::NeedAuth},
      {">PASSWORD:Verification Failed: 'Auth'", Kind::AuthRefused},
      {">PASSWORD:Need 'Private Key' password", Kind::Unanswerable, "private key"},
      {">PASSWORD:Need 'HTTP Proxy' username/password", Kind::Unanswerable, "HTTP proxy"},
      {">PASSWORD:Need 'Auth' username/password SC:1,Enter your PIN", Kind::Unanswerable,
       "one-time code"},
      {">PASSWORD:Verification Failed: 'Auth' ['CRV1:R,E:Om01u7Fh4LrGBS7uh0SWmzwabUiGiW6l:"
       "Y3Ix:Please enter token PIN']",
       Kind::Unanswerable, "challenge"},
      {">PASSWORD:Need 'Something New' password", Kind::Unanswerable, "does not know"},
      {">PASSWORD:Auth-Token:dGhnobGdcsTlMVYeb5Rk", Kind::Ignored},
      {">PASSWORD:Verification Failed: 'Private Key'", Kind::Ignored},
      {">STATE:1700000000,CONNECTED,SUCCESS,10.8.0.2,127.0.0.1", std::nullopt},
      {"SUCCESS: 'Auth' username entered, but not yet verified", std::nullopt},
      {"PASSWORD:Need 'Auth' username/password", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto request = ParsePasswordLine(c.line);
    // Any line that is not a password line gives nullopt, so presence must match the expected
    // kind.
    ASSERT_EQ(request.has_value(), c.kind.has_value());
    if (!request) continue;
    EXPECT_EQ(request->kind, *c.kind);
    // Only Unanswerable carries a plain description; every other kind leaves what empty.
    if (*c.kind == Kind::Unanswerable) {
      EXPECT_NE(request->what.find(c.what), std::string::npos) << request->what;
    } else {
      EXPECT_TRUE(request->what.empty());
    }
  }
}

TEST(ManagementPasswordTest, AnswersQuoteEachValueAndNeverCarryALineBreak) {
  struct Case {
    const char* name;
    std::string user;
    std::string password;
    std::optional<std::vector<std::string>> answer;
  };
  using Lines = std::vector<std::string>;
  const Case cases[] = {
      {"plain", "demo", "s3cret",
       Lines{"username \"Auth\" \"demo\"", "password \"Auth\" \"s3cret\""}},
      {"blanks and quotes", "a b", "say \"hi\"",
       Lines{"username \"Auth\" \"a b\"", "password \"Auth\" \"say \\\"hi\\\"\""}},
      {"backslashes", "dom\\user", "\\\"\\",
       Lines{"username \"Auth\" \"dom\\\\user\"", "password \"Auth\" \"\\\\\\\"\\\\\""}},
      {"non-ASCII and symbols", "j\xC3\xBCrgen", "p#;'$(x)",
       Lines{"username \"Auth\" \"j\xC3\xBCrgen\"", "password \"Auth\" \"p#;'$(x)\""}},
      {"empty password", "demo", "", Lines{"username \"Auth\" \"demo\"", "password \"Auth\" \"\""}},
      {"empty user name", "", "pw", std::nullopt},
      {"LF in the password", "demo", "pw\nsignal SIGTERM", std::nullopt},
      {"CR in the password", "demo", "pw\rexit", std::nullopt},
      {"CR LF in the user name", "demo\r\nhold release", "pw", std::nullopt},
      {"NUL in the password", "demo", std::string("pw\0x", 4), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the whole optional, so a nullopt answer where lines were expected fails, and the
    // reverse also fails.
    EXPECT_EQ(AuthAnswer(c.user, c.password), c.answer);
  }
}

TEST(ManagementPasswordTest, ClearingALoginOverwritesAndEmptiesBoth) {
  // A password this long is stored on the heap rather than inside the string, so the buffer
  // address can be checked after Clear.
  AccountLogin login("demo", "a password long enough to live on the heap");
  const char* buffer = login.password.data();
  const std::size_t size = login.password.size();
  login.Clear();
  EXPECT_TRUE(login.user.empty());
  EXPECT_TRUE(login.password.empty());
  // clear() keeps the buffer: the bytes that held the password are zero now.
  EXPECT_EQ(login.password.data(), buffer);
  // clear() keeps the capacity, so the old buffer still belongs to the string and can be read back
  // as all zero bytes.
  EXPECT_EQ(std::string(buffer, size), std::string(size, '\0'));
}

}  // namespace
TEST(HoldPause, ReadsThePauseOpenVpnNamesAndSpacesRestartsThatFollowClosely) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // The pause is the number after the last ':'. A trailing \r is tolerated and a missing number
  // means 0. A number too large is capped at kLongestHoldPause. A line not starting with ">HOLD:"
  // gives nullopt.
  EXPECT_EQ(HoldPause(">HOLD:Waiting for hold release:0"), seconds(0));
  EXPECT_EQ(HoldPause(">HOLD:Waiting for hold release:10\r"), seconds(10));
  EXPECT_EQ(HoldPause(">HOLD:Waiting for hold release"), seconds(0));
  EXPECT_EQ(HoldPause(">HOLD:Waiting for hold release:99999999999999999999"), kLongestHoldPause);
  EXPECT_EQ(HoldPause("SUCCESS: hold release succeeded"), std::nullopt);
  EXPECT_EQ(HoldPause("x>HOLD:1"), std::nullopt);

  // The first restart after a calm spell goes at once; one right after a release waits out the
  // gap; a pause OpenVPN names is kept, up to the longest.
  EXPECT_EQ(HoldReleaseDelay(seconds(0), milliseconds(60000)), milliseconds(0));
  // Takes the named pause and the time since the last release: 60 s since gives 0, and 200 ms
  // since gives the rest of kRestartGap.
  EXPECT_EQ(HoldReleaseDelay(seconds(0), milliseconds(200)), kRestartGap - milliseconds(200));
  // A named 5-second pause is returned as is here, not the remaining gap.
  EXPECT_EQ(HoldReleaseDelay(seconds(5), milliseconds(200)), seconds(5));
  // A 600-second pause is cut to kLongestHoldPause.
  EXPECT_EQ(HoldReleaseDelay(seconds(600), milliseconds(0)), kLongestHoldPause);
}

}  // namespace tarnwick::engine
