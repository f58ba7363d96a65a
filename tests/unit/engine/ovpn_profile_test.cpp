/*
 * Checks OvpnProfile against profile files written into a temporary folder: which remote line it
 * takes, how it splits words, how it reads and rewrites the port and the proto line, and how Save
 * writes the lines back. Each test writes a file with WriteFile and constructs the profile from
 * its path; the constructor reads and parses, and throws on a refused file. The setters change
 * only the lines held in memory, so the file is checked with ReadFile only after Save. Refusals
 * are compared by their exact message text, captured through ErrorOf, so any change to a message's
 * wording must be made in these tables too.
 */
#include "client/engine/ovpn_profile.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "tests/unit/engine/engine_test_files.h"
#include "utils/text_codec.h"

namespace tarnwick::engine {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// The message of the std::exception that fn throws, or nullopt when it throws none.
template <typename Fn>
std::optional<std::string> ErrorOf(Fn&& fn) {
  // Only std::exception and its subclasses are caught; anything else fn throws escapes ErrorOf and
  // ends the test as an uncaught exception.
  try {
    fn();
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

// The table shows that the key is matched without regard to case, but only at the very start of a
// line and only when one space follows it. A leading space or a tab leaves the line unrecognised
// ("not found"). A recognised line whose words give no host and 32-bit signed port is refused with
// a message naming the file. 2147483648 is one past 2147483647, so it is refused even though it
// fits in 32 unsigned bits. Two spaces split into "remote", "", "h", "1194", so the port word
// becomes "h".
TEST(OvpnProfileTest, OpensTheFirstUsableRemoteLineOrRefusesTheProfile) {
  struct Case {
    const char* name;
    std::string content;
    // Empty: opens. "PATH" inside stands for the profile's path.
    std::string error;
    std::string host;
    std::int32_t port;
  };
  const Case cases[] = {
      {"host port and proto word", "client\r\nremote vpn.example.com 1194 udp\r\n", "",
       "vpn.example.com", 1194},
      {"first of two remote lines", "remote a.example 1194\nremote b.example 443\n", "",
       "a.example", 1194},
      {"key in capitals", "REMOTE host.example 1195\n", "", "host.example", 1195},
      {"key in mixed case", "ReMoTe host.example 1196\n", "", "host.example", 1196},
      {"empty lines ahead", "\n\n\r\nremote h 7\n", "", "h", 7},
      {"CR-only line ends", "client\rremote h 8\rverb 3\r", "", "h", 8},
      {"quoted host", "remote \"h x\" 9\n", "", "h x", 9},
      {"signed port", "remote h +1194\n", "", "h", 1194},
      {"leading space", " remote h 1194\n", "Open Conifguration item not found remote", "", 0},
      {"tabs between words", "remote\th\t1194\n", "Open Conifguration item not found remote", "",
       0},
      {"no remote line", "client\ndev tun\n", "Open Conifguration item not found remote", "", 0},
      {"missing port", "remote h\n", "error PATH", "", 0},
      {"non-numeric port", "remote h port\n", "error PATH", "", 0},
      {"port with a tail", "remote h 1194x\n", "error PATH", "", 0},
      {"port beyond 32 bits", "remote h 2147483648\n", "error PATH", "", 0},
      {"two spaces before host", "remote  h 1194\n", "error PATH", "", 0},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses the same path, and WriteFile replaces its content, so no case reads the text
    // of the one before.
    const std::string path = dir.file("p.ovpn");
    WriteFile(path, c.content);
    // Stays null when the constructor throws; it is dereferenced only in the branch that first
    // asserts no error.
    std::unique_ptr<OvpnProfile> conf;
    const auto error = ErrorOf([&] { conf = std::make_unique<OvpnProfile>(path); });
    if (c.error.empty()) {
      // ASSERT ends the test at the first unexpected refusal, so the dereferences below never
      // reach a null conf. The streamed *error is evaluated only when the assertion fails, which
      // is when error holds a message.
      ASSERT_FALSE(error) << *error;
      EXPECT_EQ(conf->ServerAddress(), c.host);
      EXPECT_EQ(conf->ServerPort(), c.port);
      EXPECT_EQ(conf->FilePath(), path);
    } else {
      std::string expected = c.error;
      // Only the first "PATH" is replaced, by the full temporary path, so "error PATH" becomes
      // "error " followed by that path.
      if (auto at = expected.find("PATH"); at != std::string::npos) expected.replace(at, 4, path);
      // When nothing was thrown, value_or gives "<opened>", so a profile that opened when it
      // should have been refused fails as a readable mismatch instead of throwing
      // bad_optional_access.
      EXPECT_EQ(error.value_or("<opened>"), expected);
    }
  }
}

TEST(OvpnProfileTest, MissingFileIsRefusedWithItsPath) {
  TempDir dir;
  const std::string path = dir.file("absent.ovpn");
  EXPECT_EQ(ErrorOf([&] { OvpnProfile conf(path); }).value_or(""), "file " + path + " not found");
}

TEST(OvpnProfileTest, NameAndDirectoryComeFromThePath) {
  // A user's folder may hold letters outside any one code page.
  for (const char* stem : {"tarnwick-engine", "Jörg ✓ Łódź"}) {
    SCOPED_TRACE(stem);
    TempDir dir(stem);
    const std::string path = dir.file("834211.ovpn");
    WriteFile(path, "remote h 1\n");
    OvpnProfile conf(path);
    // Name is the file name without its folder and without ".ovpn"; Directory is the folder with a
    // trailing slash, here checked for a folder name with non-ASCII letters too.
    EXPECT_EQ(conf.Name(), "834211");
    EXPECT_EQ(conf.Directory(), dir.path() + "/");
    EXPECT_EQ(conf.ServerAddress(), "h");
    conf.SetServerPort(2);
    conf.Save();
    // Save ends every line with CR LF, the single line included.
    EXPECT_EQ(ReadFile(path), "remote h 2 \r\n");  // the protocol's empty slot, as ever
  }
}

// SplitWords cuts at each single space, so runs of spaces and spaces at either end give empty
// words; a tab is not a separator. A word that starts with a quote runs to the next lone quote, a
// doubled quote inside gives one quote, and an unclosed quote takes the rest of the line.
TEST(OvpnProfileTest, WordsSplitAtEverySingleSpace) {
  struct Case {
    std::string line;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"", {}},
      {"a b", {"a", "b"}},
      {"a  b", {"a", "", "b"}},
      {" a", {"", "a"}},
      {"a b ", {"a", "b", ""}},
      {"a\tb c", {"a\tb", "c"}},
      {"\"x y\" z", {"x y", "z"}},
      {"\"say \"\"hi\"\"\" z", {"say \"hi\"", "z"}},
      {"\"open to end", {"open to end"}},
  };
  for (const auto& c : cases) EXPECT_EQ(OvpnProfile::SplitWords(c.line), c.words) << c.line;
}

// SetServerPort changes only the line in memory. Save then rewrites every line with CR LF, and the
// rebuilt remote line gains a trailing space before its line end.
TEST(OvpnProfileTest, ServerPortRewritesTheRemoteLineAndSaveWritesCrLf) {
  TempDir dir;
  const std::string path = dir.file("p.ovpn");
  WriteFile(path, "client\nremote host.example 1194 udp\nverb 3\n");
  OvpnProfile conf(path);
  conf.SetServerPort(443);
  EXPECT_EQ(conf.ServerPort(), 443);
  EXPECT_EQ(conf.ServerAddress(), "host.example");
  EXPECT_EQ(ReadFile(path), "client\nremote host.example 1194 udp\nverb 3\n")
      << "nothing is written before Save";
  conf.Save();
  EXPECT_EQ(ReadFile(path), "client\r\nremote host.example 443 udp \r\nverb 3\r\n");
  // Reading the saved file again shows that the trailing space and CR LF do not stop the remote
  // line from parsing.
  OvpnProfile reread(path);
  EXPECT_EQ(reread.ServerPort(), 443);
}

// The rebuilt remote line must quote a host with spaces or quotes again, doubling any inner
// quotes, so that a fresh profile reads the same host and port. The check at index 3 expects "udp"
// as the fourth word, which holds only while the rewrite keeps one space between words.
TEST(OvpnProfileTest, PortRewriteKeepsWordsThatNeedQuotesReadable) {
  struct Case {
    std::string remote;  // the remote line as written
    std::string host;    // the host it names
  };
  const Case cases[] = {
      {"remote \"h x\" 9", "h x"},
      {"remote \"say \"\"hi\"\"\" 9", "say \"hi\""},
      {"remote \"\"\"q\" 9", "\"q"},
      {"remote plain.example 9", "plain.example"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.file("p.ovpn");
    // "client\n" puts the remote line at index 1 of Lines(), which the last check reads.
    WriteFile(path, "client\n" + c.remote + " udp\n");
    OvpnProfile conf(path);
    ASSERT_EQ(conf.ServerAddress(), c.host) << c.remote;
    conf.SetServerPort(443);
    conf.Save();
    OvpnProfile reread(path);
    EXPECT_EQ(reread.ServerAddress(), c.host) << ReadFile(path);
    EXPECT_EQ(reread.ServerPort(), 443) << ReadFile(path);
    EXPECT_EQ(OvpnProfile::SplitWords(reread.Lines()[1]).at(3), "udp") << ReadFile(path);
  }
}

// Protocol returns one of two numeric codes, which the table writes as decimal text; ProtocolStr
// gives "TCP" or "UDP" for them and throws the same message otherwise. The key ignores case and
// spaces around the value are tolerated, but the value must be exactly lower-case tcp or udp. A
// proto line with no value is invalid, and no proto line at all is reported as not found.
TEST(OvpnProfileTest, ProtocolReadsOnlyExactTcpOrUdp) {
  struct Case {
    std::string protoLine;  // empty: no proto line at all
    std::string expected;   // "8737", "8739" or the error message
  };
  const Case cases[] = {
      {"proto udp", "8739"},
      {"proto tcp", "8737"},
      {"PROTO udp", "8739"},
      {"proto   udp  ", "8739"},
      {"proto UDP", "invalid proto"},
      {"proto udp4", "invalid proto"},
      {"proto tcp-client", "invalid proto"},
      {"proto", "invalid proto"},
      {"", "Open Conifguration item not found proto"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protoLine);
    const std::string path = dir.file("p.ovpn");
    WriteFile(path, "remote h 1\n" + c.protoLine + "\n");
    OvpnProfile conf(path);
    std::string got;
    // Turning the code into decimal text lets a returned code and a thrown message share one
    // expected column.
    if (auto error = ErrorOf([&] { got = std::to_string(conf.Protocol()); })) got = *error;
    EXPECT_EQ(got, c.expected);
    std::string str;
    if (auto error = ErrorOf([&] { str = conf.ProtocolStr(); })) str = *error;
    EXPECT_EQ(str, c.expected == "8737" ? "TCP" : c.expected == "8739" ? "UDP" : c.expected);
  }
}

// SetProtocol rewrites the whole proto line and drops any extra words. A value other than the two
// constants throws and leaves the line as it was. In a profile without a proto line the missing
// line is reported first, even for an invalid value, and no line is added.
TEST(OvpnProfileTest, ProtocolWriteReplacesTheWholeLine) {
  TempDir dir;
  const std::string path = dir.file("p.ovpn");
  WriteFile(path, "remote h 1\nproto tcp-client extra\n");
  OvpnProfile conf(path);
  conf.SetProtocol(OvpnProfile::kProtoTcp);
  EXPECT_EQ(conf.Lines()[1], "proto tcp");
  conf.SetProtocol(OvpnProfile::kProtoUdp);
  EXPECT_EQ(conf.Lines()[1], "proto udp");
  EXPECT_EQ(ErrorOf([&] { conf.SetProtocol(1); }).value_or(""), "invalid proto setting");
  EXPECT_EQ(conf.Lines()[1], "proto udp") << "a refused write changes nothing";

  const std::string bare = dir.file("bare.ovpn");
  WriteFile(bare, "remote h 1\n");
  OvpnProfile noProto(bare);
  EXPECT_EQ(ErrorOf([&] { noProto.SetProtocol(1); }).value_or(""),
            "Open Conifguration item not found proto");
}

// The file's encoding is taken from its byte order mark (UTF-8 when there is none), and Save must
// write back the same mark and encoding. For that reason both the input and the expected bytes are
// built by the same encode.
TEST(OvpnProfileTest, SavesBackInTheEncodingItWasReadWith) {
  // Non-ASCII text in a comment must survive the round trip unchanged.
  const std::string lines = "# Zürich ☃ 𝄞\r\nremote h 1194 udp\r\n";
  const std::string saved = "# Zürich ☃ 𝄞\r\nremote h 443 udp \r\n";
  struct Case {
    const char* name;
    std::string bom;
    bool utf16;
    bool bigEndian;
  };
  const Case cases[] = {
      {"UTF-8 without mark", "", false, false},
      {"UTF-8 with mark", "\xEF\xBB\xBF", false, false},
      {"UTF-16 little-endian", "\xFF\xFE", true, false},
      {"UTF-16 big-endian", "\xFE\xFF", true, true},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the case's mark in front and converts to UTF-16 in the case's byte order when needed.
    // It is applied to the written input and to the expected output alike.
    auto encode = [&](const std::string& text) {
      return c.bom + (c.utf16 ? utils::Utf8ToUtf16(text, c.bigEndian) : text);
    };
    const std::string path = dir.file("p.ovpn");
    WriteFile(path, encode(lines));
    OvpnProfile conf(path);
    // Lines() holds decoded UTF-8 text without the mark or the line end, whatever encoding the
    // file had.
    EXPECT_EQ(conf.Lines().front(), "# Zürich ☃ 𝄞");
    EXPECT_EQ(conf.ServerAddress(), "h");
    conf.SetServerPort(443);
    conf.Save();
    EXPECT_EQ(ReadFile(path), encode(saved));
  }
}

}  // namespace
}  // namespace tarnwick::engine
