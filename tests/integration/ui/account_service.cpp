/*
 * Runs the python account service script as a child process and talks to it only through files in
 * a private temporary directory. The script reports its listening port in "port", reads its plan
 * from "plan.json" and appends each request it receives as one JSON line to "requests.jsonl".
 * Construction blocks until the port file exists.
 */
#include "tests/integration/ui/account_service.h"

#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace tarnwick::test {

AccountService::AccountService(const std::string& cert, const std::string& key)
    : scheme_(cert.empty() ? "http" : "https") {
  std::vector<std::string> argv = {"python3", ACCOUNT_SERVICE_SCRIPT, "--dir", dir_.path()};
  if (!cert.empty()) argv.insert(argv.end(), {"--cert", cert, "--key", key});
  process_ = std::make_unique<ChildProcess>(argv);
  const std::string portFile = dir_.file("port");
  // Stops waiting early if the child exits; the second exists check then turns that exit, or the
  // 20 s timeout, into an error.
  if (!WaitFor([&] { return std::filesystem::exists(portFile) || !process_->running(); },
               std::chrono::seconds(20)) ||
      !std::filesystem::exists(portFile)) {
    throw std::runtime_error("the account service did not start");
  }
  port_ = std::stoi(ReadFile(portFile));
}

std::string AccountService::BaseUrl() const {
  return scheme_ + "://127.0.0.1:" + std::to_string(port_) + "/api";
}

std::string AccountService::FileUrl(const std::string& name) const {
  return scheme_ + "://127.0.0.1:" + std::to_string(port_) + "/files/" + name;
}

void AccountService::SetPlan(const nlohmann::json& plan) {
  const std::string tmp = dir_.file("plan.json.tmp");
  WriteFile(tmp, plan.dump());
  // Writing to a temporary name and renaming lets the script see either the old plan or the whole
  // new one, never a partial file.
  std::filesystem::rename(tmp, dir_.file("plan.json"));
}

std::vector<nlohmann::json> AccountService::Requests() const {
  std::vector<nlohmann::json> result;
  if (!std::filesystem::exists(dir_.file("requests.jsonl"))) return result;
  std::istringstream in(ReadFile(dir_.file("requests.jsonl")));
  for (std::string line; std::getline(in, line);) {
    // Blank lines, such as a trailing newline, are skipped before parsing.
    if (!line.empty()) result.push_back(nlohmann::json::parse(line));
  }
  return result;
}

nlohmann::json Answer(int status, const std::string& body) {
  return {{"status", status}, {"body", body}};
}

}  // namespace tarnwick::test
