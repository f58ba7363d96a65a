#include "tests/unit/ui/ui_test_support.h"

#include <gtest/gtest.h>

#include <memory>

#include "client/ui/qt_main_loop.h"

namespace tarnwick::test {

namespace {

int argc = 1;
char name[] = "ui_test";
char* argv[] = {name, nullptr};
std::unique_ptr<QApplication> app;

// The application ends with the test run, before the exit handlers that tear down the
// thread storage it still needs.
class AppEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { DestroyApp(); }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new AppEnvironment);

}  // namespace

QApplication& App() {
  if (!app) app = std::make_unique<QApplication>(argc, argv);
  return *app;
}

void DestroyApp() {
  app.reset();
}

bool ProcessUntil(const std::function<bool()>& pred, int timeoutMs) {
  ui::QtMainLoop loop;
  return loop.processUntil(pred, std::chrono::milliseconds(timeoutMs));
}

}  // namespace tarnwick::test
