#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_server.h"
#include "tests/support/test_support.h"

namespace tarnwick::platform {
namespace {

using namespace std::chrono_literals;

struct Fetched {
  HttpResponse response;
  std::string body;
  int chunks = 0;
};

Fetched Get(HttpRequest request) {
  Fetched out;
  out.response = HttpGet(request, [&](std::string_view chunk) {
    ++out.chunks;
    out.body.append(chunk);
    return true;
  });
  return out;
}

TEST(HttpClientTest, AnswersWithStatusBodyAndErrors) {
  test::HttpTestServer server;
  const std::string closed = "http://127.0.0.1:" + std::to_string(test::FreeTcpPort()) + "/";
  struct Case {
    const char* name;
    std::string url;
    bool skipErrorBody;
    bool followRedirects;
    bool transferred;
    long status;
    std::string body;
  };
  const Case cases[] = {
      {"ok", server.url("/bytes/3"), false, true, true, 200, std::string("\x03\x0a\x11")},
      {"error status with its body", server.url("/status/404"), false, true, true, 404,
       "status 404\n"},
      {"error status, body skipped", server.url("/status/503"), true, true, true, 503, ""},
      {"redirect followed", server.url("/redirect?to=/empty"), false, true, true, 200, ""},
      {"redirect not followed", server.url("/redirect?to=/empty"), false, false, true, 302, ""},
      {"unreachable", closed, false, true, false, 0, ""},
      {"other scheme", "file:///etc/hostname", false, true, false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    request.url = c.url;
    request.skipErrorBody = c.skipErrorBody;
    request.followRedirects = c.followRedirects;
    const Fetched got = Get(request);
    EXPECT_EQ(got.response.transferred, c.transferred);
    EXPECT_EQ(got.response.status, c.status);
    EXPECT_EQ(got.body, c.body);
    // A transport failure always says what went wrong.
    EXPECT_EQ(got.response.error.empty(), c.transferred) << got.response.error;
  }
}

std::string Pki(const std::string& name) {
  return std::string(TARNWICK_TEST_PKI_DIR) + "/" + name;
}

test::HttpTestServerOptions HttpsOptions() {
  test::HttpTestServerOptions options;
  options.cert = Pki("https-server.crt");
  options.key = Pki("https-server.key");
  return options;
}

TEST(HttpClientTest, LoopbackHostsAreTheOnlyOnesForPlainHttp) {
  for (const char* host :
       {"localhost", "LocalHost", "127.0.0.1", "127.255.255.254", "[::1]", "::1"})
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  for (const char* host :
       {"", "localhost.", "localhost.localdomain", "example.invalid", "128.0.0.1",
        "126.255.255.255", "127.0.0.1.example.invalid", "0.0.0.0", "::ffff:127.0.0.1", "[::2]"})
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
}

// Plain http beyond the loopback is refused before any connection: the names under .invalid
// never resolve, so an answer that speaks of the scheme (not of an unknown host) shows that
// nothing was looked up or connected to.
TEST(HttpClientTest, PlainHttpBeyondTheLoopbackIsRefused) {
  test::HttpTestServer http;
  test::HttpTestServer https(HttpsOptions());
  const std::string away = "http://example.invalid/profile.ovpn";
  struct Case {
    const char* name;
    std::string url;
    HttpRefusal refusal;
    long status;
  };
  const Case cases[] = {
      {"http address", away, HttpRefusal::notHttps, 0},
      {"scheme in capitals", "HTTP://EXAMPLE.INVALID/x", HttpRefusal::notHttps, 0},
      {"no scheme is http", "example.invalid/x", HttpRefusal::notHttps, 0},
      {"https redirects to http", https.url("/redirect?to=" + away), HttpRefusal::redirectNotHttps,
       0},
      {"http loopback redirects away", http.url("/redirect?to=" + away),
       HttpRefusal::redirectNotHttps, 0},
      {"https loopback redirects to http loopback", https.url("/redirect?to=" + http.url("/empty")),
       HttpRefusal::none, 200},
      {"http by the name localhost", http.url("localhost", "/empty"), HttpRefusal::none, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    request.url = c.url;
    request.caBundle = Pki("ca.crt");
    const Fetched got = Get(request);
    EXPECT_EQ(got.response.refusal, c.refusal) << got.response.error;
    EXPECT_EQ(got.response.transferred, c.refusal == HttpRefusal::none) << got.response.error;
    EXPECT_EQ(got.response.status, c.status);
    if (c.refusal != HttpRefusal::none) {
      EXPECT_NE(got.response.error.find("not https"), std::string::npos) << got.response.error;
      EXPECT_EQ(got.chunks, 0);
    }
  }
}

TEST(HttpClientTest, RedirectsAreFollowedAtMostTenTimes) {
  test::TempDir dir;
  const std::string routes = dir.path() + "/routes.json";
  test::WriteFile(routes,
                  R"({"/loop": {"status": 302, "headers": {"Location": "/loop"}, "body": "x"}})");
  test::HttpTestServerOptions options;
  options.routes = routes;
  test::HttpTestServer server(options);
  HttpRequest request;
  request.url = server.url("/redirect?to=/redirect%3Fto%3D/bytes/5");
  const Fetched twice = Get(request);
  EXPECT_TRUE(twice.response.transferred);
  EXPECT_EQ(twice.body, std::string("\x03\x0a\x11\x18\x1f"));  // no redirect's body in it

  request.url = server.url("/loop");
  const Fetched loop = Get(request);
  EXPECT_FALSE(loop.response.transferred);
  EXPECT_NE(loop.response.error.find("redirects"), std::string::npos) << loop.response.error;
  EXPECT_EQ(loop.chunks, 0);
}

TEST(HttpClientTest, AnswerLargerThanTheCapFails) {
  test::HttpTestServer server;
  constexpr std::size_t kCap = 256 * 1024;
  struct Case {
    const char* name;
    std::string path;
    bool transferred;
    std::size_t maxDelivered;  // bytes the sink may have seen
  };
  const Case cases[] = {
      {"exactly the cap", "/bytes/" + std::to_string(kCap), true, kCap},
      {"one byte more, length announced", "/bytes/" + std::to_string(kCap + 1), false, 0},
      {"280 KiB, no length announced", "/unsized/" + std::to_string(280 * 1024), false, kCap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    request.url = server.url(c.path);
    request.maxBodyBytes = kCap;
    const Fetched got = Get(request);
    EXPECT_EQ(got.response.transferred, c.transferred) << got.response.error;
    EXPECT_EQ(got.response.refusal, c.transferred ? HttpRefusal::none : HttpRefusal::tooLarge);
    EXPECT_LE(got.body.size(), c.maxDelivered);
    if (c.transferred) {
      EXPECT_EQ(got.body.size(), kCap);
    }
  }
}

TEST(HttpClientTest, SendsTheGivenHeadersAndUserAgent) {
  test::HttpTestServer server;
  HttpRequest request;
  request.url = server.url("/headers");
  request.headers = {"Accept: application/json", "Accept-Charset: utf-8"};
  request.userAgent = "Tester/2.0";
  const Fetched got = Get(request);
  ASSERT_TRUE(got.response.transferred);
  for (const char* line :
       {"Accept: application/json\n", "Accept-Charset: utf-8\n", "User-Agent: Tester/2.0\n"}) {
    EXPECT_NE(got.body.find(line), std::string::npos) << line << " in:\n" << got.body;
  }
}

TEST(HttpClientTest, SinkEndsTheTransfer) {
  test::HttpTestServer server;
  HttpRequest request;
  request.url = server.url("/bytes/200000");

  int calls = 0;
  const auto refused = HttpGet(request, [&](std::string_view) {
    ++calls;
    return false;
  });
  EXPECT_FALSE(refused.transferred);
  EXPECT_EQ(refused.error, "the received data could not be stored");
  EXPECT_EQ(calls, 1);

  EXPECT_THROW(HttpGet(request, [](std::string_view) -> bool { throw std::logic_error("sink"); }),
               std::logic_error);
}

TEST(HttpClientTest, StopRequestCancelsAStalledTransfer) {
  test::HttpTestServer server;
  std::stop_source stop;
  HttpRequest request;
  request.url = server.url("/stall");  // default limits: only the stop request ends it soon
  request.cancel = stop.get_token();
  HttpResponse response;
  std::jthread transfer(
      [&] { response = HttpGet(request, [](std::string_view) { return true; }); });
  stop.request_stop();
  transfer.join();  // hangs (and the test times out) if the stop is not heard
  EXPECT_FALSE(response.transferred);
  EXPECT_EQ(response.error, "the transfer was cancelled");
}

// One line of the test server's request log: which TCP connection carried the request and
// whether its TLS handshake resumed an earlier session.
struct Handshake {
  long connection = 0;
  bool resumed = false;
};

std::vector<Handshake> Handshakes(const std::string& log) {
  static const std::regex kConnection(R"("connection": (\d+))");
  std::vector<Handshake> out;
  std::istringstream lines(test::ReadFile(log));
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (!std::regex_search(line, match, kConnection)) continue;
    out.push_back({std::stol(match[1]), line.find(R"("resumed": true)") != std::string::npos});
  }
  return out;
}

// An HTTPS server that keeps connections open and logs each request's connection to
// dir/requests.log; empty dir: no log.
test::HttpTestServerOptions KeptAliveOptions(const test::TempDir* dir = nullptr) {
  auto options = HttpsOptions();
  options.keepAlive = true;
  if (dir) options.requestLog = dir->file("requests.log");
  return options;
}

// A request of a session, trusting the test CA unless told otherwise.
HttpRequest SessionRequest(const std::string& url, std::shared_ptr<HttpSession> session,
                           const std::string& caBundle = Pki("ca.crt")) {
  HttpRequest request;
  request.url = url;
  request.caBundle = caBundle;
  request.session = std::move(session);
  return request;
}

// The second request of a session neither connects nor shakes hands in full again: it takes
// the open connection when the server keeps it, else it resumes the TLS session. Without a
// session it does both again.
TEST(HttpSessionTest, SecondRequestSkipsTheFullHandshake) {
  struct Case {
    const char* name;
    bool keepAlive;
    bool shared;
    bool sameConnection;
    bool resumed;
  };
  const Case cases[] = {
      {"kept-alive connection, shared", true, true, true, false},
      {"closed connection, shared", false, true, false, true},
      {"kept-alive connection, not shared", true, false, false, false},
      {"closed connection, not shared", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto options = HttpsOptions();
    options.keepAlive = c.keepAlive;
    options.requestLog = dir.file("requests.log");
    test::HttpTestServer server(options);
    const auto session = c.shared ? std::make_shared<HttpSession>() : nullptr;
    for (const char* path : {"/bytes/100", "/bytes/5000"}) {
      const Fetched got = Get(SessionRequest(server.url(path), session));
      ASSERT_TRUE(got.response.transferred) << got.response.error;
      EXPECT_EQ(got.response.status, 200);
    }
    const auto seen = Handshakes(options.requestLog);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_FALSE(seen[0].resumed);
    EXPECT_EQ(seen[1].connection == seen[0].connection, c.sameConnection);
    EXPECT_EQ(seen[1].resumed, c.resumed);
  }
}

// A transfer that starts while another of its session holds the open connection makes its
// own, but resumes the TLS session the other one got.
TEST(HttpSessionTest, TransferBesideABusyOneResumesItsTlsSession) {
  test::TempDir dir;
  const auto options = KeptAliveOptions(&dir);
  test::HttpTestServer server(options);
  const auto session = std::make_shared<HttpSession>();
  std::atomic<bool> busy = false;
  std::stop_source stop;
  std::jthread stalled([&] {
    auto r = SessionRequest(server.url("/stall"), session);  // one byte, then holds on
    r.cancel = stop.get_token();
    HttpGet(r, [&](std::string_view) { return busy = true; });
  });
  ASSERT_TRUE(test::WaitFor([&] { return busy.load(); }, 10s));
  const Fetched got = Get(SessionRequest(server.url("/bytes/10"), session));
  stop.request_stop();
  ASSERT_TRUE(got.response.transferred) << got.response.error;
  const auto seen = Handshakes(options.requestLog);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[1].connection, seen[0].connection);
  EXPECT_TRUE(seen[1].resumed);
}

// What was verified against one CA is never used by a transfer that trusts another: a CA that
// does not sign the server's certificate fails even right after a verified transfer, and
// another file with the same CA gets a connection and a handshake of its own.
TEST(HttpSessionTest, NothingIsSharedAcrossCaSettings) {
  test::TempDir dir;
  const auto options = KeptAliveOptions(&dir);
  test::HttpTestServer server(options);
  const std::string sameCa = dir.file("same-ca.crt");
  std::filesystem::copy_file(Pki("ca.crt"), sameCa);
  const auto session = std::make_shared<HttpSession>();
  struct Step {
    const char* name;
    std::string caBundle;
    bool transferred;
  };
  const Step steps[] = {
      {"trusted CA", Pki("ca.crt"), true},
      {"a CA that did not sign the server", Pki("untrusted-ca.crt"), false},
      {"the same CA from another file", sameCa, true},
      {"the trusted CA again", Pki("ca.crt"), true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const Fetched got = Get(SessionRequest(server.url("/bytes/10"), session, step.caBundle));
    EXPECT_EQ(got.response.transferred, step.transferred) << got.response.error;
    EXPECT_EQ(got.body.size(), step.transferred ? 10u : 0u);
  }
  // Logged: the three answered requests; the refused handshake never got to one.
  const auto seen = Handshakes(options.requestLog);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_NE(seen[1].connection, seen[0].connection);
  EXPECT_FALSE(seen[1].resumed);
  EXPECT_EQ(seen[2].connection, seen[0].connection);
}

// Transfers of one session on several threads at once (the account request beside a
// download) each get their own whole answer; ThreadSanitizer watches the sharing.
TEST(HttpSessionTest, ConcurrentTransfersShareSafely) {
  test::HttpTestServer server(KeptAliveOptions());
  const auto session = std::make_shared<HttpSession>();
  constexpr int kThreads = 4;
  constexpr int kRequests = 5;
  std::vector<int> answered(kThreads, 0);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRequests; ++i) {
          const std::size_t size = 1000 * (t + 1) + i;
          const Fetched got =
              Get(SessionRequest(server.url("/bytes/" + std::to_string(size)), session));
          if (got.response.transferred && got.body.size() == size) ++answered[t];
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(answered[t], kRequests) << "thread " << t;
}

}  // namespace
}  // namespace tarnwick::platform
