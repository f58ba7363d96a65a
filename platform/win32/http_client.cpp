#include "platform/http_client.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/http_refusal_text.h"
#include "platform/win32/ca_bundle.h"
#include "platform/win32/wide_text.h"

namespace tarnwick::platform {

namespace {

// The user's own proxy settings, a PAC script and WPAD, as the browser finds them; the default
// type would read only the machine-wide WinHTTP setting, which most machines leave empty.
constexpr DWORD kProxyFromTheUsersSettings = WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY;

using win32::CaBundle;
using win32::Cert;
using win32::ChainEndsInBundle;
using win32::ErrorText;
using win32::Narrow;
using win32::Widen;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kMaxRedirects = 10;
constexpr DWORD kReadChunk = 64 * 1024;

// inet_pton lives in Winsock, which wants to be started once per process.
void startWinsockOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("cannot start Winsock");
  });
}

bool isLoopbackAddress(std::string_view text) {
  startWinsockOnce();
  std::string ip(text);
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  IN_ADDR v4{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) return v4.S_un.S_un_b.s_b1 == 127;
  IN6_ADDR v6{};
  if (inet_pton(AF_INET6, ip.c_str(), &v6) != 1) return false;
  static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::equal(std::begin(kLoopback6), std::end(kLoopback6), v6.u.Byte);
}

// Owns one WinHTTP handle. The request's handle may also be closed by a stop request from
// another thread (that is how WinHTTP aborts a blocking call), so closing is one exchange.
class InternetHandle {
 public:
  InternetHandle() = default;
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  ~InternetHandle() { close(); }
  HINTERNET get() const { return handle_.load(); }
  explicit operator bool() const { return get() != nullptr; }
  void reset(HINTERNET handle) {
    if (HINTERNET old = handle_.exchange(handle)) WinHttpCloseHandle(old);
  }
  void close() { reset(nullptr); }

 private:
  std::atomic<HINTERNET> handle_ = nullptr;
};

// One address of a transfer, split by WinHTTP's own parser.
struct Address {
  bool https = false;
  bool loopback = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring pathAndQuery;  // what the request line carries
  std::string origin;         // scheme://host:port, for resolving a relative redirect
  std::string path;           // without the query, for the same
};

// A URL without a scheme is taken as http, as on Linux. Nullopt for text that is no http(s) URL.
std::optional<Address> parseAddress(const std::string& text) {
  const auto schemeEnd = text.find("://");
  const auto firstSeparator = text.find_first_of("/?#");
  const bool hasScheme = schemeEnd != std::string::npos && schemeEnd < firstSeparator;
  const std::wstring url = Widen(hasScheme ? text : "http://" + text);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
      static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) return std::nullopt;
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
    return std::nullopt;
  Address address;
  address.https = parts.nScheme == INTERNET_SCHEME_HTTPS;
  address.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  address.port = parts.nPort;
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (path.empty()) path = L"/";
  std::wstring extra(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  extra = extra.substr(0, extra.find(L'#'));  // the fragment never leaves the client
  address.pathAndQuery = path + extra;
  const std::string host = Narrow(address.host);
  address.loopback = IsLoopbackHost(host);
  const bool bareIpv6 = host.find(':') != std::string::npos && host.front() != '[';
  address.origin = std::string(address.https ? "https" : "http") + "://" +
                   (bareIpv6 ? "[" + host + "]" : host) + ":" + std::to_string(address.port);
  address.path = Narrow(path);
  return address;
}

// The absolute address a Location header names, relative to the answer's own address.
std::string resolveLocation(const Address& base, const std::string& location) {
  const auto schemeEnd = location.find("://");
  if (schemeEnd != std::string::npos && schemeEnd < location.find_first_of("/?#")) return location;
  if (location.rfind("//", 0) == 0) return (base.https ? "https:" : "http:") + location;
  if (location.rfind('/', 0) == 0) return base.origin + location;
  if (location.rfind('?', 0) == 0) return base.origin + base.path + location;
  return base.origin + base.path.substr(0, base.path.rfind('/') + 1) + location;
}

HttpResponse failed(std::string error) {
  return http::Refused(HttpRefusal::none, std::move(error));
}

// One request/answer exchange and what its callbacks and stop requests saw.
struct Exchange {
  Exchange(const HttpRequest& request, const Address& address, HCERTSTORE bundle)
      : request(request), address(address), bundle(bundle) {}

  const HttpRequest& request;
  const Address& address;
  HCERTSTORE bundle;  // set: the server must chain to it
  InternetHandle handle;
  std::atomic<bool> cancelled = false;
  bool untrusted = false;
  std::string trustError;
};

// Runs on the calling thread once the TLS handshake is done and before the request is written:
// a server that does not chain to the bundle never gets the request, which may carry secrets.
void CALLBACK onStatus(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
  if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || !context) return;
  auto& exchange = *reinterpret_cast<Exchange*>(context);
  PCCERT_CONTEXT raw = nullptr;
  DWORD size = sizeof(raw);
  if (!WinHttpQueryOption(handle, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &raw, &size) || !raw) {
    exchange.trustError = "the server's certificate could not be read";
  } else {
    Cert server(raw);
    if (ChainEndsInBundle(server.get(), exchange.bundle, exchange.address.host,
                          &exchange.trustError))
      return;
  }
  exchange.untrusted = true;
  exchange.handle.close();
}

DWORD millisecondsLeft(const HttpRequest& request, Clock::time_point deadline,
                       std::chrono::milliseconds limit) {
  if (request.totalTimeout.count() <= 0) return static_cast<DWORD>(limit.count());
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<DWORD>(std::clamp<long long>(left.count(), 1, limit.count()));
}

std::stop_callback<std::function<void()>> closeOnStop(Exchange& exchange) {
  return std::stop_callback<std::function<void()>>(exchange.request.cancel, [&exchange] {
    exchange.cancelled = true;
    exchange.handle.close();
  });
}

// Opens the request on its own session: plain http (loopback only) never goes through a proxy,
// so the connection made is to the loopback host itself.
bool openRequest(Exchange& exchange, InternetHandle& session, InternetHandle& connection,
                 Clock::time_point deadline, std::string* error) {
  const HttpRequest& request = exchange.request;
  const Address& address = exchange.address;
  const std::wstring agent = Widen(request.userAgent);
  session.reset(
      WinHttpOpen(agent.empty() ? nullptr : agent.c_str(),
                  address.https ? kProxyFromTheUsersSettings : WINHTTP_ACCESS_TYPE_NO_PROXY,
                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return *error = ErrorText(GetLastError()), false;
  const DWORD connect = millisecondsLeft(request, deadline, request.connectTimeout);
  const DWORD stall = millisecondsLeft(request, deadline, std::max(request.stallTimeout, 1000ms));
  WinHttpSetTimeouts(session.get(), static_cast<int>(connect), static_cast<int>(connect),
                     static_cast<int>(stall), static_cast<int>(stall));
  connection.reset(WinHttpConnect(session.get(), address.host.c_str(), address.port, 0));
  if (!connection) return *error = ErrorText(GetLastError()), false;
  exchange.handle.reset(WinHttpOpenRequest(
      connection.get(), L"GET", address.pathAndQuery.c_str(), nullptr, WINHTTP_NO_REFERER,
      WINHTTP_DEFAULT_ACCEPT_TYPES, address.https ? WINHTTP_FLAG_SECURE : 0));
  HINTERNET handle = exchange.handle.get();
  if (!handle) return *error = ErrorText(GetLastError()), false;
  // Redirects are followed by HttpGet itself, each address checked before it is reached.
  DWORD redirectPolicy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(handle, WINHTTP_OPTION_REDIRECT_POLICY, &redirectPolicy, sizeof(redirectPolicy));
  if (address.https && exchange.bundle) {
    // Only an unknown root is let through here; onStatus then insists on the bundle's root.
    DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&exchange);
    if (!WinHttpSetOption(handle, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof(flags)) ||
        !WinHttpSetOption(handle, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context)) ||
        WinHttpSetStatusCallback(handle, onStatus, WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0) ==
            WINHTTP_INVALID_STATUS_CALLBACK)
      return *error = ErrorText(GetLastError()), false;
  }
  std::wstring headers;
  for (const auto& line : request.headers) headers += Widen(line) + L"\r\n";
  if (!headers.empty() &&
      !WinHttpAddRequestHeaders(handle, headers.c_str(), static_cast<DWORD>(headers.size()),
                                WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
    return *error = ErrorText(GetLastError()), false;
  return true;
}

std::optional<std::wstring> queryHeader(HINTERNET handle, DWORD info) {
  DWORD size = 0;
  WinHttpQueryHeaders(handle, info, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t), L'\0');
  if (!WinHttpQueryHeaders(handle, info, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                           WINHTTP_NO_HEADER_INDEX))
    return std::nullopt;
  value.resize(size / sizeof(wchar_t));
  return value;
}

std::optional<unsigned long long> contentLength(HINTERNET handle) {
  const auto text = queryHeader(handle, WINHTTP_QUERY_CONTENT_LENGTH);
  if (!text) return std::nullopt;
  const std::string digits = Narrow(*text);
  unsigned long long value = 0;
  const auto [end, code] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (code != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// What one exchange ended with: an answer to deliver, an address to go on to, or a failure.
struct Step {
  HttpResponse response;
  std::optional<std::string> next = std::nullopt;
};

std::string failureText(const Exchange& exchange, DWORD code) {
  if (exchange.cancelled) return "the transfer was cancelled";
  if (exchange.untrusted) return exchange.trustError;
  // WinHTTP's own codes have no text in every system's message tables.
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "the server did not answer in time";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "the server's name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "could not connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection to the server was broken off";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return "the server's certificate does not match the host name";
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return "the server's certificate is not issued by a trusted authority";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "the server's certificate has expired or is not yet valid";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "the secure connection to the server failed (certificate or TLS)";
    default:
      return ErrorText(code);
  }
}

// Reads the body into the sink, at most maxBodyBytes of it.
HttpResponse readBody(Exchange& exchange, const HttpSink& sink, HttpResponse answer,
                      Clock::time_point deadline) {
  const HttpRequest& request = exchange.request;
  const auto announced = contentLength(exchange.handle.get());
  if (request.maxBodyBytes && announced && *announced > request.maxBodyBytes)
    return http::TooLarge(request);
  std::vector<char> buffer(kReadChunk);
  unsigned long long received = 0;
  for (;;) {
    if (request.totalTimeout.count() > 0 && Clock::now() >= deadline)
      return failed("the transfer took longer than " +
                    std::to_string(request.totalTimeout.count()) + " ms");
    DWORD receive = millisecondsLeft(request, deadline, std::max(request.stallTimeout, 1000ms));
    WinHttpSetOption(exchange.handle.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, &receive,
                     sizeof(receive));
    DWORD got = 0;
    if (!WinHttpReadData(exchange.handle.get(), buffer.data(), kReadChunk, &got))
      return failed(failureText(exchange, GetLastError()));
    if (exchange.cancelled) return failed(failureText(exchange, 0));
    if (got == 0) break;
    received += got;
    if (request.maxBodyBytes && received > request.maxBodyBytes) return http::TooLarge(request);
    if (!sink(std::string_view(buffer.data(), got)))
      return failed("the received data could not be stored");
  }
  if (announced && received != *announced)
    return failed("the connection closed before the whole answer arrived");
  answer.transferred = true;
  return answer;
}

Step exchangeOnce(Exchange& exchange, const HttpSink& sink, Clock::time_point deadline) {
  const HttpRequest& request = exchange.request;
  InternetHandle session;
  InternetHandle connection;
  std::string error;
  if (!openRequest(exchange, session, connection, deadline, &error)) return {failed(error)};
  const auto stopWatch = closeOnStop(exchange);
  if (!WinHttpSendRequest(exchange.handle.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                          WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      exchange.untrusted || !WinHttpReceiveResponse(exchange.handle.get(), nullptr))
    return {failed(failureText(exchange, GetLastError()))};

  HttpResponse answer;
  DWORD status = 0;
  DWORD size = sizeof(status);
  WinHttpQueryHeaders(exchange.handle.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                      WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
  answer.status = static_cast<long>(status);
  if (request.followRedirects && status >= 300 && status < 400) {
    if (const auto location = queryHeader(exchange.handle.get(), WINHTTP_QUERY_LOCATION))
      return {answer, resolveLocation(exchange.address, Narrow(*location))};
  }
  if (request.skipErrorBody && status >= 400) {
    answer.transferred = true;
    return {answer};
  }
  return {readBody(exchange, sink, answer, deadline)};
}

}  // namespace

HttpResponse HttpGet(const HttpRequest& request, const HttpSink& sink) {
  CaBundle bundle;
  if (!request.caBundle.empty()) {
    bundle = win32::LoadCaBundle(request.caBundle);
    if (!bundle) return failed("cannot read the CA bundle " + request.caBundle);
  }
  // The total limit covers the whole chain of redirects, not each answer.
  const auto deadline = Clock::now() + request.totalTimeout;
  std::string target = request.url;
  bool cameFromBeyondLoopback = false;
  for (int redirects = 0;; ++redirects) {
    const bool redirected = redirects > 0;
    const auto address = parseAddress(target);
    if (!address) return failed("the address is not a valid URL");
    // Checked before any connection: plain http only to and from the loopback.
    if (!address->https && (!address->loopback || cameFromBeyondLoopback))
      return http::NotHttps(redirected);
    Exchange exchange(request, *address, bundle.get());
    Step step = exchangeOnce(exchange, sink, deadline);
    if (!step.next) return step.response;
    if (redirects == kMaxRedirects) {
      return failed("Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
    }
    cameFromBeyondLoopback = !address->loopback;
    target = std::move(*step.next);
  }
}

bool IsLoopbackHost(std::string_view host) {
  return _stricmp(std::string(host).c_str(), "localhost") == 0 || isLoopbackAddress(host);
}

}  // namespace tarnwick::platform
