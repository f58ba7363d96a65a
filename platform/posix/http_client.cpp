#include "platform/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/http_refusal_text.h"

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
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlStringDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;
using CurlString = std::unique_ptr<char, CurlStringDeleter>;
struct ShareDeleter {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};
using Share = std::unique_ptr<CURLSH, ShareDeleter>;

// Transfers of one session with one CA setting. TLS sessions and resolved names live in a
// share object, locked per kind of data, since transfers run on different threads. Idle
// connections stay in the handles that made them: libcurl's shared connection cache is not
// safe across threads, while a handle used by one thread at a time is.
class HandlePool {
 public:
  HandlePool() : share_(curl_share_init()) {
    if (!share_) throw std::bad_alloc();
    curl_share_setopt(share_.get(), CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(share_.get(), CURLSHOPT_UNLOCKFUNC, unlock);
    curl_share_setopt(share_.get(), CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  // An idle handle, with its open connections, or a new one.
  Easy take() {
    {
      std::lock_guard guard(mutex_);
      if (!idle_.empty()) {
        Easy handle = std::move(idle_.back());
        idle_.pop_back();
        return handle;
      }
    }
    Easy handle(curl_easy_init());
    if (!handle) throw std::runtime_error("cannot create an HTTP transfer");
    curl_easy_setopt(handle.get(), CURLOPT_SHARE, share_.get());
    return handle;
  }

  // Back after a transfer, its options cleared; its connections and share are kept. Beyond a few
  // idle handles the oldest is closed.
  void give(Easy handle) {
    std::lock_guard guard(mutex_);
    idle_.push_back(std::move(handle));
    if (idle_.size() > kMaxIdle) idle_.erase(idle_.begin());
  }

 private:
  static constexpr std::size_t kMaxIdle = 4;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<HandlePool*>(self)->locks_.at(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<HandlePool*>(self)->locks_.at(data).unlock();
  }

  // Declared in this order so that the handles leave the share before it goes, and the share
  // before its locks.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  Share share_;
  std::mutex mutex_;
  std::vector<Easy> idle_;
};

// A numeric address: IPv4 in 127.0.0.0/8 or IPv6 ::1.
bool isLoopbackAddress(std::string_view text) {
  std::string ip(text);
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, ip.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// One address of a transfer, parsed by libcurl's own URL parser; the transfer is handed this
// very handle, so what was checked is what gets connected to.
struct Address {
  Url url;
  bool plainHttp = false;
  bool loopback = false;
};

std::string urlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || !text) return {};
  CurlString owned(text);
  return owned.get();
}

// Nullopt for text that is no URL. A URL without a scheme is taken as http, as libcurl would.
std::optional<Address> parseAddress(const std::string& text) {
  Address address{Url(curl_url())};
  if (!address.url) throw std::bad_alloc();
  const unsigned flags = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME;
  if (curl_url_set(address.url.get(), CURLUPART_URL, text.c_str(), flags) != CURLUE_OK)
    return std::nullopt;
  address.plainHttp = strcasecmp(urlPart(address.url.get(), CURLUPART_SCHEME).c_str(), "http") == 0;
  address.loopback = IsLoopbackHost(urlPart(address.url.get(), CURLUPART_HOST));
  return address;
}

// What the callbacks see while a transfer runs.
struct Transfer {
  CURL* curl;
  const HttpRequest& request;
  const HttpSink& sink;
  std::exception_ptr sinkError;
  bool sinkRefused = false;
  bool cancelled = false;
  bool tooLarge = false;
  bool notLoopback = false;  // a plain-http connection went beyond the loopback
  bool plainHttp = false;    // of the current address
  std::size_t received = 0;  // body bytes of the current answer
};

bool isRedirect(CURL* curl, long status) {
  char* target = nullptr;
  return status >= 300 && status < 400 &&
         curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target;
}

size_t onBody(char* data, size_t size, size_t count, void* context) {
  auto& t = *static_cast<Transfer*>(context);
  const size_t bytes = size * count;
  if (t.request.skipErrorBody) {
    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400) return bytes;  // dropped; the transfer is ended by CURLOPT_FAILONERROR
  }
  if (t.request.followRedirects) {
    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    // The body of an answer that is followed (libcurl knows the target only once it ends).
    curl_header* location = nullptr;
    if (status >= 300 && status < 400 &&
        curl_easy_header(t.curl, "Location", 0, CURLH_HEADER, -1, &location) == CURLHE_OK)
      return bytes;
  }
  t.received += bytes;
  if (t.request.maxBodyBytes && t.received > t.request.maxBodyBytes) {
    t.tooLarge = true;
    return CURL_WRITEFUNC_ERROR;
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

// Called once connected, before the request is sent: plain http must have reached the loopback
// (a name like "localhost" could have been resolved elsewhere, or a proxy could be in between).
int onConnected(void* context, char* primaryIp, char*, int, int) {
  auto& t = *static_cast<Transfer*>(context);
  if (!t.plainHttp || isLoopbackAddress(primaryIp ? primaryIp : "")) return CURL_PREREQFUNC_OK;
  t.notLoopback = true;
  return CURL_PREREQFUNC_ABORT;
}

long wholeSeconds(std::chrono::milliseconds ms) {
  return std::max<long>(1, static_cast<long>((ms.count() + 999) / 1000));
}

void configure(CURL* curl, const HttpRequest& request, Transfer& transfer, curl_slist* headers,
               char* errorBuffer) {
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  // The address comes from outside: nothing but the web's own schemes, also after a redirect.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
  // Redirects are followed by HttpGet itself, each address checked before it is reached.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, onConnected);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &transfer);
  if (request.maxBodyBytes) {
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(request.maxBodyBytes));
  }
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

// The next address when the answer just received is to be followed, else nullopt.
std::optional<std::string> redirectTarget(CURL* curl, const HttpRequest& request, long status) {
  char* target = nullptr;
  if (!request.followRedirects || !isRedirect(curl, status)) return std::nullopt;
  curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &target);
  return std::string(target);
}

}  // namespace

struct HttpSession::Impl {
  HandlePool& pool(const std::string& caBundle) {
    std::lock_guard guard(mutex);
    auto& slot = pools[caBundle];
    if (!slot) slot = std::make_unique<HandlePool>();
    return *slot;
  }

  std::mutex mutex;
  std::map<std::string, std::unique_ptr<HandlePool>> pools;  // by CA setting
};

HttpSession::HttpSession() : impl_(std::make_unique<Impl>()) {
  initCurlOnce();
}

HttpSession::~HttpSession() = default;

namespace {

// The handle of one transfer: its own, or one of its session's, which goes back to the
// session once the transfer has ended cleanly.
class Lease {
 public:
  explicit Lease(const HttpRequest& request)
      : pool_(request.session ? &request.session->impl().pool(request.caBundle) : nullptr),
        curl_(pool_ ? pool_->take() : Easy(curl_easy_init())) {
    if (!curl_) throw std::runtime_error("cannot create an HTTP transfer");
  }
  ~Lease() {
    if (pool_ && keep_) pool_->give(std::move(curl_));
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  CURL* get() const { return curl_.get(); }
  // An exception in the middle of a transfer leaves the handle unfit for another.
  void endedCleanly() { keep_ = true; }

 private:
  HandlePool* pool_;
  Easy curl_;
  bool keep_ = false;
};

struct ResetOnExit {
  CURL* curl;
  ~ResetOnExit() { curl_easy_reset(curl); }
};

HttpResponse Perform(const HttpRequest& request, const HttpSink& sink, CURL* curl) {
  HeaderList headers = makeHeaders(request.headers);
  Transfer transfer{curl, request, sink, nullptr};
  char errorBuffer[CURL_ERROR_SIZE] = {};
  configure(curl, request, transfer, headers.get(), errorBuffer);

  // The total limit covers the whole chain of redirects, not each answer.
  const auto deadline = std::chrono::steady_clock::now() + request.totalTimeout;
  std::string target = request.url;
  bool cameFromBeyondLoopback = false;
  std::optional<Address> address;  // outlives every use of its handle by the transfer
  // The handle points into the locals above: its options are cleared before they go, so a
  // session's next transfer starts from nothing of this one.
  const ResetOnExit reset{curl};
  for (long redirects = 0;; ++redirects) {
    const bool redirected = redirects > 0;
    address = parseAddress(target);
    if (!address) return http::Refused(HttpRefusal::none, "the address is not a valid URL");
    // Checked before any connection: plain http only to and from the loopback.
    if (address->plainHttp && (!address->loopback || cameFromBeyondLoopback))
      return http::NotHttps(redirected);
    curl_easy_setopt(curl, CURLOPT_CURLU, address->url.get());
    if (request.totalTimeout.count() > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // 0 would mean no limit: a chain that has used up its time gets the shortest one.
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, std::max<long>(1, left.count()));
    }
    transfer.plainHttp = address->plainHttp;
    transfer.received = 0;
    errorBuffer[0] = '\0';

    const CURLcode code = curl_easy_perform(curl);
    if (transfer.sinkError) std::rethrow_exception(transfer.sinkError);
    if (transfer.notLoopback) return http::NotHttps(redirected);
    if (transfer.tooLarge || code == CURLE_FILESIZE_EXCEEDED) return http::TooLarge(request);

    HttpResponse response;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    // With skipErrorBody, an error status is a complete answer whose body was not wanted.
    response.transferred = code == CURLE_OK || code == CURLE_HTTP_RETURNED_ERROR;
    if (!response.transferred) response.error = errorText(code, transfer, errorBuffer);
    auto next =
        response.transferred ? redirectTarget(curl, request, response.status) : std::nullopt;
    if (!next) return response;
    if (redirects == kMaxRedirects) {
      return http::Refused(HttpRefusal::none,
                           "Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
    }
    cameFromBeyondLoopback = !address->loopback;
    target = std::move(*next);
  }
}

}  // namespace

HttpResponse HttpGet(const HttpRequest& request, const HttpSink& sink) {
  initCurlOnce();
  Lease curl(request);
  HttpResponse response = Perform(request, sink, curl.get());
  curl.endedCleanly();
  return response;
}

bool IsLoopbackHost(std::string_view host) {
  return strcasecmp(std::string(host).c_str(), "localhost") == 0 || isLoopbackAddress(host);
}

}  // namespace tarnwick::platform
