#pragma once

// Shared pieces of the window tests: the application object, a stand-in connection
// controller that reports as the real one does, and a recorder for message boxes.

#include <QApplication>
#include <QString>
#include <QStringList>
#include <string>
#include <vector>

#include "client/engine/connection_controller.h"
#include "client/engine/window_fields.h"

namespace tarnwick::test {

// The one QApplication of a test program (offscreen), made on first use and destroyed at the
// end of the test run or by DestroyApp().
QApplication& App();
void DestroyApp();

// Serves the Qt event loop until pred holds or the timeout has passed; returns pred().
bool ProcessUntil(const std::function<bool()>& pred, int timeoutMs = 5000);

// Stands in for the connection controller: records requests, and reports the facade's
// progress the way the controller does, writing the window's fields first.
class FakeController : public engine::IConnectionController {
 public:
  explicit FakeController(engine::TMainWindowFields& window) : window_(window) {}

  void Connect(const std::string& url) override;
  void Disconnect() override { ++disconnects; }
  bool Connected() const override { return connected_; }
  void SetOnConnectProgress(engine::TOnConnectProgress handler) override {
    handler_ = std::move(handler);
  }

  // The facade's reports: connecting, connected, error, disconnected.
  void ReportConnecting();
  void ReportConnected();
  void ReportError();
  void ReportDisconnected(const std::string& msg = {});

  std::vector<std::string> connects;
  int disconnects = 0;

 private:
  void Fire(engine::TConnectState state, const std::string& msg = {});

  engine::TMainWindowFields& window_;
  engine::TOnConnectProgress handler_;
  bool connected_ = false;
};

}  // namespace tarnwick::test
