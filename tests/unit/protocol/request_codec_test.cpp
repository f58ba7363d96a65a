/*
 * Tests the wire formats between client and service. ParseRequestLines splits a NUL-ended request
 * into lines; BuildRecord and ParseRecord frame each text as a fixed record of text, NUL and zero
 * padding; OutputLineCutter cuts a child's output into texts that fit a record. Endpoint records,
 * command-line checks and the settings request and answer are each tested for round trips from
 * builder to parser and for refusal of near misses. Most tests are tables whose description is
 * printed by gtest on failure.
 */
#include "protocol/request_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/record_codec.h"

namespace tarnwick::protocol {
namespace {

using namespace std::string_literals;
using Lines = std::vector<std::string>;

// Requests are parsed from raw bytes; each char of s becomes one uint8_t, embedded NULs included
// since s is a std::string.
std::vector<std::uint8_t> bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

TEST(RequestCodec, SplitsRequestsAtCrLfAndCrLfAndStopsAtNul) {
  struct Case {
    const char* what;
    std::string message;
    Lines lines;
  };
  // The s suffix keeps embedded NULs in each message. CR, LF and CR LF each end one line, parsing
  // stops at the first NUL, and the empty line after a final line end is dropped. In the UTF-16
  // cases the end is a zero code unit, so the x after it is never read.
  const std::vector<Case> cases = {
      {"CR", "connect\rC\rD\0"s, {"connect", "C", "D"}},
      {"LF", "connect\nC\nD\0"s, {"connect", "C", "D"}},
      {"CR LF is one line end", "connect\r\nC\r\nD\0"s, {"connect", "C", "D"}},
      {"CR CR is an empty line", "a\r\rb\0"s, {"a", "", "b"}},
      {"end at the NUL", "connect\rC\rD\0\rmore\rlines"s, {"connect", "C", "D"}},
      {"final line end opens nothing", "disconnect\r\0"s, {"disconnect"}},
      {"no NUL at all", "disconnect"s, {"disconnect"}},
      {"empty", ""s, {}},
      {"only NUL", "\0"s, {}},
      {"UTF-8 mark",
       "\xEF\xBB\xBF"
       "connect\rC\rD\0"s,
       {"connect", "C", "D"}},
      {"UTF-16LE mark",
       "\xFF\xFE"
       "c\0o\0n\0\r\0\xE9\0\0\0x\0"s,
       {"con", "\xC3\xA9"}},
      {"UTF-16BE mark",
       "\xFE\xFF"
       "\0d\0\r\xD8\x3D\xDE\x00\0\0"s,
       {"d", "\xF0\x9F\x98\x80"}},
      {"UTF-16 lone surrogate",
       "\xFF\xFE"
       "\x00\xD8"
       "a\0"s,
       {"\xEF\xBF\xBD"
        "a"}},
      {"invalid UTF-8 kept as bytes", "\xFF\xC0\rx\0"s, {"\xFF\xC0", "x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseRequestLines(bytes(c.message)), c.lines) << c.what;
  }
}

TEST(RecordCodec, RecordsAreTextNulAndZeroPadding) {
  // A record is 1025 bytes: up to 1024 bytes of text, a NUL, then zero padding; "line\r" takes 5
  // bytes, so bytes 5 through 1024 must all be zero.
  const auto r = BuildRecord("line\r");
  EXPECT_EQ(r.size(), 1025u);
  EXPECT_EQ(std::string(r.data(), 6), "line\r\0"s);
  for (std::size_t i = 5; i < r.size(); ++i) ASSERT_EQ(r[i], '\0') << i;

  // A text of exactly 1024 bytes fills the whole text area and leaves only the last byte for the
  // NUL.
  const std::string full(1024, 'x');
  const auto f = BuildRecord(full);
  EXPECT_EQ(std::string(f.data(), 1024), full);
  EXPECT_EQ(f[1024], '\0');

  // A NUL in the text would end it early at the client.
  const auto n = BuildRecord("a\0b\r"s);
  // std::string(n.data()) stops at the first NUL, so this shows the embedded NUL became '?'
  // instead of cutting the text short.
  EXPECT_EQ(std::string(n.data()), "a?b\r");
}

TEST(RecordCodec, ParsesOnlyWellFormedRecords) {
  // Each built record is viewed as span<const char>, so it is parsed exactly as received bytes
  // would be.
  const auto text = [](const Record& r) { return ParseRecord(std::span<const char>(r)); };
  EXPECT_EQ(text(BuildRecord("line\r")), "line\r");
  EXPECT_EQ(text(BuildRecord("")), "");
  EXPECT_EQ(text(BuildRecord(std::string(1024, 'x'))), std::string(1024, 'x'));
  // The end marker's record must parse and then be recognised by IsEndRecord.
  EXPECT_TRUE(IsEndRecord(*text(BuildRecord(kEndMarker))));

  struct Case {
    const char* what;
    std::string message;
  };
  // Each malformed message breaks one rule: the size must be exactly kRecordSize, a NUL must lie
  // within it, and only zeros may follow that NUL.
  std::string noNul(kRecordSize, 'x');
  // The NUL at byte 2 ends the text, so the 'z' at byte 700 sits in what must be zero padding.
  std::string strayPadding = std::string("ok\0", 3) + std::string(kRecordSize - 3, '\0');
  strayPadding[700] = 'z';
  std::string afterText = "#END#" + std::string(kRecordSize - 5, '\0');
  // Byte 5 is the NUL after the five-byte marker, so byte 6 is the first byte of padding and must
  // stay zero.
  afterText[6] = '!';
  const std::vector<Case> malformed = {
      {"empty message", ""},
      {"short record", "line\r"s + '\0'},
      {"one byte short", std::string(kRecordSize - 1, '\0')},
      {"one byte long", std::string(kRecordSize + 1, '\0')},
      {"no NUL in the record", noNul},
      {"bytes in the padding", strayPadding},
      {"end marker with trailing bytes", afterText},
  };
  for (const auto& c : malformed) {
    EXPECT_EQ(ParseRecord(std::span<const char>(c.message.data(), c.message.size())), std::nullopt)
        << c.what;
  }
}

TEST(RequestCodec, ClientRequestsAreReadBackByTheService) {
  // In this system's own form, as the client builds it.
  const bool windows = kNativePathStyle == PathStyle::Windows;
  // A 300-byte directory and a blank in the profile path show that neither is cut short nor split.
  const std::string dir = (windows ? "C:\\" : "/opt/") + std::string(300, 'd');
  const std::string profile = windows ? "C:\\Users\\u\\my p.ovpn" : "/home/u/my p.ovpn";
  const std::string connect = ConnectRequest(dir, profile);
  // The request holds exactly one NUL, at its end; the three lines are the connect keyword, a
  // command line the service reads the profile path from, and the program directory.
  EXPECT_EQ(connect.back(), '\0');
  EXPECT_EQ(std::count(connect.begin(), connect.end(), '\0'), 1);
  const auto lines = ParseRequestLines(bytes(connect));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], kConnect);
  EXPECT_EQ(ProfilePathOfCommandLine(lines[1], dir), profile);
  EXPECT_EQ(lines[2], dir);

  // Disconnect is a single line and its NUL; passing true adds a second line, switching.
  EXPECT_EQ(DisconnectRequest(), "disconnect\r"s + '\0');
  EXPECT_EQ(ParseRequestLines(bytes(DisconnectRequest())), Lines{"disconnect"});
  EXPECT_EQ(ParseRequestLines(bytes(DisconnectRequest(true))), (Lines{"disconnect", "switching"}));
}

// Feeds the chunks to one cutter in order, collecting every text it emits, then calls finish for
// the unfinished tail, which is returned through rest when given.
Lines cut(const std::vector<std::string>& chunks, std::optional<std::string>* rest = nullptr) {
  OutputLineCutter cutter;
  Lines out;
  for (const auto& chunk : chunks) {
    cutter.feed(chunk, [&](std::string_view t) { out.emplace_back(t); });
  }
  auto last = cutter.finish();
  if (rest) *rest = last;
  return out;
}

TEST(RecordCodec, CutsOutputIntoRecordTextsWhateverTheReadBoundaries) {
  // last is what finish returns: the unfinished tail with a CR appended, or nothing when the
  // output ended on a line end.
  struct Case {
    const char* what;
    std::string output;
    Lines lines;
    std::optional<std::string> last;
  };
  // A text ends with the CR of a line end and the LF is carried into the next text; a bare LF is
  // sent as CR LF, and the LF of the last line end is never sent. An overlong line is split into
  // 1024-byte pieces: 3000 bytes and LF give 1024, 1024 and 952 plus CR.
  const std::vector<Case> cases = {
      {"CR LF lines", "one\r\ntwo\r\nthree\r\n", {"one\r", "\ntwo\r", "\nthree\r"}, {}},
      {"LF lines read as CR LF", "one\ntwo\n", {"one\r", "\ntwo\r"}, {}},
      {"bare CR lines", "a\rb\r", {"a\r", "b\r"}, {}},
      {"empty lines", "\n\n", {"\r", "\n\r"}, {}},
      {"unfinished last line", "a\r\nrest", {"a\r"}, "\nrest\r"},
      {"unfinished only line", "rest", {}, "rest\r"},
      {"nothing", "", {}, {}},
      {"line of 1024 with its CR",
       std::string(1023, 'x') + "\r\n",
       {std::string(1023, 'x') + "\r"},
       {}},
      {"line of 1023 and LF", std::string(1023, 'x') + "\n", {std::string(1023, 'x') + "\r"}, {}},
      {"line of 1025 with its CR",
       std::string(1024, 'x') + "\r\n",
       {std::string(1024, 'x'), "\r"},
       {}},
      {"line of 3000",
       std::string(3000, 'y') + "\n",
       {std::string(1024, 'y'), std::string(1024, 'y'), std::string(952, 'y') + "\r"},
       {}},
  };
  for (const auto& c : cases) {
    // Whole, and byte by byte: the read boundaries must not matter.
    std::vector<std::string> single;
    for (char ch : c.output) single.emplace_back(1, ch);
    // The braced list builds both chunkings and runs the same expectations on each, with a fresh
    // last per run.
    for (const auto& chunks : {std::vector<std::string>{c.output}, single}) {
      std::optional<std::string> last;
      EXPECT_EQ(cut(chunks, &last), c.lines) << c.what;
      EXPECT_EQ(last, c.last) << c.what;
    }
  }
}

TEST(RecordCodec, NoTextEverExceedsARecord) {
  std::string output;
  // Line lengths run i * 97 mod 2500, for example 1067 at i = 11, so many lines need splitting;
  // lines with i divisible by 3 end in CR LF, the others in LF.
  for (int i = 0; i < 50; ++i) output += std::string(i * 97 % 2500, 'z') + (i % 3 ? "\n" : "\r\n");
  std::string joined;
  for (const auto& t : cut({output})) {
    ASSERT_LE(t.size(), 1024u);
    joined += t;
  }
  // Nothing lost: every byte of the output is in the records (bare LFs gained their CR).
  std::string expected;
  for (std::size_t i = 0; i < output.size(); ++i) {
    // The i == 0 check keeps output[i - 1] from reading before the string when it starts with an
    // LF.
    if (output[i] == '\n' && (i == 0 || output[i - 1] != '\r')) expected += '\r';
    expected += output[i];
  }
  expected.pop_back();  // the LF of the last line end is never sent
  EXPECT_EQ(joined, expected);
}

TEST(RecordCodec, EndpointRecordReadsBackAndIsNoLineRecord) {
  // Socket endpoints carry a path, tcp ones a port and a password; ports 1 and 65535 and one- or
  // two-byte passwords are the limits that still pass.
  const std::vector<ManagementEndpoint> endpoints = {
      ManagementEndpoint::Socket("/run/tarnwick/mgmt/0123456789abcdef.sock"),
      ManagementEndpoint::Tcp(49731, "9f86d081884c7d659a2feaa0c55ad015"),
      ManagementEndpoint::Tcp(1, "x"),
      ManagementEndpoint::Tcp(65535, "!~"),
  };
  // Each endpoint must read back from its own record, yet that record must never parse as a line
  // record, so the two kinds cannot be mixed up.
  for (const auto& endpoint : endpoints) {
    const Record r = BuildEndpointRecord(endpoint);
    const std::span<const char> message(r);
    EXPECT_EQ(ParseEndpointRecord(message), endpoint) << endpoint.socketPath << endpoint.port;
    EXPECT_EQ(ParseRecord(message), std::nullopt);  // never taken for a line
  }
  // An empty endpoint is an invalid argument, while a path that cannot fit in a record or holds a
  // NUL is a length error.
  EXPECT_THROW(BuildEndpointRecord({}), std::invalid_argument);
  EXPECT_THROW(BuildEndpointRecord(ManagementEndpoint::Socket(std::string(kRecordSize, 'p'))),
               std::length_error);
  EXPECT_THROW(BuildEndpointRecord(ManagementEndpoint::Socket("a\0b"s)), std::length_error);
  // A port out of range, an empty password, or a password holding a blank or a line end each
  // throws invalid_argument.
  for (const auto& bad : std::vector<ManagementEndpoint>{
           ManagementEndpoint::Tcp(70000, "p"), ManagementEndpoint::Tcp(5, ""),
           ManagementEndpoint::Tcp(5, "two words"), ManagementEndpoint::Tcp(5, "line\n")}) {
    EXPECT_THROW(BuildEndpointRecord(bad), std::invalid_argument) << bad.password;
  }
}

// A tcp endpoint the service did not build as it should is no endpoint at all.
TEST(RecordCodec, MalformedTcpEndpointsAreRefused) {
  // Each body breaks the tcp form of one port, one blank and one password: missing parts, port 0,
  // a leading zero, a value out of range, a sign, a non-digit, a leading blank, an extra word or a
  // control byte.
  for (const std::string body : {"", "123", "123 ", "0 pw", "012 pw", "65536 pw", "-1 pw", "12a pw",
                                 " 12 pw", "12 pw x", "12 p\x01w"}) {
    // Record{} is all zeros and the text is copied from index 1, so byte 0 stays zero ahead of the
    // tag and every later byte is padding.
    Record r{};
    const std::string text = std::string(kTcpEndpointTag) + body;
    std::copy(text.begin(), text.end(), r.begin() + 1);
    EXPECT_EQ(ParseEndpointRecord(std::span<const char>(r)), std::nullopt) << body;
  }
}

// Whatever OpenVPN prints, the records the service relays carry no endpoint: every text a
// client or another user can get into the output, tag and NUL bytes included.
TEST(RecordCodec, NoOutputBecomesAnEndpointRecord) {
  // Each output tries to put the tag at the start of a record, after NUL bytes or inside a quoted
  // line; however the cutter splits it, every text must build a record that parses as a line and
  // never as an endpoint.
  const std::string tag(kEndpointTag);
  const std::vector<std::string> outputs = {
      tag + "/tmp/evil.sock\n",
      "\0"s + tag + "/tmp/evil.sock\n",
      "\n\0"s + tag + "/tmp/evil.sock\0\0\r\n"s,
      std::string(1024, '\0') + tag + "/x\n",
      "MANAGEMENT: CMD '\0"s + tag + "/x'\n",
      "\0"s + std::string(kTcpEndpointTag) + "4000 secret\n",
  };
  for (const auto& output : outputs) {
    OutputLineCutter cutter;
    std::vector<std::string> texts;
    cutter.feed(output, [&](std::string_view t) { texts.emplace_back(t); });
    // The unfinished tail is checked too, since it is also sent as a record.
    if (auto rest = cutter.finish()) texts.push_back(*rest);
    ASSERT_FALSE(texts.empty());
    for (const auto& t : texts) {
      const Record r = BuildRecord(t);
      EXPECT_EQ(ParseEndpointRecord(std::span<const char>(r)), std::nullopt) << t;
      EXPECT_TRUE(ParseRecord(std::span<const char>(r)).has_value()) << t;
    }
  }
}

// The service accepts only the exact command line the client builds: the program in the given
// directory, --config with a quoted absolute path, then the fixed management options. Another
// program, letter case, an extra option, a second command, a quote in the path, a relative or
// empty path or a control byte yields no path.
TEST(RequestCodec, AcceptsOnlyTheClientsOwnCommandLineForm) {
  const std::string dir = "/opt/tarnwick";
  // The lambda fixes the Posix path style, so the cases behave the same on every system.
  const auto OpenVpnCommandLine = [](std::string_view programDir, std::string_view profile) {
    return protocol::OpenVpnCommandLine(programDir, profile, PathStyle::Posix);
  };
  // Hand-made lines reuse this suffix so each differs from the built form only where its
  // description says; tail.substr(1) drops the leading quote when the quote is written earlier by
  // hand.
  const std::string tail =
      "\" --management 127.0.0.1 11152 --management-hold --management-forget-disconnect";
  struct Case {
    const char* what;
    std::string line;
    std::optional<std::string> path;
  };
  const std::vector<Case> cases = {
      {"the client's form", OpenVpnCommandLine(dir, "/home/u/p.ovpn"), "/home/u/p.ovpn"},
      {"blank in the path", OpenVpnCommandLine(dir, "/home/u/my p.ovpn"), "/home/u/my p.ovpn"},
      {"another program", "/bin/sh --config \"/home/u/p.ovpn" + tail, {}},
      {"openvpn elsewhere", "/usr/sbin/openvpn --config \"/home/u/p.ovpn" + tail, {}},
      {"other letter case", "/OPT/tarnwick/openvpn --config \"/home/u/p.ovpn" + tail, {}},
      {"second program after ;", OpenVpnCommandLine(dir, "/p") + "; rm -rf /", {}},
      {"second program after &&", OpenVpnCommandLine(dir, "/p") + " && id", {}},
      {"quote in the path", OpenVpnCommandLine(dir, "/a\" --up \"/x"), {}},
      {"relative path", OpenVpnCommandLine(dir, "p.ovpn"), {}},
      {"empty path", OpenVpnCommandLine(dir, ""), {}},
      {"control byte in the path", OpenVpnCommandLine(dir, "/a\tb"), {}},
      {"extra option", dir + "/openvpn --config \"/p\" --verb 9" + tail.substr(1), {}},
      {"double blank", dir + "/openvpn  --config \"/p" + tail, {}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProfilePathOfCommandLine(c.line, dir, PathStyle::Posix), c.path) << c.what;
  }
}

TEST(RequestCodec, WindowsFormTakesTheServicesOwnExecutableInAnyLetterCaseAndLocalFilesOnly) {
  // In the Windows style the program path matches in any letter case but needs its .exe ending,
  // while options must keep their case. Only plain local absolute paths pass; shares, device
  // namespaces, stream suffixes, dot-dot steps, device names, wildcards, forward slashes and empty
  // names are refused.
  const std::string dir = "C:\\Program Files\\Tarnwick";
  const std::string tail =
      "\" --management 127.0.0.1 11152 --management-hold --management-forget-disconnect";
  const auto line = [&](std::string_view profile) {
    return OpenVpnCommandLine(dir, profile, PathStyle::Windows);
  };
  struct Case {
    const char* what;
    std::string line;
    std::optional<std::string> path;
  };
  const std::vector<Case> cases = {
      {"the client's form", line("C:\\Users\\u\\p.ovpn"), "C:\\Users\\u\\p.ovpn"},
      {"other letter case of the program",
       "c:\\PROGRAM FILES\\tarnwick\\OpenVPN.EXE --config \"D:\\p.ovpn" + tail, "D:\\p.ovpn"},
      {"another program", "C:\\Windows\\System32\\cmd.exe --config \"C:\\p.ovpn" + tail, {}},
      {"openvpn elsewhere",
       "C:\\Program Files\\OpenVPN\\bin\\openvpn.exe --config \"C:\\p" + tail,
       {}},
      {"the program without .exe", dir + "\\openvpn --config \"C:\\p.ovpn" + tail, {}},
      {"the Linux form", OpenVpnCommandLine(dir, "C:\\p.ovpn", PathStyle::Posix), {}},
      {"extra option", dir + "\\openvpn.exe --config \"C:\\p\" --verb 9" + tail.substr(1), {}},
      {"letter case of an option", dir + "\\openvpn.exe --CONFIG \"C:\\p" + tail, {}},
      {"second program after &", line("C:\\p") + " & calc", {}},
      {"quote in the path", line("C:\\a\" --up \"C:\\x"), {}},
      {"relative path", line("p.ovpn"), {}},
      {"drive-relative path", line("C:p.ovpn"), {}},
      {"share", line("\\\\server\\share\\p.ovpn"), {}},
      {"device namespace", line("\\\\?\\C:\\p.ovpn"), {}},
      {"alternate data stream", line("C:\\u\\p.ovpn:hidden"), {}},
      {"dot-dot step", line("C:\\u\\..\\admin\\p.ovpn"), {}},
      {"device name", line("C:\\u\\nul.ovpn"), {}},
      {"serial port", line("C:\\u\\COM1"), {}},
      {"wildcard", line("C:\\u\\*.ovpn"), {}},
      {"forward slashes", line("C:/u/p.ovpn"), {}},
      {"empty name", line("C:\\u\\\\p.ovpn"), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProfilePathOfCommandLine(c.line, dir, PathStyle::Windows), c.path) << c.what;
  }
  // SamePathText ignores letter case for the Windows style only.
  EXPECT_TRUE(SamePathText("C:\\Program Files\\Tarnwick", "c:\\program files\\TARNWICK",
                           PathStyle::Windows));
  EXPECT_FALSE(SamePathText("/opt/Tarnwick", "/opt/tarnwick", PathStyle::Posix));
}

// The settings request crosses into root's service: only the exact forms pass.
TEST(RequestCodec, SettingsRequestsParseStrictly) {
  using Change = std::optional<SettingChange>;
  // parsed nests two optionals: the outer nullopt means the request is refused, and an empty inner
  // Change means a valid request that only reads the settings back.
  struct Case {
    const char* what;
    std::string message;
    std::optional<Change> parsed;
  };
  // A change is exactly one line of a known name, one blank and on or off; a second change, an
  // empty line, extra blanks or other text is refused.
  const std::vector<Case> cases = {
      {"read back", "settings\r\0"s, Change()},
      {"lockdown on", "settings\rlockdown on\r\0"s, Change({SettingName::Lockdown, true})},
      {"lockdown off", "settings\rlockdown off\r\0"s, Change({SettingName::Lockdown, false})},
      {"local network on", "settings\rallow-local-network on\r\0"s,
       Change({SettingName::AllowLocalNetwork, true})},
      {"local network off", "settings\rallow-local-network off\r\0"s,
       Change({SettingName::AllowLocalNetwork, false})},
      {"unknown value", "settings\rlockdown yes\r\0"s, std::nullopt},
      {"unknown setting", "settings\rkill-switch on\r\0"s, std::nullopt},
      {"letter case", "settings\rLockdown on\r\0"s, std::nullopt},
      {"trailing blank", "settings\rlockdown on \r\0"s, std::nullopt},
      {"two blanks", "settings\rlockdown  on\r\0"s, std::nullopt},
      {"no value", "settings\rlockdown\r\0"s, std::nullopt},
      {"two changes", "settings\rlockdown on\rallow-local-network off\r\0"s, std::nullopt},
      {"empty change line", "settings\r\r\0"s, std::nullopt},
      {"value with a path", "settings\rlockdown on;/etc/passwd\r\0"s, std::nullopt},
      {"not a settings request", "connect\rlockdown on\r\0"s, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseSettingsRequest(ParseRequestLines(bytes(c.message))), c.parsed) << c.what;
  }
  // What the client builds is what the service reads.
  for (const auto name : {SettingName::Lockdown, SettingName::AllowLocalNetwork}) {
    for (const bool on : {true, false}) {
      const SettingChange change{name, on};
      EXPECT_EQ(ParseSettingsRequest(ParseRequestLines(bytes(SettingsRequest(change)))),
                Change(change));
    }
  }
  // With no change the request is just the settings line and its NUL.
  EXPECT_EQ(SettingsRequest(), "settings\r\0"s);
}

TEST(RequestCodec, SettingsAnswersReadBackAndNothingElseDoes) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<SettingsInForce> parsed;
  };
  // Answers must give both settings in fixed order, each on, off or unavailable, and end in CR; a
  // refusal or any other line parses to nullopt.
  const std::vector<Case> cases = {
      {"both on", "tarnwicksvc: settings lockdown=on allow-local-network=on\r", {{true, true}}},
      {"lockdown off, LAN off",
       "tarnwicksvc: settings lockdown=off allow-local-network=off\r",
       {{false, false}}},
      {"unavailable",
       "tarnwicksvc: settings lockdown=unavailable allow-local-network=unavailable\r",
       {{std::nullopt, std::nullopt}}},
      {"refusal", std::string(kSettingsRefused), std::nullopt},
      {"no CR", "tarnwicksvc: settings lockdown=on allow-local-network=on", std::nullopt},
      {"order swapped", "tarnwicksvc: settings allow-local-network=on lockdown=on\r", std::nullopt},
      {"unknown state", "tarnwicksvc: settings lockdown=maybe allow-local-network=on\r",
       std::nullopt},
      {"a line of OpenVPN's", "Initialization Sequence Completed\r", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSettingsAnswer(c.text), c.parsed) << c.what;
  // An empty optional stands for unavailable; all six combinations tried here must survive
  // SettingsAnswer and ParseSettingsAnswer unchanged.
  for (const auto lockdown :
       {std::optional<bool>(true), std::optional<bool>(false), std::optional<bool>()}) {
    for (const auto local : {std::optional<bool>(true), std::optional<bool>(false)}) {
      const SettingsInForce settings{lockdown, local};
      EXPECT_EQ(ParseSettingsAnswer(SettingsAnswer(settings)), settings);
    }
  }
}

}  // namespace
}  // namespace tarnwick::protocol
