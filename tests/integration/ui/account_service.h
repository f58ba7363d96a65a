#pragma once

// The scriptable account web service (account_service.py) as a test fixture: a real HTTP(S)
// server on 127.0.0.1 in its own process.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/test_support.h"

namespace tarnwick::test {

class AccountService {
 public:
  // With cert and key the service speaks HTTPS.
  explicit AccountService(const std::string& cert = {}, const std::string& key = {});

  // Base address, e.g. "http://127.0.0.1:4321/api".
  std::string BaseUrl() const;
  // Address of a file served from the plan's "files".
  std::string FileUrl(const std::string& name) const;
  // Replaces the plan (see account_service.py); answer counters restart.
  void SetPlan(const nlohmann::json& plan);
  // Every request received so far, oldest first.
  std::vector<nlohmann::json> Requests() const;

 private:
  TempDir dir_;
  std::string scheme_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// One plain answer of the plan.
nlohmann::json Answer(int status, const std::string& body);

}  // namespace tarnwick::test
