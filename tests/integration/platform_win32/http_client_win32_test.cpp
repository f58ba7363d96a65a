// The WinHTTP form of HttpGet against real servers on 127.0.0.1 (see with_http_servers.sh).

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>

#include "platform/http_client.h"

namespace tarnwick::platform {
namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) throw std::runtime_error(std::string("not set: ") + name);
  return value;
}

// The address of path on the server NAME (HTTP, HTTPS, UNTRUSTED, WRONG_HOST). The https ones
// are reached by the name localhost: Wine's certificate name check knows no IP address names
// (a real Windows matches "IP:127.0.0.1" too).
std::string Url(const std::string& server, const std::string& path, std::string host = "") {
  const bool plain = server == "HTTP";
  if (host.empty()) host = plain ? "127.0.0.1" : "localhost";
  return std::string(plain ? "http" : "https") + "://" + host + ":" +
         Env(("TARNWICK_TEST_PORT_" + server).c_str()) + path;
}

std::string RequestLog(const std::string& server) {
  std::ifstream file(Env("TARNWICK_TEST_LOG_DIR") + "\\" + server + ".log");
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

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

HttpRequest Trusting(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  request.caBundle = Env("TARNWICK_TEST_CA_BUNDLE");
  return request;
}

TEST(HttpClientWin32Test, HttpsAnswerWithHeadersAndUserAgent) {
  HttpRequest request = Trusting(Url("HTTPS", "/headers"));
  request.headers = {"Accept: application/json", "Accept-Charset: utf-8"};
  request.userAgent = "Tester/2.0";
  const Fetched headers = Get(request);
  ASSERT_TRUE(headers.response.transferred) << headers.response.error;
  EXPECT_EQ(headers.response.status, 200);
  for (const char* line :
       {"Accept: application/json\n", "Accept-Charset: utf-8\n", "User-Agent: Tester/2.0\n"})
    EXPECT_NE(headers.body.find(line), std::string::npos) << line << " in:\n" << headers.body;

  const Fetched bytes = Get(Trusting(Url("HTTPS", "/bytes/3")));
  EXPECT_TRUE(bytes.response.transferred) << bytes.response.error;
  EXPECT_EQ(bytes.body, std::string("\x03\x0a\x11"));

  const Fetched error = Get(Trusting(Url("HTTPS", "/status/404")));
  EXPECT_TRUE(error.response.transferred);
  EXPECT_EQ(error.response.status, 404);
  EXPECT_EQ(error.body, "status 404\n");

  HttpRequest skipping = Trusting(Url("HTTPS", "/status/503"));
  skipping.skipErrorBody = true;
  const Fetched skipped = Get(skipping);
  EXPECT_TRUE(skipped.response.transferred);
  EXPECT_EQ(skipped.response.status, 503);
  EXPECT_EQ(skipped.chunks, 0);
}

// Every refusal comes before any body, and a server that fails the check should never see the
// request (which may carry the user's password in its query).
TEST(HttpClientWin32Test, CertificateChainAndHostAreVerified) {
  struct Case {
    const char* name;
    std::string url;
    bool withBundle;
    bool transferred;
  };
  const Case cases[] = {
      {"test CA trusted through the bundle", Url("HTTPS", "/empty"), true, true},
      {"test CA unknown to the system store", Url("HTTPS", "/empty"), false, false},
      {"untrusted CA, bundle given", Url("UNTRUSTED", "/empty?secret=1"), true, false},
      {"untrusted CA, system store", Url("UNTRUSTED", "/empty?secret=2"), false, false},
      {"certificate for another host", Url("WRONG_HOST", "/empty?secret=3"), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    request.url = c.url;
    if (c.withBundle) request.caBundle = Env("TARNWICK_TEST_CA_BUNDLE");
    const Fetched got = Get(request);
    EXPECT_EQ(got.response.transferred, c.transferred) << got.response.error;
    EXPECT_EQ(got.response.error.empty(), c.transferred) << got.response.error;
    if (!c.transferred) {
      EXPECT_EQ(got.response.status, 0);
      EXPECT_EQ(got.chunks, 0);
    }
  }
  // WinHTTP's own checks refuse before the request is written. The bundle's check closes the
  // request in WinHTTP's last callback before the request is written; Wine's WinHTTP writes it
  // all the same (secret=1 reaches the server there), so only a real Windows can show that it
  // is held back.
  EXPECT_EQ(RequestLog("UNTRUSTED").find("secret=2"), std::string::npos) << RequestLog("UNTRUSTED");
  EXPECT_EQ(RequestLog("WRONG_HOST").find("secret"), std::string::npos) << RequestLog("WRONG_HOST");
}

TEST(HttpClientWin32Test, PlainHttpOnlyOnTheLoopback) {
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
      {"https redirects to http", Url("HTTPS", "/redirect?to=" + away),
       HttpRefusal::redirectNotHttps, 0},
      {"http loopback redirects away", Url("HTTP", "/redirect?to=" + away),
       HttpRefusal::redirectNotHttps, 0},
      {"https loopback redirects to http loopback",
       Url("HTTPS", "/redirect?to=" + Url("HTTP", "/empty")), HttpRefusal::none, 200},
      {"http by the name localhost", Url("HTTP", "/empty", "localhost"), HttpRefusal::none, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Fetched got = Get(Trusting(c.url));
    EXPECT_EQ(got.response.refusal, c.refusal) << got.response.error;
    EXPECT_EQ(got.response.transferred, c.refusal == HttpRefusal::none) << got.response.error;
    EXPECT_EQ(got.response.status, c.status);
    if (c.refusal != HttpRefusal::none) {
      EXPECT_NE(got.response.error.find("not https"), std::string::npos) << got.response.error;
      EXPECT_EQ(got.chunks, 0);
    }
  }
}

TEST(HttpClientWin32Test, RedirectsAreFollowedOnlyWhenAsked) {
  HttpRequest request = Trusting(Url("HTTPS", "/redirect?to=/redirect%3Fto%3D/bytes/5"));
  const Fetched twice = Get(request);
  EXPECT_TRUE(twice.response.transferred) << twice.response.error;
  EXPECT_EQ(twice.response.status, 200);
  EXPECT_EQ(twice.body, std::string("\x03\x0a\x11\x18\x1f"));  // no redirect's body in it

  request.followRedirects = false;
  const Fetched once = Get(request);
  EXPECT_TRUE(once.response.transferred);
  EXPECT_EQ(once.response.status, 302);

  // Eleven in a row: one more than is followed.
  std::string chain = "/empty";
  for (int i = 0; i < 11; ++i) chain = "/redirect?to=" + UrlEncode(chain);
  const Fetched tooMany = Get(Trusting(Url("HTTP", chain)));
  EXPECT_FALSE(tooMany.response.transferred);
  EXPECT_NE(tooMany.response.error.find("redirects"), std::string::npos) << tooMany.response.error;
}

TEST(HttpClientWin32Test, AnswerLargerThanTheCapFails) {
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
    HttpRequest request = Trusting(Url("HTTPS", c.path));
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

TEST(HttpClientWin32Test, BrokenAnswersAndTheSinkEndTheTransfer) {
  const Fetched broken = Get(Trusting(Url("HTTP", "/broken")));
  EXPECT_FALSE(broken.response.transferred);
  EXPECT_FALSE(broken.response.error.empty());

  const Fetched otherScheme = Get(Trusting("file:///C:/windows/win.ini"));
  EXPECT_FALSE(otherScheme.response.transferred);
  EXPECT_FALSE(otherScheme.response.error.empty());

  HttpRequest noBundle = Trusting(Url("HTTPS", "/empty"));
  noBundle.caBundle += ".missing";
  const Fetched unreadable = Get(noBundle);
  EXPECT_FALSE(unreadable.response.transferred);
  EXPECT_NE(unreadable.response.error.find("CA bundle"), std::string::npos)
      << unreadable.response.error;

  HttpRequest request = Trusting(Url("HTTPS", "/bytes/200000"));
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

TEST(HttpClientWin32Test, StallAndStopEndTheTransfer) {
  struct Case {
    const char* name;
    std::chrono::milliseconds stall;
    std::chrono::milliseconds total;
  };
  const Case cases[] = {
      {"stall limit", std::chrono::seconds(1), std::chrono::milliseconds(0)},
      {"total limit", std::chrono::seconds(60), std::chrono::seconds(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest stalled = Trusting(Url("HTTPS", "/stall"));
    stalled.stallTimeout = c.stall;
    stalled.totalTimeout = c.total;
    const Fetched timedOut = Get(stalled);  // the test times out if a limit is not kept
    EXPECT_FALSE(timedOut.response.transferred);
    EXPECT_FALSE(timedOut.response.error.empty());
    EXPECT_LE(timedOut.body.size(), 1u);
  }

  std::stop_source stop;
  HttpRequest request = Trusting(Url("HTTPS", "/stall"));  // only the stop request ends it soon
  request.cancel = stop.get_token();
  HttpResponse response;
  std::jthread transfer(
      [&] { response = HttpGet(request, [](std::string_view) { return true; }); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop.request_stop();
  // Wine's WinHTTP does not end a blocked read when another thread closes the request, so
  // there the stall limit (15 s) ends it; the answer still says why.
  transfer.join();
  EXPECT_FALSE(response.transferred);
  EXPECT_EQ(response.error, "the transfer was cancelled");
}

}  // namespace
}  // namespace tarnwick::platform
