#pragma once

#include <QSystemTrayIcon>

namespace tarnwick::ui {

// The client's tray icon. Its image and hint are set by the main window's status display;
// clicks are handled by the main window (single click toggles the connection, double click
// opens the window, right click shows the menu).
class TnldTray : public QSystemTrayIcon {
  Q_OBJECT

 public:
  explicit TnldTray(QObject* owner);
};

}  // namespace tarnwick::ui
