#include "tests/unit/ui/ui_test_support.h"

#include "client/ui/qt_main_loop.h"

namespace tarnwick::test {

using engine::TConnectState;
using engine::TConnectStatus;

QApplication& App() {
  static int argc = 1;
  static char name[] = "ui_test";
  static char* argv[] = {name, nullptr};
  static QApplication app(argc, argv);
  return app;
}

bool ProcessUntil(const std::function<bool()>& pred, int timeoutMs) {
  ui::QtMainLoop loop;
  return loop.processUntil(pred, std::chrono::milliseconds(timeoutMs));
}

void FakeController::Connect(const std::string& url) {
  connects.push_back(url);
  window_.FConnectStatus = TConnectStatus::Connecting;
  window_.FStateChanged = true;
}

void FakeController::ReportConnecting() {
  window_.FConnectStatus = TConnectStatus::Connecting;
  window_.FStateChanged = true;
}

void FakeController::ReportConnected() {
  connected_ = true;
  window_.FConnectStatus = TConnectStatus::Connected;
  window_.FStateChanged = true;
  Fire(TConnectState::csConnected);
}

void FakeController::ReportError() {
  window_.FConnectStatus = TConnectStatus::Disconnected;
  Fire(TConnectState::csDisconnected);
}

void FakeController::ReportDisconnected(const std::string& msg) {
  connected_ = false;
  window_.FConnectStatus = TConnectStatus::Disconnected;
  window_.FStateChanged = true;
  Fire(TConnectState::csDisconnected, msg);
}

void FakeController::Fire(TConnectState state, const std::string& msg) {
  if (handler_) handler_(state, msg);
}

}  // namespace tarnwick::test
