#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::platform {

// One HTTP(S) GET (libcurl on Linux, WinHTTP on Windows). HTTPS always verifies the chain and
// the host name, against the system trust store or the request's own CA bundle. Only http and
// https are fetched, also across redirects; any other scheme fails like an unreachable address.
//
// Plain http only on the loopback: an http address is fetched only when its host is written as
// a loopback address (127.0.0.0/8, ::1) or is the name "localhost", and the connection it gets
// (a proxy's included) is to a loopback address; a redirect to http is followed only from a
// loopback address. Any other http address is refused before a connection is made; any other
// host name that resolves to the loopback is not enough. Redirects are followed one at a time
// so that every address is checked before it is reached.
class HttpSession;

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
  // The largest body accepted; zero means no limit. A larger answer fails (HttpRefusal::
  // tooLarge): when it announces its length, before any of its body reaches the sink.
  std::size_t maxBodyBytes = 0;
  // A stop request aborts the transfer within about a second.
  std::stop_token cancel;
  // Transfers of one session may reuse each other's connections and TLS sessions; null: this
  // transfer shares nothing.
  std::shared_ptr<HttpSession> session;
};

// Why a transfer was refused rather than merely failed; callers name the address in their
// own words ("the profile address is not https").
enum class HttpRefusal {
  none,
  notHttps,          // the address is plain http and not on the loopback
  redirectNotHttps,  // a redirect led to such an address, or from beyond the loopback to http
  tooLarge,          // the answer is larger than maxBodyBytes
};

struct HttpResponse {
  bool transferred =
      false;          // false: no complete HTTP answer (unreachable, TLS, scheme, broken off)
  long status = 0;    // HTTP status of the last answer, 0 when none came
  std::string error;  // transport error text when !transferred
  HttpRefusal refusal = HttpRefusal::none;  // set only when !transferred
};

// Receives the body in pieces; returning false aborts the transfer. An exception thrown by the
// sink aborts the transfer and is rethrown by HttpGet.
using HttpSink = std::function<bool(std::string_view chunk)>;

// What transfers of one owner share so that a second request to the same host skips the TCP
// connect and the full TLS handshake: an idle connection is handed to the next transfer to the
// same host, and TLS sessions and resolved names are shared, also between transfers that run
// at the same time on different threads. Only transfers with the same CA setting (caBundle)
// share anything, so a connection or TLS session verified against one CA is never taken by a
// transfer that trusts another; every check of HttpGet runs on a reused connection as on a
// new one. Any thread. Requests hold it, so it lives until its last transfer has ended.
class HttpSession {
 public:
  HttpSession();
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Blocks until the transfer has ended. Never throws for network failures. Any thread.
HttpResponse HttpGet(const HttpRequest& request, const HttpSink& sink);

// True for a host that may be reached over plain http: "localhost" (any case), an IPv4
// address in 127.0.0.0/8 in dotted form, or ::1 (with or without brackets).
bool IsLoopbackHost(std::string_view host);

// Percent-encodes a query parameter value (everything but A-Z a-z 0-9 - . _ ~).
std::string UrlEncode(std::string_view value);

}  // namespace tarnwick::platform
