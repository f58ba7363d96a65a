#pragma once

// Stands in for the connection controller in the flow and window tests: records requests and
// reports the facade's progress the way the real controller does (its own tests, and the
// end-to-end tests, run the real one).

#include <string>
#include <vector>

#include "client/engine/connection_controller.h"

namespace tarnwick::test {

class FakeController : public engine::IConnectionController {
 public:
  void Connect(const std::string& url, const std::string& userName,
               const std::string& password) override {
    connects.push_back(url);
    accounts.push_back(userName + "/" + password);
    Report(Made(engine::TConnectStatus::Connecting, true, {}, {}));
  }
  void Disconnect() override { ++disconnects; }
  void DisconnectToSwitch() override {
    ++disconnects;
    ++switches;
  }
  bool Connected() const override { return connected_; }
  void SetOnStatus(engine::TOnConnectionStatus handler) override { handler_ = std::move(handler); }

  // The facade's reports: connecting, connected, error, disconnected.
  void ReportConnecting() { Report(Made(engine::TConnectStatus::Connecting, true, {}, {})); }
  void ReportConnected() {
    connected_ = true;
    Report(Made(engine::TConnectStatus::Connected, true, engine::TConnectState::csConnected, {}));
  }
  void ReportError() {
    Report(Made(engine::TConnectStatus::Disconnected, false, engine::TConnectState::csDisconnected,
                {}));
  }
  void ReportDisconnected(const std::string& message = {}) {
    connected_ = false;
    Report(Made(engine::TConnectStatus::Disconnected, true, engine::TConnectState::csDisconnected,
                message));
  }

  // An attempt that ended before Connected without being called off, with its log lines.
  void ReportFailed(std::vector<std::string> runLines) {
    auto report =
        Made(engine::TConnectStatus::Disconnected, true, engine::TConnectState::csDisconnected, {});
    report.failed = true;
    report.runLines = std::move(runLines);
    Report(report);
  }

  std::vector<std::string> connects;
  std::vector<std::string> accounts;  // "user/password" of each connect
  int disconnects = 0;
  int switches = 0;

 private:
  static engine::ConnectionReport Made(engine::TConnectStatus status, bool redraw,
                                       std::optional<engine::TConnectState> progress,
                                       const std::string& message) {
    engine::ConnectionReport report;
    report.status = status;
    report.redraw = redraw;
    report.progress = progress;
    report.message = message;
    return report;
  }
  void Report(const engine::ConnectionReport& report) {
    if (handler_) handler_(report);
  }

  engine::TOnConnectionStatus handler_;
  bool connected_ = false;
};

}  // namespace tarnwick::test
