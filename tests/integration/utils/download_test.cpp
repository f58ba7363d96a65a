#include "utils/download.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/event_loop.h"
#include "platform/http_client.h"
#include "tests/support/http_server.h"
#include "tests/support/test_support.h"
#include "utils/product_paths.h"

namespace tarnwick::utils {
namespace {

using namespace std::chrono_literals;
using test::HttpTestServer;

// Upper bound for turning the loop; it is far above kShortTimeouts, so a download that never ends
// shows up as a failed expectation rather than a hung test.
constexpr auto kPatience = 60s;

// Short limits so the cases that wait for a time-out stay quick.
constexpr DownloadTimeouts kShortTimeouts{2000ms, 1000ms, 30000ms};

// Certificate and key files come in pairs named NAME.crt and NAME.key in the directory the build
// defines.
std::string Pki(const std::string& name) {
  return std::string(TARNWICK_TEST_PKI_DIR) + "/" + name;
}

// Known bytes to compare bodies with; byte i is (i*7+3)%256, so 0 gives 3, 1 gives 10, 36 gives
// 255 and 37 gives 6. Since 7 is odd the pattern only repeats every 256 bytes, so a shifted or cut
// body does not match. The tests expect the server's /bytes/N answer to be this pattern.
std::string Pattern(std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 7 + 3) % 256);
  return bytes;
}

// What one callback saw.
struct Outcome {
  // Stays 1 for a correct download; a second call would raise it.
  int calls = 0;
  bool onMainThread = false;
  bool gotStream = false;
  // -1 until the callback gets a stream.
  std::streamoff position = -1;
  std::string body;
  std::string error;
};

// The servers of one test, started on demand, each a real process on 127.0.0.1.
class Servers {
 public:
  HttpTestServer& get(const std::string& kind) {
    // The map's operator[] inserts an empty slot on the first request for a kind; the server is
    // made then and reused for later requests of the same kind.
    auto& slot = servers_[kind];
    if (!slot) slot = std::make_unique<HttpTestServer>(options(kind));
    return *slot;
  }

 private:
  static test::HttpTestServerOptions options(const std::string& kind) {
    test::HttpTestServerOptions o;
    const std::map<std::string, std::string> certs = {{"https", "https-server"},
                                                      {"wrong-host", "wrong-host"},
                                                      {"untrusted", "untrusted-server"},
                                                      {"silent-https", ""}};
    // Kinds listed with a certificate name serve TLS. "silent-https" is listed with an empty name,
    // so it gets no certificate; kinds not listed, like "http" and "silent-http", are plain.
    if (auto it = certs.find(kind); it != certs.end() && !it->second.empty()) {
      o.cert = Pki(it->second + ".crt");
      o.key = Pki(it->second + ".key");
    }
    // Any kind whose name starts with "silent" gets a server that is marked silent.
    o.silent = kind.starts_with("silent");
    return o;
  }
  std::map<std::string, std::unique_ptr<HttpTestServer>> servers_;
};

class DownloadTest : public ::testing::Test {
 protected:
  // Runs one download to its end and returns what the callback saw.
  Outcome Fetch(const std::string& url, const std::string& file = {},
                DownloadTimeouts timeouts = kShortTimeouts) {
    // Each Fetch has its own workers, destroyed on return, so one download cannot leave a worker
    // behind for the next case.
    DownloadWorkers workers(loop_, timeouts);
    Outcome out;
    StartDownload(
        workers, url,
        [&](std::iostream* stream, const std::string& error) {
          ++out.calls;
          // Records where the callback ran; every case expects the loop's main thread.
          out.onMainThread = loop_.inMainThread();
          out.gotStream = stream != nullptr;
          out.error = error;
          // A null stream means failure; position and body keep their defaults.
          if (!stream) return;
          // Read before the body, so the test sees where the stream was when it was handed over.
          out.position = stream->tellg();
          out.body.assign(std::istreambuf_iterator<char>(*stream), {});
        },
        file);
    // The worker is released after its callback, so this also proves there was one call only.
    EXPECT_TRUE(loop_.processUntil([&] { return workers.running() == 0; }, kPatience));
    return out;
  }

  platform::EventLoop loop_;
  Servers servers_;
};

TEST_F(DownloadTest, SuccessGivesTheExactBodyAtPositionZero) {
  struct Case {
    const char* name;
    std::string server;
    std::string host;
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {"http", "http", "127.0.0.1", "/bytes/100000", Pattern(100000)},
      {"https", "https", "127.0.0.1", "/bytes/70000", Pattern(70000)},
      {"https by host name", "https", "localhost", "/bytes/10", Pattern(10)},
      {"empty body: empty stream, not nil", "http", "127.0.0.1", "/empty", ""},
      {"empty body over https", "https", "127.0.0.1", "/empty", ""},
      {"exactly the size cap", "https", "127.0.0.1", "/bytes/262144", Pattern(262144)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = Fetch(servers_.get(c.server).url(c.host, c.path));
    EXPECT_EQ(out.calls, 1);
    EXPECT_TRUE(out.onMainThread);
    ASSERT_TRUE(out.gotStream) << out.error;
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.position, 0);
    // EXPECT_TRUE is used on the comparison so a mismatch prints only the size, not the bytes.
    EXPECT_TRUE(out.body == c.expected) << "got " << out.body.size() << " bytes";
  }
}

TEST_F(DownloadTest, RedirectsAreFollowedOnlyToHttpAndHttps) {
  auto& http = servers_.get("http");
  auto& https = servers_.get("https");
  struct Case {
    const char* name;
    std::string target;
    bool succeeds;
  };
  const Case cases[] = {
      {"to http", http.url("/bytes/321"), true},
      {"to https", https.url("/bytes/321"), true},
      {"to a local file", "file:///etc/hostname", false},
      {"to ftp", "ftp://127.0.0.1:" + std::to_string(http.port()) + "/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The http server's /redirect answers with a redirect to the "to" target, so only targets with
    // http or https schemes may produce a stream.
    const Outcome out = Fetch(http.url("/redirect?to=" + c.target));
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(out.gotStream, c.succeeds);
    if (c.succeeds) {
      EXPECT_TRUE(out.body == Pattern(321));
    }
  }
}

TEST_F(DownloadTest, EveryFailureGivesNilOnceOnTheMainThread) {
  // Nothing in this test listens on this port, so connections to it are refused.
  const int closedPort = test::FreeTcpPort();
  struct Case {
    const char* name;
    std::string url;
  };
  const Case cases[] = {
      {"404", servers_.get("http").url("/status/404")},
      {"500", servers_.get("http").url("/status/500")},
      {"404 over https", servers_.get("https").url("/status/404")},
      {"a final redirect status with no target", servers_.get("http").url("/status/303")},
      {"unreachable port", "http://127.0.0.1:" + std::to_string(closedPort) + "/bytes/1"},
      {"certificate for another host", servers_.get("wrong-host").url("/bytes/1")},
      {"certificate from an untrusted CA", servers_.get("untrusted").url("/bytes/1")},
      {"transfer breaks off", servers_.get("http").url("/broken")},
      {"transfer stalls", servers_.get("http").url("/stall")},
      {"server accepts and never answers", servers_.get("silent-http").url("/bytes/1")},
      {"TLS server accepts and never answers",
       "https://127.0.0.1:" + std::to_string(servers_.get("silent-https").port()) + "/"},
      {"file scheme", "file:///etc/hostname"},
      {"ftp scheme", "ftp://127.0.0.1:" + std::to_string(closedPort) + "/x"},
      {"not a URL", "::not a url::"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = Fetch(c.url);
    EXPECT_EQ(out.calls, 1);
    EXPECT_TRUE(out.onMainThread);
    EXPECT_FALSE(out.gotStream);
    // Every failure still has to come with a non-empty reason.
    EXPECT_NE(out.error, "");  // the user is told why
  }
}

// Plain http beyond the loopback and answers above the cap fail with a reason the user can
// act on; names under .invalid never resolve, so a reason about the scheme shows that the
// address was refused before any look-up or connection.
TEST_F(DownloadTest, RefusedAddressesAndOversizedAnswersSayWhy) {
  auto& http = servers_.get("http");
  auto& https = servers_.get("https");
  const std::string away = "http://example.invalid/profile.ovpn";
  // 280 * 1024 = 286720 bytes, 24 KiB over the 262144-byte cap.
  const std::string tooLarge = std::to_string(280 * 1024);
  struct Case {
    const char* name;
    std::string url;
    std::string reason;
  };
  const Case cases[] = {
      {"http beyond the loopback", away, "the address is not https"},
      {"https redirects to http beyond the loopback", https.url("/redirect?to=" + away),
       "the server redirected to an address that is not https"},
      {"280 KiB with its length", https.url("/bytes/" + tooLarge),
       "the answer is larger than 256 KiB"},
      {"280 KiB without a length", http.url("/unsized/" + tooLarge),
       "the answer is larger than 256 KiB"},
      {"error status", http.url("/status/404"), "the server answered with status 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = Fetch(c.url);
    EXPECT_EQ(out.calls, 1);
    EXPECT_FALSE(out.gotStream);
    EXPECT_EQ(out.error, c.reason);
  }
}

TEST_F(DownloadTest, SendsTheIndyUserAgent) {
  const Outcome out = Fetch(servers_.get("http").url("/headers"));
  ASSERT_TRUE(out.gotStream);
  // The /headers path answers with the request's headers as its body, so the exact User-Agent line
  // can be found in it.
  EXPECT_NE(out.body.find("User-Agent: Mozilla/3.0 (compatible; Indy Library)\n"),
            std::string::npos)
      << out.body;
}

// Descriptors of this process that refer to path.
int OpenDescriptorsOf(const std::string& path) {
  int count = 0;
  // Descriptor links in /proc/self/fd point to resolved paths, so the wanted path is resolved too;
  // it must exist, or canonical throws.
  const auto wanted = std::filesystem::canonical(path);
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    // Links that cannot be read, such as a descriptor closed while the directory is being listed,
    // are skipped.
    if (!ec && target == wanted) ++count;
  }
  return count;
}

TEST_F(DownloadTest, FileModeWritesTheFileAndTheStreamReadsIt) {
  test::TempDir dir;
  const std::string file = dir.file("profile.ovpn");
  // The old content is longer than the download, so a file that was not emptied first would keep
  // trailing 'x' bytes.
  test::WriteFile(file, std::string(500000, 'x'));  // an existing file is emptied first
  const Outcome out = Fetch(servers_.get("http").url("/bytes/4096"), file);
  ASSERT_TRUE(out.gotStream);
  EXPECT_EQ(out.position, 0);
  EXPECT_TRUE(out.body == Pattern(4096));
  EXPECT_TRUE(test::ReadFile(file) == Pattern(4096));
  EXPECT_EQ(OpenDescriptorsOf(file), 0);  // closed once the worker has ended
}

TEST_F(DownloadTest, FileModeFailures) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string url;
    std::string file;
    std::optional<std::string> leftOnDisk;  // nullopt: no file at all
  };
  const Case cases[] = {
      {"file cannot be created", servers_.get("http").url("/bytes/10"), dir.file("no/such/dir/f"),
       std::nullopt},
      {"error status leaves an empty file", servers_.get("http").url("/status/404"),
       dir.file("404"), ""},
      {"broken transfer leaves what had come", servers_.get("http").url("/broken"),
       dir.file("broken"), Pattern(10)},
      {"an answer announced above the cap writes nothing",
       servers_.get("https").url("/bytes/" + std::to_string(280 * 1024)), dir.file("large"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = Fetch(c.url, c.file);
    EXPECT_EQ(out.calls, 1);
    EXPECT_FALSE(out.gotStream);
    // ASSERT stops the case before reading a file that does not exist.
    ASSERT_EQ(std::filesystem::exists(c.file), c.leftOnDisk.has_value());
    if (c.leftOnDisk) {
      EXPECT_TRUE(test::ReadFile(c.file) == *c.leftOnDisk);
      EXPECT_EQ(OpenDescriptorsOf(c.file), 0);
    }
  }
}

// Workers given a session download over the connection an earlier request of that session
// (the account request, in the client) left open to the same host.
TEST_F(DownloadTest, WorkersOfASessionReuseItsConnection) {
  test::TempDir dir;
  test::HttpTestServerOptions options;
  options.cert = Pki("https-server.crt");
  options.key = Pki("https-server.key");
  // Keep-alive lets a second request use the connection the first one opened; the request log
  // records which connection carried each request.
  options.keepAlive = true;
  options.requestLog = dir.file("requests.log");
  HttpTestServer server(options);
  const auto session = std::make_shared<platform::HttpSession>();
  platform::HttpRequest first;
  first.url = server.url("/empty");
  first.caBundle = TrustedCaBundle();
  first.session = session;
  // The sink accepts all data; only the completed transfer matters here, since it leaves the
  // connection open in the session.
  ASSERT_TRUE(platform::HttpGet(first, [](std::string_view) { return true; }).transferred);

  // The workers get the same session as the first request, which is what allows the connection to
  // be reused.
  DownloadWorkers workers(loop_, kShortTimeouts, session);
  std::string body;
  StartDownload(workers, server.url("/bytes/300"), [&](std::iostream* stream, const std::string&) {
    if (stream) body.assign(std::istreambuf_iterator<char>(*stream), {});
  });
  ASSERT_TRUE(loop_.processUntil([&] { return workers.running() == 0; }, kPatience));
  EXPECT_EQ(body, Pattern(300));
  // One connection carried both requests.
  const std::string log = test::ReadFile(options.requestLog);
  std::vector<std::string> connections;
  // Each request in the log carries a connection number; two entries with the same number mean one
  // connection.
  static const std::regex kConnection(R"("connection": (\d+))");
  for (std::sregex_iterator it(log.begin(), log.end(), kConnection), end; it != end; ++it)
    connections.push_back((*it)[1]);
  ASSERT_EQ(connections.size(), 2u) << log;
  EXPECT_EQ(connections[0], connections[1]);
}

TEST_F(DownloadTest, WorkerWithoutCallbackReleasesItsResult) {
  test::TempDir dir;
  const std::string file = dir.file("silent.bin");
  DownloadWorkers workers(loop_, kShortTimeouts);
  // A null callback is allowed: in file mode the file is still written, and the worker still ends.
  StartDownload(workers, servers_.get("http").url("/bytes/2048"), nullptr, file);
  StartDownload(workers, servers_.get("http").url("/bytes/2048"), nullptr);  // memory: ASan checks
  // Both workers are counted as running until the loop has processed their ends.
  EXPECT_EQ(workers.running(), 2u);
  ASSERT_TRUE(loop_.processUntil([&] { return workers.running() == 0; }, kPatience));
  EXPECT_TRUE(test::ReadFile(file) == Pattern(2048));
  EXPECT_EQ(OpenDescriptorsOf(file), 0);
}

TEST_F(DownloadTest, WorkersRunSideBySideEachWithItsOwnResult) {
  DownloadWorkers workers(loop_, kShortTimeouts);
  auto& http = servers_.get("http");
  auto& https = servers_.get("https");
  // A download that gets no answer does not hold up the others.
  bool stalledCalled = false;
  // The silent server never answers, so this download only ends when the short limits run out,
  // while the others finish meanwhile.
  StartDownload(workers, servers_.get("silent-http").url("/x"),
                [&](std::iostream* s, const std::string&) {
                  stalledCalled = true;
                  EXPECT_EQ(s, nullptr);
                });
  std::map<std::size_t, std::string> bodies;
  const std::size_t sizes[] = {1, 1000, 50000, 3, 77777};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    // Odd indexes use https and even ones plain http, so both kinds run at the same time.
    auto& server = i % 2 ? https : http;
    StartDownload(workers, server.url("/bytes/" + std::to_string(sizes[i])),
                  [&bodies, n = sizes[i]](std::iostream* s, const std::string&) {
                    ASSERT_NE(s, nullptr);
                    bodies[n].assign(std::istreambuf_iterator<char>(*s), {});
                  });
  }
  ASSERT_TRUE(loop_.processUntil([&] { return workers.running() == 0; }, kPatience));
  EXPECT_TRUE(stalledCalled);
  ASSERT_EQ(bodies.size(), std::size(sizes));
  for (const auto n : sizes) EXPECT_TRUE(bodies[n] == Pattern(n)) << n;
}

TEST_F(DownloadTest, DestroyingTheOwnerStopsWorkersAndNoCallbackRuns) {
  // Default limits: only the stop request can end this transfer soon.
  auto workers = std::make_unique<DownloadWorkers>(loop_);
  bool called = false;
  // /stall and the silent server keep both transfers open far beyond what the test waits.
  StartDownload(*workers, servers_.get("http").url("/stall"),
                [&](std::iostream*, const std::string&) { called = true; });
  StartDownload(*workers, servers_.get("silent-http").url("/x"),
                [&](std::iostream*, const std::string&) { called = true; });
  workers.reset();  // joins; hangs (and the test times out) if the stop does not work
  // Runs whatever the workers may have queued before they stopped; no callback may be among it.
  loop_.processPending();
  EXPECT_FALSE(called);
}

TEST_F(DownloadTest, LoopClosedBeforeTheCallbackRanEndsTheWorker) {
  auto workers = std::make_unique<DownloadWorkers>(loop_, kShortTimeouts);
  bool called = false;
  StartDownload(*workers, servers_.get("http").url("/bytes/10"),
                [&](std::iostream*, const std::string&) { called = true; });
  // The loop is closed while the worker is still downloading, before its callback could be
  // delivered.
  loop_.close();
  workers.reset();  // the worker's wait ends with the loop: nothing to join for long
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace tarnwick::utils
