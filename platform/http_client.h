#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::platform {

// One HTTP(S) GET over libcurl. HTTPS always verifies the chain and the host name, against the
// system trust store or the request's own CA bundle. Only http and https are
// fetched, also across redirects; any other scheme fails like an unreachable address.
struct HttpRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string userAgent;
  // A CA bundle (PEM file) that HTTPS trusts instead of the system's trust store; empty: the
  // system's.
  std::string caBundle;
  bool followRedirects = true;  // at most 10 in a row
  // Limit for the TCP connect and, for https, the TLS handshake.
  std::chrono::milliseconds connectTimeout{10000};
  // The transfer fails when less than 1 byte per second arrives for this long (whole seconds,
  // at least one).
  std::chrono::milliseconds stallTimeout{15000};
  // Limit for the whole transfer; zero means none.
  std::chrono::milliseconds totalTimeout{0};
  // When true, an answer with status 400 or above ends the transfer before its body reaches
  // the sink (the response still carries the status).
  bool skipErrorBody = false;
  // A stop request aborts the transfer within about a second.
  std::stop_token cancel;
};

struct HttpResponse {
  bool transferred =
      false;          // false: no complete HTTP answer (unreachable, TLS, scheme, broken off)
  long status = 0;    // HTTP status of the last answer, 0 when none came
  std::string error;  // transport error text when !transferred
};

// Receives the body in pieces; returning false aborts the transfer. An exception thrown by the
// sink aborts the transfer and is rethrown by HttpGet.
using HttpSink = std::function<bool(std::string_view chunk)>;

// Blocks until the transfer has ended. Never throws for network failures. Any thread.
HttpResponse HttpGet(const HttpRequest& request, const HttpSink& sink);

// Percent-encodes a query parameter value (everything but A-Z a-z 0-9 - . _ ~).
std::string UrlEncode(std::string_view value);

}  // namespace tarnwick::platform
