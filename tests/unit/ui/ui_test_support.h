#pragma once

// Shared pieces of the window tests: the application object and the event loop.

#include <QApplication>
#include <QString>
#include <QStringList>
#include <string>
#include <vector>

#include <functional>

#include "tests/unit/app/fake_controller.h"

namespace tarnwick::test {

// The one QApplication of a test program (offscreen), made on first use and destroyed at the
// end of the test run or by DestroyApp().
QApplication& App();
void DestroyApp();

// Serves the Qt event loop until pred holds or the timeout has passed; returns pred().
bool ProcessUntil(const std::function<bool()>& pred, int timeoutMs = 5000);

}  // namespace tarnwick::test
