#pragma once

// The client's OpenVPN facade over the real service (run by ServiceHarness), with the main loop
// the tests serve and every progress report kept.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/engine/openvpn_facade.h"
#include "client/engine/ovpn_profile.h"
#include "platform/event_loop.h"
#include "protocol/ovpn_protocol.h"
#include "tests/integration/service/service_harness.h"
#include "tests/support/recording_log.h"
#include "tests/support/test_support.h"

namespace tarnwick::engine {

class FacadeOverService : public testing::Test {
 protected:
  using P = TOVPNProgressStatus;

  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "tunnel tests need root";
    service_.start(serviceEnv_);
    ::setenv(protocol::kPipeDirVariable, service_.pipeDir().c_str(), 1);
    facade_ = std::make_unique<OpenVpnFacade>(loop_, &log_);
    facade_->SetOpenVPNBin(service_.appDir());
    facade_->SetOnProgressStatus([this](P p) { reports_.push_back(p); });
  }
  void TearDown() override {
    facade_.reset();
    ::unsetenv(protocol::kPipeDirVariable);
  }

  // Opens a profile for the server in the test's own folder, as the controller does.
  std::unique_ptr<OvpnProfile> Profile(const std::string& text) {
    const std::string path = work_.file(std::to_string(++profiles_) + ".ovpn");
    test::WriteFile(path, text, 0600);
    return std::make_unique<OvpnProfile>(path);
  }
  bool Serve(const std::function<bool()>& done, std::chrono::milliseconds t) {
    return test::WaitFor([&] { return loop_.processUntil(done, std::chrono::milliseconds(20)); },
                         t);
  }
  bool Reported(P p) const {
    return std::find(reports_.begin(), reports_.end(), p) != reports_.end();
  }

  test::TempDir work_;
  test::ServiceHarness service_{""};
  // The service's environment, for a fixture to set before SetUp.
  std::map<std::string, std::string> serviceEnv_;
  platform::EventLoop loop_;
  test::RecordingLog log_;
  std::unique_ptr<OpenVpnFacade> facade_;
  std::vector<P> reports_;
  int profiles_ = 0;
};

}  // namespace tarnwick::engine
