/*
 * Runs the Python test server as a child process and learns its port from a file the script
 * writes. The constructor turns each option into command-line flags and waits up to 20 seconds for
 * the port file. It then reads the port, which url combines with the scheme and a host.
 */
#include "tests/support/http_server.h"

#include <filesystem>
#include <stdexcept>

namespace tarnwick::test {

HttpTestServer::HttpTestServer(const Options& options)
    : scheme_(options.cert.empty() ? "http" : "https") {
  const std::string portFile = dir_.file("port");
  std::vector<std::string> argv{"python3", TARNWICK_TEST_HTTP_SERVER_SCRIPT, "--port-file",
                                portFile};
  if (!options.cert.empty())
    argv.insert(argv.end(), {"--cert", options.cert, "--key", options.key});
  if (options.silent) argv.push_back("--silent");
  if (options.keepAlive) argv.push_back("--keep-alive");
  if (!options.routes.empty()) argv.insert(argv.end(), {"--routes", options.routes});
  if (!options.requestLog.empty()) argv.insert(argv.end(), {"--log", options.requestLog});
  process_ = std::make_unique<ChildProcess>(argv);
  // Also stops when the child has exited, so a script that dies early does not cost the whole 20
  // seconds.
  const bool listening =
      WaitFor([&] { return std::filesystem::exists(portFile) || !process_->running(); },
              std::chrono::seconds(20));
  // The file is checked again because the wait may have ended only because the child exited.
  if (!listening || !std::filesystem::exists(portFile)) {
    throw std::runtime_error("the test HTTP server did not start");
  }
  port_ = std::stoi(ReadFile(portFile));
}

HttpTestServer::~HttpTestServer() = default;

std::string HttpTestServer::url(const std::string& path) const {
  return url("127.0.0.1", path);
}

std::string HttpTestServer::url(const std::string& host, const std::string& path) const {
  return scheme_ + "://" + host + ":" + std::to_string(port_) + path;
}

}  // namespace tarnwick::test
