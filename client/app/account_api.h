#pragma once

// Requests to the account web service: "GetOVPN" (check a login, get a profile address for a
// country) and "GetVPNServers" (the country list). Blocking: the client runs them on its
// background worker, never on the main thread.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>

namespace tarnwick::platform {
class HttpSession;
}

namespace tarnwick::app {

// A request that failed: no answer after all attempts, or an answer with status 500 to 599.
// what() is the text shown after "error "; it never contains the password.
class EAccountError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Base address of the account web service: TARNWICK_ACCOUNT_URL when set, else the built-in
// default. No final '/'.
std::string AccountBaseUrl();
// Address of the registration page: TARNWICK_REGISTRATION_URL when set, else the built-in one.
std::string RegistrationPageUrl();

// False only for an answer that is "-1" once leading and trailing characters with codes up to
// 32 are removed; every other text, the empty one included, is accepted.
bool IsAcceptedResponse(const std::string& text);

// The client's one request object for the account web service (RESTClient1 with
// TarnwickRequest). The requests carry the password in the query, so the service is asked over
// https only (plain http only on the loopback, see platform/http_client.h); a refused address
// or an answer above 4 MiB fails at once, without further attempts. It keeps the parameters of the
// last "GetOVPN" request and sends them again with "GetVPNServers" (empty before the first
// "GetOVPN"). Each attempt has finite connect and stall time-outs, so no call blocks forever; a
// stop request ends a call within about a second. Use it from one thread at a time.
class AccountApi {
 public:
  // http: shared with the profile download, so that both reuse one connection to a host they
  // share; null: each request connects anew.
  explicit AccountApi(std::string baseUrl = AccountBaseUrl(),
                      std::shared_ptr<platform::HttpSession> http = nullptr);

  // "GetOVPN" with the three parameters; up to three attempts, each failed one (transport
  // error or status 500-599) followed by a pause; a refused address is not asked again. Returns the
  // body text unchanged; throws EAccountError with the last attempt's error when all attempts
  // failed.
  std::string RequestProfileUrl(const std::string& userName, const std::string& userPassword,
                                const std::string& countryCode, std::stop_token stop = {});

  // "GetVPNServers", executed once with the parameters of the last "GetOVPN". Returns the body
  // text; throws EAccountError on a transport error or status 500-599.
  std::string RequestServerList(std::stop_token stop = {});

  const std::string& BaseUrl() const { return baseUrl_; }
  // The pause after a failed attempt; 1000 ms unless changed.
  void SetRetryPause(std::chrono::milliseconds pause) { retryPause_ = pause; }

 private:
  std::string Execute(const std::string& resource, std::stop_token stop);

  std::string baseUrl_;
  std::shared_ptr<platform::HttpSession> http_;
  std::string userName_;
  std::string userPassword_;
  std::string countryCode_;
  std::chrono::milliseconds retryPause_{1000};
};

}  // namespace tarnwick::app
