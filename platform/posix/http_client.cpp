#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace tarnwick::platform {

namespace {

constexpr const char* kAllowedProtocols = "http,https";
constexpr long kMaxRedirects = 10;

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw std::runtime_error("cannot initialise libcurl");
    }
  });
}

struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// What the callbacks see while a transfer runs.
struct Transfer {
  CURL* curl;
  const HttpRequest& request;
  const HttpSink& sink;
  std::exception_ptr sinkError;
  bool sinkRefused = false;
  bool cancelled = false;
};

size_t onBody(char* data, size_t size, size_t count, void* context) {
  auto& t = *static_cast<Transfer*>(context);
  const size_t bytes = size * count;
  if (t.request.skipErrorBody) {
    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400) return bytes;  // dropped; the transfer is ended by CURLOPT_FAILONERROR
  }
  try {
    if (t.sink(std::string_view(data, bytes))) return bytes;
    t.sinkRefused = true;
  } catch (...) {
    // Never let an exception cross libcurl's C frames.
    t.sinkError = std::current_exception();
  }
  return CURL_WRITEFUNC_ERROR;
}

int onProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(context);
  t.cancelled = t.request.cancel.stop_requested();
  return t.cancelled ? 1 : 0;
}

long wholeSeconds(std::chrono::milliseconds ms) {
  return std::max<long>(1, static_cast<long>((ms.count() + 999) / 1000));
}

void configure(CURL* curl, const HttpRequest& request, Transfer& transfer, curl_slist* headers,
               char* errorBuffer) {
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  // The address comes from outside: nothing but the web's own schemes, also after a redirect.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.caBundle.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, request.caBundle.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(request.connectTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, wholeSeconds(request.stallTimeout));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.totalTimeout.count()));
  if (!request.userAgent.empty())
    curl_easy_setopt(curl, CURLOPT_USERAGENT, request.userAgent.c_str());
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, request.skipErrorBody ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
}

HeaderList makeHeaders(const std::vector<std::string>& lines) {
  HeaderList list;
  for (const auto& line : lines) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) throw std::bad_alloc();
    list.release();
    list.reset(grown);
  }
  return list;
}

std::string errorText(CURLcode code, const Transfer& transfer, const char* errorBuffer) {
  if (transfer.cancelled) return "the transfer was cancelled";
  if (transfer.sinkRefused) return "the received data could not be stored";
  if (errorBuffer[0]) return errorBuffer;
  return curl_easy_strerror(code);
}

}  // namespace

HttpResponse HttpGet(const HttpRequest& request, const HttpSink& sink) {
  initCurlOnce();
  Easy curl(curl_easy_init());
  if (!curl) throw std::runtime_error("cannot create an HTTP transfer");
  HeaderList headers = makeHeaders(request.headers);
  Transfer transfer{curl.get(), request, sink, nullptr};
  char errorBuffer[CURL_ERROR_SIZE] = {};
  configure(curl.get(), request, transfer, headers.get(), errorBuffer);

  const CURLcode code = curl_easy_perform(curl.get());
  if (transfer.sinkError) std::rethrow_exception(transfer.sinkError);

  HttpResponse response;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &response.status);
  // With skipErrorBody, an error status is a complete answer whose body was not wanted.
  response.transferred = code == CURLE_OK || code == CURLE_HTTP_RETURNED_ERROR;
  if (!response.transferred) response.error = errorText(code, transfer, errorBuffer);
  return response;
}

std::string UrlEncode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                            byte == '_' || byte == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

}  // namespace tarnwick::platform
