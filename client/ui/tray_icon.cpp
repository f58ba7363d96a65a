/*
 * Constructs the tray icon as a QSystemTrayIcon owned by the given object.
 */
#include "client/ui/tray_icon.h"

namespace tarnwick::ui {

TrayIcon::TrayIcon(QObject* owner) : QSystemTrayIcon(owner) {}

}  // namespace tarnwick::ui
