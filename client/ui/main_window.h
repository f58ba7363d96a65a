#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QVector>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "client/app/client_app.h"
#include "client/app/client_view.h"

class QAction;
class QComboBox;
class QFrame;
class QLabel;
class QMenu;
class QMovie;
class QPushButton;
class QTimer;
namespace Ui {
class MainWindow;
}

namespace tarnwick::ui {

class LogWindow;
class LoginFrame;
class TrayIcon;

// The time separator of the user's locale (':' in most).
char LocaleTimeSeparator();

// The main window (frmMain) with its tray icon and menu: a thin view over the client's logic
// (app::ClientApp, which it owns). It draws what the logic says and forwards the user's
// clicks; it keeps no state of its own. Main thread only.
class MainWindow : public QWidget, public app::ClientView {
  Q_OBJECT

 public:
  // An empty programDir in options means the program's own directory, where the pictures,
  // icons and flags lie.
  explicit MainWindow(platform::MainLoop& loop, app::ClientOptions options = {},
                      QWidget* parent = nullptr);
  ~MainWindow() override;

  app::ClientApp& App() { return *app_; }
  void SetLogWindow(LogWindow* log);
  // How messages reach the user; a modal message box unless replaced.
  void SetMessageHandler(std::function<void(const QString&)> handler);
  // Whether the desktop has a tray to hide into; QSystemTrayIcon's answer unless replaced.
  void SetTrayProbe(std::function<bool()> probe);

  // A second start asks for the window: brought to the front when shown, else left hidden.
  void BringToFront();
  // A close request with its argument: 5473 exits, anything else closes (which hides the
  // window to the tray).
  void HandleCloseMessage(int wparam);

  // app::ClientView
  void Show(const app::Display& display) override;
  void ShowMessage(const std::string& text) override;
  void ShowBalloon(const std::string& text) override;
  void ClearLoginBoxes() override;
  void AddLog(const std::string& line) override;
  void EndProgram(int code) override;

  // The picture file shown in the status picture, and the tray icon's file.
  const QString& PictureFile() const { return pictureFile_; }
  const QString& TrayIconFile() const { return trayIconFile_; }
  const QString& BalloonText() const { return balloonText_; }
  // The flag images, line by line of the flags file.
  const QVector<QPixmap>& FlagImages() const { return flagImages_; }

  // Controls, by role.
  QLabel* loggedInAs;
  QPushButton* logOutButton;
  QLabel* progressMessage;
  QLabel* connectedLine;
  QLabel* statusLine;
  QLabel* busyIndicator;
  QLabel* statusPicture;
  QLabel* connectionTime;
  LoginFrame* loginFrame;
  QFrame* countryPanel;
  QComboBox* countryList;
  QAction* exitAction;
  QAction* logInAction;
  QAction* openAction;
  QAction* connectAction;
  QAction* logOutAction;
  // The service's protection settings, checkable, in the tray menu and the window's menu; the
  // note says why they are greyed (hidden when they are not).
  QAction* lockdownAction;
  QAction* localNetworkAction;
  QAction* settingsNoteAction;
  QMenu* trayMenu;
  // The window's context menu (a right click on the window).
  QMenu* windowMenu;
  TrayIcon* trayIcon;
  // Tells a single click on the tray icon from a double click.
  QTimer* trayClickTimer;
  // Ticks the connection timer once a second.
  QTimer* connectionTimer;

 signals:
  // The program is to end now, with this exit code.
  void ProgramEnded(int code);

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void CreateActions();
  void CreateTray();
  void OpenWindow();
  void ShowCountries(const app::Display& display);
  void ShowSettings(const app::Display& display);
  void ShowPicture(const std::string& file);
  void ShowStatusError(const app::Display& d);
  void ShowTrayIcon(const std::string& file);
  void LoadFlagImages(const std::vector<std::string>& lines);
  QIcon FlagIcon(int flag) const;
  // Says an installation fault (a missing picture) once, not at every change.
  void ReportMissing(const QString& path);

  std::unique_ptr<Ui::MainWindow> ui_;
  QString programDir_;
  LogWindow* log_ = nullptr;
  QStringList pendingLog_;
  std::function<void(const QString&)> showMessage_;
  std::function<bool()> trayProbe_;
  QMovie* busy_;
  app::Display shown_;
  QVector<QPixmap> flagImages_;
  QString pictureFile_;
  QString trayIconFile_;
  QString balloonText_;
  // The status line's place and look in the form, for when it shows no error.
  QRect statusLineHome_;
  QString statusLineStyle_;
  QString lastMissing_;
  bool ending_ = false;
  // Last: made when the window is complete, gone before the controls are.
  std::unique_ptr<app::ClientApp> app_;
};

}  // namespace tarnwick::ui
