#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>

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

}  // namespace
}  // namespace tarnwick::platform
