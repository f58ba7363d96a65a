#pragma once

// A real HTTP(S) server on 127.0.0.1 for tests: tests/support/http_server.py in a child
// process. See the script for its routes.

#include <memory>
#include <string>

#include "tests/support/test_support.h"

namespace tarnwick::test {

struct HttpTestServerOptions {
  std::string cert;  // with key: HTTPS
  std::string key;
  bool silent = false;     // only listens; nothing ever answers
  bool keepAlive = false;  // HTTP/1.1, connections stay open between requests
  std::string routes;      // JSON file of canned answers
  std::string requestLog;  // file that receives one JSON line per request
};

class HttpTestServer {
 public:
  using Options = HttpTestServerOptions;

  // Starts the server and returns once it listens; throws when it does not start.
  explicit HttpTestServer(const Options& options = {});
  ~HttpTestServer();

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" + path, or https with a certificate.
  std::string url(const std::string& path) const;
  // As url, with another host name that reaches the same server (e.g. "localhost").
  std::string url(const std::string& host, const std::string& path) const;

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
  std::string scheme_;
  int port_ = 0;
};

}  // namespace tarnwick::test
