#pragma once

// The client as its program builds it (windows offscreen, real engine) and the service from
// the build tree, for the end-to-end tests and bench/e2e.

#include <QCoreApplication>
#include <QObject>
#include <QPlainTextEdit>
#include <QStringList>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/engine/controller.h"
#include "client/ui/log_window.h"
#include "client/ui/main_window.h"
#include "client/ui/qt_main_loop.h"
#include "platform/http_client.h"
#include "protocol/ovpn_protocol.h"
#include "tests/support/test_support.h"

namespace tarnwick::test {

// Bound on the wait for a tunnel to go down; never a measure of speed.
inline constexpr std::chrono::seconds kDownWait{30};

// The service from the build tree, beside the test program (and so beside its `openvpn`),
// with a pipe directory of its own.
class Service {
 public:
  Service(const std::string& dir, const std::string& svcPath)
      : pipeDir_(dir + "/pipe"), log_(dir + "/svc.log") {
    std::filesystem::create_directories(pipeDir_);
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{svcPath},
        // The machine's own network namespace: no leak guard that would cut it off.
        std::map<std::string, std::string>{{protocol::kPipeDirVariable, pipeDir_},
                                           {"TARNWICK_LEAK_GUARD", "off"}},
        log_);
  }
  bool waitReady() {
    return WaitFor([&] { return std::filesystem::exists(pipeDir_ + "/TarnwickOvpnPipe"); },
                   std::chrono::seconds(30));
  }
  ChildProcess& process() { return *process_; }
  const std::string& pipeDir() const { return pipeDir_; }
  std::string log() const { return ReadFile(log_); }

 private:
  std::string pipeDir_, log_;
  std::unique_ptr<ChildProcess> process_;
};

// What the client program makes at start-up, in its order, minus splash and single instance.
class Client {
 public:
  Client() : window(loop, Options(http)) {
    window.SetMessageHandler([this](const QString& text) { messages << text; });
    QObject::connect(&window, &ui::MainWindow::ProgramEnded, [this] { ended = true; });
    window.SetLogWindow(&log);
    controller = std::make_unique<engine::ConnectionController>(
        loop, QCoreApplication::applicationDirPath().toStdString(), &log, std::string(), http);
    window.App().SetController(controller.get());
    window.App().Start();
    waitFor([&] { return !window.App().Starting(); }, std::chrono::seconds(120));
    if (!ended) window.show();
  }
  ~Client() {
    // A tunnel still up goes down before the window goes.
    if (status() != engine::TConnectStatus::Disconnected &&
        status() != engine::TConnectStatus::Unknown) {
      controller->Disconnect();
      waitStatus(engine::TConnectStatus::Disconnected, kDownWait);
    }
    // The controller goes first: detach the logic from it.
    window.App().SetController(nullptr);
    controller.reset();
  }

  static app::ClientOptions Options(std::shared_ptr<platform::HttpSession> http) {
    app::ClientOptions options;
    options.http = std::move(http);
    return options;
  }

  engine::TConnectStatus status() { return window.App().ConnectStatus(); }
  bool waitStatus(engine::TConnectStatus wanted, std::chrono::milliseconds timeout) {
    return loop.processUntil([&] { return status() == wanted; }, timeout);
  }
  bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    return loop.processUntil(pred, timeout);
  }
  std::string logText() {
    log.Flush();
    return log.logText->toPlainText().toStdString();
  }

  // As the program does: the account requests and the profile download share it.
  std::shared_ptr<platform::HttpSession> http = std::make_shared<platform::HttpSession>();
  ui::QtMainLoop loop;
  ui::LogWindow log;
  ui::MainWindow window;
  std::unique_ptr<engine::ConnectionController> controller;
  QStringList messages;
  bool ended = false;
};

}  // namespace tarnwick::test
