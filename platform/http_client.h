#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::platform {

// One HTTP(S) GET over libcurl. HTTPS always verifies the chain and the host name, against the
// system trust store or the bundle named by TARNWICK_CA_BUNDLE. Only http and https are
// fetched, also across redirects.
struct HttpRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string userAgent;
  bool followRedirects = true;
  std::chrono::milliseconds connectTimeout{10000};
  // The transfer fails when fewer than 1 byte per second arrives for this long.
  std::chrono::milliseconds stallTimeout{15000};
};

struct HttpResponse {
  bool transferred = false;  // false: no HTTP answer (unreachable, TLS, scheme, broken off)
  long status = 0;           // HTTP status when transferred
  std::string error;         // transport error text when !transferred
};

// Receives the body in pieces; returning false aborts the transfer.
using HttpSink = std::function<bool(std::string_view chunk)>;

// Blocks until the transfer has ended. Never throws for network failures.
HttpResponse HttpGet(const HttpRequest& request, const HttpSink& sink);

// Percent-encodes a query parameter value.
std::string UrlEncode(std::string_view value);

}  // namespace tarnwick::platform
