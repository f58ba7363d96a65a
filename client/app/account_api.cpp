/*
 * Builds GET requests to the account service, sends them through the platform HTTP client and
 * turns refusals, transport errors and 5xx statuses into exceptions. RequestProfileUrl stores user
 * name, password and country code in members, and Execute reads them from there, so
 * RequestServerList sends whatever was stored last. Only RequestProfileUrl retries:
 * EAddressRefused passes straight out, while other EAccountErrors are remembered and followed by a
 * pause that a stop request cuts short. Transport error texts have the password removed before
 * they are thrown.
 */
#include "client/app/account_api.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "platform/http_client.h"
#include "utils/product_paths.h"

namespace tarnwick::app {

namespace {

constexpr const char* kDefaultAccountUrl = "https://account.tarnwick.net/api";
constexpr const char* kDefaultRegistrationUrl = "https://www.tarnwick.net/pro/";
constexpr const char* kAccept = "Accept: application/json, text/plain; q=0.9, text/html;q=0.8,";
constexpr const char* kAcceptCharset = "Accept-Charset: UTF-8, *;q=0.8";
constexpr int kAttempts = 3;
// Far above any real answer; a broken or hostile server cannot fill the memory.
constexpr std::size_t kMaxBody = 4 * 1024 * 1024;

// An unset variable and an empty one both give the fallback.
std::string FromEnv(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

void ReplaceAll(std::string& text, const std::string& what, const std::string& with) {
  // An empty pattern would match at every position and never end.
  if (what.empty()) return;
  // The search restarts after the inserted text, so a replacement that contains the pattern is not
  // matched again; e.g. "ab" to "xab" in "abab" gives "xabxab".
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos)) {
    text.replace(pos, what.size(), with);
    pos += with.size();
  }
}

// The pause between attempts, cut short by a stop request.
void Pause(std::chrono::milliseconds pause, std::stop_token stop) {
  // Nothing ever notifies this local condition variable, so only the time-out or a stop request
  // ends the wait.
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_for(lock, stop, pause, [] { return false; });
}

// An address the client will not use: asking again cannot help.
class EAddressRefused : public EAccountError {
 public:
  using EAccountError::EAccountError;
};

// Why a request was refused before or instead of an answer, or nullptr.
const char* RefusalText(platform::HttpRefusal refusal) {
  switch (refusal) {
    case platform::HttpRefusal::notHttps:
      return "the account server address is not https";
    case platform::HttpRefusal::redirectNotHttps:
      return "the account server redirected to an address that is not https";
    case platform::HttpRefusal::tooLarge:
      return "the account server's answer is too large";
    case platform::HttpRefusal::none:
      break;
  }
  return nullptr;
}

bool IsBlank(char c) {
  // The cast makes bytes above 127 count as not blank, since they are not negative.
  return static_cast<unsigned char>(c) <= 32;
}

}  // namespace

std::string AccountBaseUrl() {
  std::string url = FromEnv("TARNWICK_ACCOUNT_URL", kDefaultAccountUrl);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string RegistrationPageUrl() {
  return FromEnv("TARNWICK_REGISTRATION_URL", kDefaultRegistrationUrl);
}

bool IsAcceptedResponse(const std::string& text) {
  std::size_t first = 0;
  std::size_t last = text.size();
  while (first < last && IsBlank(text[first])) ++first;
  while (last > first && IsBlank(text[last - 1])) --last;
  // " -1\r\n" trims to "-1" and is refused; "-10" and the empty text compare unequal and are
  // accepted.
  return text.compare(first, last - first, "-1") != 0;
}

AccountApi::AccountApi(std::string baseUrl, std::shared_ptr<platform::HttpSession> http)
    : baseUrl_(std::move(baseUrl)), http_(std::move(http)) {}

std::string AccountApi::RequestProfileUrl(const std::string& userName,
                                          const std::string& userPassword,
                                          const std::string& countryCode, std::stop_token stop) {
  // Stored before any attempt, so a later RequestServerList sends the same values even if every
  // attempt fails.
  userName_ = userName;
  userPassword_ = userPassword;
  countryCode_ = countryCode;
  std::string lastError;
  // A stop requested before the first attempt leaves lastError empty, hence the cancellation text.
  for (int attempt = 0; attempt < kAttempts && !stop.stop_requested(); ++attempt) {
    try {
      return Execute("GetOVPN", stop);
    } catch (const EAddressRefused&) {
      throw;
    } catch (const EAccountError& e) {
      lastError = e.what();
    }
    Pause(retryPause_, stop);
  }
  throw EAccountError(lastError.empty() ? "the request was cancelled" : lastError);
}

std::string AccountApi::RequestServerList(std::stop_token stop) {
  return Execute("GetVPNServers", stop);
}

std::string AccountApi::Execute(const std::string& resource, std::stop_token stop) {
  using platform::UrlEncode;
  platform::HttpRequest request;
  // All three parameters are always sent, empty ones as empty values.
  request.url = baseUrl_ + "/" + resource + "?userName=" + UrlEncode(userName_) +
                "&userPassword=" + UrlEncode(userPassword_) +
                "&countryCode=" + UrlEncode(countryCode_);
  request.headers = {kAccept, kAcceptCharset};
  request.userAgent = "TarnwickVPN/1.0";
  request.caBundle = utils::TrustedCaBundle();
  request.followRedirects = true;
  // The user waits for the answer: never longer than this per attempt.
  request.totalTimeout = std::chrono::seconds(60);
  request.maxBodyBytes = kMaxBody;
  request.cancel = stop;
  request.session = http_;

  std::string body;
  // Returning true keeps the transfer going; maxBodyBytes bounds how much is appended.
  const auto response = platform::HttpGet(request, [&](std::string_view chunk) {
    body.append(chunk);
    return true;
  });
  // The password travels in the query: never over plain http beyond the loopback.
  if (const char* refused = RefusalText(response.refusal)) throw EAddressRefused(refused);
  if (!response.transferred) {
    // Transport errors may quote the address, whose query holds the password.
    std::string error = response.error;
    // The whole address is replaced first; once the password is masked, the address no longer
    // matches.
    ReplaceAll(error, request.url, baseUrl_ + "/" + resource);
    ReplaceAll(error, UrlEncode(userPassword_), "***");
    ReplaceAll(error, userPassword_, "***");
    throw EAccountError(error.empty() ? "the account server cannot be reached" : error);
  }
  // Statuses outside 500 to 599, 4xx included, return the body for the caller to judge.
  if (response.status >= 500 && response.status <= 599) {
    throw EAccountError("the account server answered with status " +
                        std::to_string(response.status));
  }
  return body;
}

}  // namespace tarnwick::app
