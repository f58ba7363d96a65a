/*
 * Tests the account client against a scripted local web service. Each test installs a plan of
 * answers per endpoint, calls the client, then checks both the returned text or raised
 * EAccountError and the requests the service recorded. Comparing Requests().size() before and
 * after a call gives the number of attempts the client made. The fixture builds the client on the
 * service's base address with a 10 ms retry pause so retry cases stay fast. Tests that need
 * another address, TLS or a stop token build their own service and client.
 */
#include "client/app/account_api.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "tests/integration/ui/account_service.h"

namespace tarnwick::test {
namespace {

using app::AccountApi;
using app::EAccountError;
using app::IsAcceptedResponse;
using nlohmann::json;

class AccountApiTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so service is already running when api reads its base
  // address.
  AccountApiTest() : api(service.BaseUrl()) { api.SetRetryPause(std::chrono::milliseconds(10)); }

  AccountService service;
  AccountApi api;
};

TEST_F(AccountApiTest, AnswerIsReturnedUnchangedAndJudged) {
  struct Case {
    int status;
    std::string body;
    bool accepted;
  };
  // Only the exact body -1, with or without surrounding spaces, tabs, CR or LF, is judged not
  // accepted; -10, "- 1" and an empty body pass. A 404 is returned unchanged like a 200, and its
  // "-1" is still refused while "not found" is accepted.
  const Case cases[] = {
      {200, "https://vpn.example/profiles/us.ovpn", true},
      {200, "-1", false},
      {200, "-1\r\n", false},
      {200, " -1 ", false},
      {200, "\t-1\n\n", false},
      {200, "-10", true},
      {200, "", true},
      {200, "- 1", true},
      {404, "-1", false},
      {404, "not found", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // SetPlan replaces the plan and restarts the answer counters, so every case's call gets its
    // own first answer.
    service.SetPlan({{"GetOVPN", {Answer(c.status, c.body)}}});
    const std::string text = api.RequestProfileUrl("anna", "secret", "US");
    EXPECT_EQ(text, c.body);
    EXPECT_EQ(IsAcceptedResponse(text), c.accepted);
  }
}

TEST_F(AccountApiTest, QueryCarriesEncodedParametersAndHeaders) {
  service.SetPlan({{"GetOVPN", {Answer(200, "ok")}}});
  const std::string user = "anna smith&co=1";
  // Spaces, URL-reserved characters and non-ASCII UTF-8 bytes must come back unchanged in the
  // recorded query, so the client has to encode each parameter in a way that decodes exactly.
  const std::string password = "p@ss w+rd/%?#\xC3\xBC";
  api.RequestProfileUrl(user, password, "DE");

  const auto requests = service.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r["path"], "/api/GetOVPN");
  EXPECT_EQ(r["query"],
            json({{"userName", user}, {"userPassword", password}, {"countryCode", "DE"}}));
  // Compared verbatim, trailing comma included.
  EXPECT_EQ(r["headers"]["Accept"], "application/json, text/plain; q=0.9, text/html;q=0.8,");
  EXPECT_EQ(r["headers"]["Accept-Charset"], "UTF-8, *;q=0.8");
}

// Requests in order: 0 server list with empty parameters, 1 and 2 profile requests, 3 server list
// with bob's parameters; a profile answer of -1 still updates what the list repeats.
TEST_F(AccountApiTest, ServerListRepeatsTheLastProfileRequestParameters) {
  service.SetPlan({{"GetOVPN", {Answer(200, "-1")}}, {"GetVPNServers", {Answer(200, "[]")}}});
  EXPECT_EQ(api.RequestServerList(), "[]");
  api.RequestProfileUrl("first", "one", "US");
  api.RequestProfileUrl("bob", "two words", "FR");
  EXPECT_EQ(api.RequestServerList(), "[]");

  const auto requests = service.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0]["path"], "/api/GetVPNServers");
  EXPECT_EQ(requests[0]["query"],
            json({{"userName", ""}, {"userPassword", ""}, {"countryCode", ""}}));
  EXPECT_EQ(requests[3]["path"], "/api/GetVPNServers");
  EXPECT_EQ(requests[3]["query"],
            json({{"userName", "bob"}, {"userPassword", "two words"}, {"countryCode", "FR"}}));
}

// Statuses 500 to 599 and dropped connections count as server errors and are retried. Three such
// answers end in an error naming the last status, 503. A 404 stops the retries after two requests,
// and its body is returned.
TEST_F(AccountApiTest, ServerErrorsAreRetriedThreeTimes) {
  struct Case {
    std::vector<json> answers;
    bool succeeds;
    std::string result;  // body, or a piece of the error text
  };
  const Case cases[] = {
      {{Answer(500, "a"), Answer(502, "b"), Answer(503, "c")}, false, "503"},
      {{Answer(503, "a"), Answer(599, "b"), Answer(200, "https://p")}, true, "https://p"},
      {{Answer(503, "a"), Answer(404, "gone")}, true, "gone"},
      {{json{{"drop", true}}, json{{"drop", true}}, Answer(200, "late")}, true, "late"},
  };
  for (const auto& c : cases) {
    service.SetPlan({{"GetOVPN", c.answers}});
    const auto before = service.Requests().size();
    if (c.succeeds) {
      EXPECT_EQ(api.RequestProfileUrl("anna", "secret", "US"), c.result);
      // Each plan ends on the answer that stops retrying, so the expected count is its length
      // capped at 3: case three makes 2 requests, the others 3.
      EXPECT_EQ(service.Requests().size() - before, std::min<std::size_t>(3, c.answers.size()));
    } else {
      try {
        api.RequestProfileUrl("anna", "secret", "US");
        ADD_FAILURE() << "no error raised";
      } catch (const EAccountError& e) {
        EXPECT_NE(std::string(e.what()).find(c.result), std::string::npos) << e.what();
      }
      EXPECT_EQ(service.Requests().size() - before, 3u);
    }
  }
}

// The server list gets no retries: the queued 200 is never asked for.
TEST_F(AccountApiTest, ServerListIsAskedOnceAndFailsOnServerError) {
  service.SetPlan({{"GetVPNServers", {Answer(503, "busy"), Answer(200, "[]")}}});
  EXPECT_THROW(api.RequestServerList(), EAccountError);
  EXPECT_EQ(service.Requests().size(), 1u);
}

// Covers both a connection the service drops and a port from FreeTcpPort with no listener; neither
// error text may carry any part of the password.
TEST_F(AccountApiTest, TransportErrorsNeverShowThePassword) {
  const std::string password = "Pa55-w0rd xyz";
  service.SetPlan({{"GetOVPN", {json{{"drop", true}}}}});
  for (const std::string& base :
       {service.BaseUrl(), "http://127.0.0.1:" + std::to_string(FreeTcpPort()) + "/api"}) {
    AccountApi other(base);
    other.SetRetryPause(std::chrono::milliseconds(10));
    try {
      other.RequestProfileUrl("anna", password, "US");
      ADD_FAILURE() << "no error raised";
    } catch (const EAccountError& e) {
      const std::string text = e.what();
      EXPECT_FALSE(text.empty());
      EXPECT_EQ(text.find("Pa55"), std::string::npos) << text;
    }
  }
}

// A redirect to the service's own files path is followed to its body, while a redirect to a file:
// address ends in an error.
TEST_F(AccountApiTest, RedirectsAreFollowedOverHttpOnly) {
  service.SetPlan({{"GetOVPN", {json{{"redirect", service.FileUrl("answer")}}}},
                   {"files", {{"answer", "https://p/1.ovpn"}}}});
  EXPECT_EQ(api.RequestProfileUrl("anna", "secret", "US"), "https://p/1.ovpn");

  service.SetPlan({{"GetOVPN", {json{{"redirect", "file:///etc/passwd"}}}}});
  EXPECT_THROW(api.RequestProfileUrl("anna", "secret", "US"), EAccountError);
}

TEST(AccountApiUnreachable, ThreeAttemptsThenTheTransportError) {
  const std::string base = "http://127.0.0.1:" + std::to_string(FreeTcpPort()) + "/api";
  AccountApi api(base);  // the real one-second pauses
  try {
    api.RequestProfileUrl("anna", "secret", "US");
    FAIL() << "no error raised";
  } catch (const EAccountError& e) {
    // The substring matches both "Connect" and "connect".
    EXPECT_NE(std::string(e.what()).find("onnect"), std::string::npos) << e.what();
  }
}

// The client's worker asks its request to stop when its owner goes: the call ends at once,
// without the answer it was waiting for and without further attempts.
TEST(AccountApiStop, AStopRequestEndsTheCallWithoutMoreAttempts) {
  AccountService service;
  json slow = Answer(503, "down");
  // The answer is held back so the call is still waiting when the stop arrives.
  slow["delay"] = 30;
  service.SetPlan({{"GetOVPN", {slow}}});
  AccountApi api(service.BaseUrl());
  std::stop_source stop;
  // Waits until the service has logged the first request before stopping; the jthread is joined
  // when the test body ends.
  std::jthread stopper([&] {
    WaitFor([&] { return service.Requests().size() == 1; }, std::chrono::seconds(30));
    stop.request_stop();
  });
  try {
    api.RequestProfileUrl("anna", "secret", "US", stop.get_token());
    FAIL() << "no error raised";
  } catch (const EAccountError&) {
  }
  EXPECT_TRUE(stop.stop_requested());
  // A 503 would normally be retried, so a single request shows the stop also cancelled the
  // remaining attempts.
  EXPECT_EQ(service.Requests().size(), 1u);
}

TEST(AccountApiHttps, AnswersOverVerifiedTls) {
  AccountService service(TEST_PKI_DIR "/https-server.crt", TEST_PKI_DIR "/https-server.key");
  service.SetPlan({{"GetOVPN", {Answer(200, "https://p/2.ovpn")}}});
  AccountApi api(service.BaseUrl());
  EXPECT_EQ(api.RequestProfileUrl("anna", "secret", "US"), "https://p/2.ovpn");
}

// The password travels in the query: plain http beyond the loopback is refused before any
// look-up or connection (a .invalid name never resolves, so the text speaks of the scheme, not
// of an unknown host), and is not tried again.
TEST(AccountApiHttps, PlainHttpBeyondTheLoopbackIsRefusedWithoutRetries) {
  // Expected requests: 0 for the plain-http base, 1 for the redirect, and 1 for the 4194305-byte
  // body. The redirect and the oversized body reach the service only once, so neither counts as
  // retriable, and the error texts are matched exactly.
  AccountService service(TEST_PKI_DIR "/https-server.crt", TEST_PKI_DIR "/https-server.key");
  const std::string away = "http://example.invalid/api/GetOVPN?userName=anna";
  struct Case {
    const char* name;
    std::string base;
    json answer;
    std::string error;
    std::size_t requests;  // reaching the loopback service
  };
  const Case cases[] = {
      {"account address", "http://example.invalid/api", Answer(200, "x"),
       "the account server address is not https", 0},
      {"redirect from https", service.BaseUrl(), json{{"redirect", away}},
       "the account server redirected to an address that is not https", 1},
      {"answer above 4 MiB", service.BaseUrl(), Answer(200, std::string(4 * 1024 * 1024 + 1, 'x')),
       "the account server's answer is too large", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.SetPlan({{"GetOVPN", {c.answer}}});
    const auto before = service.Requests().size();
    AccountApi api(c.base);
    api.SetRetryPause(std::chrono::milliseconds(10));
    try {
      api.RequestProfileUrl("anna", "secret", "US");
      ADD_FAILURE() << "no error raised";
    } catch (const EAccountError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    EXPECT_EQ(service.Requests().size() - before, c.requests);
  }
}

// A trailing slash is stripped from the account address, and an unset or empty variable gives the
// built-in default. The free function and a default-built client must agree. The registration
// address is returned as given, trailing slash kept.
TEST(AccountSettings, AddressesComeFromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    std::string account;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/api/", "http://127.0.0.1:8080/api"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {nullptr, "https://account.tarnwick.net/api"},
      {"", "https://account.tarnwick.net/api"},
  };
  for (const auto& c : cases) {
    if (c.value) {
      setenv("TARNWICK_ACCOUNT_URL", c.value, 1);
    } else {
      unsetenv("TARNWICK_ACCOUNT_URL");
    }
    EXPECT_EQ(app::AccountBaseUrl(), c.account);
    EXPECT_EQ(AccountApi().BaseUrl(), c.account);
  }
  // Cleared first so the account variable does not leak into later tests.
  unsetenv("TARNWICK_ACCOUNT_URL");
  setenv("TARNWICK_REGISTRATION_URL", "http://127.0.0.1:1/pro/", 1);
  EXPECT_EQ(app::RegistrationPageUrl(), "http://127.0.0.1:1/pro/");
  unsetenv("TARNWICK_REGISTRATION_URL");
  EXPECT_EQ(app::RegistrationPageUrl(), "https://www.tarnwick.net/pro/");
}

}  // namespace
}  // namespace tarnwick::test
