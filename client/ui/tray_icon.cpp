#include "client/ui/tray_icon.h"

namespace tarnwick::ui {

TnldTray::TnldTray(QObject* owner) : QSystemTrayIcon(owner) {}

}  // namespace tarnwick::ui
