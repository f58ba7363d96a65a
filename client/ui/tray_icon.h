#pragma once

#include <QSystemTrayIcon>

namespace tarnwick::ui {

// The client's tray icon (TrayIcon1, class TnldTray). Its image and hint are set by the main
// window's status display; clicks are handled by the main window (single click toggles the
// connection, double click opens the window, right click shows the menu).
class TrayIcon : public QSystemTrayIcon {
  Q_OBJECT

 public:
  explicit TrayIcon(QObject* owner);
};

}  // namespace tarnwick::ui
