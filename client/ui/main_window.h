#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QSystemTrayIcon>
#include <QVector>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/engine/connection_controller.h"
#include "client/engine/types.h"
#include "client/engine/window_fields.h"
#include "client/ui/account_api.h"
#include "client/ui/credentials.h"

class QAction;
class QComboBox;
class QFrame;
class QLabel;
class QMenu;
class QMovie;
class QPushButton;
class QTimer;
namespace Ui {
class TfrmMain;
}

namespace tarnwick::ui {

class TForm1;
class TFrame1;
class TnldTray;

// The elapsed time from startDays to nowDays (date-time values in days) as "hh:nn:ss" with
// the given separator, modulo one day, milliseconds dropped.
QString ElapsedText(double startDays, double nowDays, QChar separator);
// The current local date and time in days since 1899-12-30.
double NowAsDateTime();
// The time separator of the user's locale (':' in most).
QChar LocaleTimeSeparator();

// The main window frmMain: the login layout (login frame) or the status layout (status
// picture, status line, country list, elapsed time), the tray icon with its menu, and the
// program's Exit. What it shows follows from the login status, the connection status in
// Fields() and the change flag FStateChanged, through UpdateState, which runs after each
// batch of events while the window is shown and costs nothing when nothing changed.
// The connection controller writes Fields() and reports through ConnectProgress.
// Everything here runs on the main thread.
class TfrmMain : public QWidget {
  Q_OBJECT

 public:
  explicit TfrmMain(QWidget* parent = nullptr);
  ~TfrmMain() override;

  // The creation steps that reach outside the window: ends stray OpenVPN processes, logs in
  // with the stored credentials, loads the country list. Run once by the program entry.
  void FormCreate();

  // The window's public fields, handed to the connection controller.
  engine::TMainWindowFields& Fields() { return fields_; }
  void SetController(engine::IConnectionController* controller) { controller_ = controller; }
  void SetLogWindow(TForm1* log);
  // How messages reach the user; a modal message box unless replaced.
  void SetMessageHandler(std::function<void(const QString&)> handler);
  // Whether the desktop has a tray to hide into; QSystemTrayIcon's answer unless replaced.
  void SetTrayProbe(std::function<bool()> probe);

  void UpdateState();
  void UpdateConnectCaption();
  void ToggleConnection();
  void RequestDisconnect();
  void ConnectToSelectedCountry();
  void ConnectProgress(engine::TConnectState AConnectState, const std::string& AMsg);

  void DoLogIn(const std::string& userName, const std::string& userPass);
  void LogOut();
  void LoadServerList();

  void StartTimeCounter();
  void StopTimeCounter();
  // The time counter's tick: shows the elapsed time since FTimerStart.
  void TimeCounterTick();

  // A second start asks for the window: brought to the front when shown, else left hidden.
  void BringToFront();
  // A close request with its argument: EXIT_CLOSE_WPARAM exits, anything else closes
  // (which hides the window to the tray).
  void HandleCloseMessage(int wparam);

  // Tray clicks: a left press starts Timer1 (double-click time + 100 ms); when it fires,
  // the connection is toggled if logged in. A double click drops the pending toggle and
  // opens the window.
  void TrayMouseDown();
  void TrayDoubleClick();

  engine::TLogInStatus LogInStatus() const { return FLogInStatus; }
  bool ExitProgram() const { return FExitProgram; }
  bool ReadyToClose() const { return FReadyToClose; }
  bool Reconnect() const { return FReconnect; }
  bool ConnectAfterDisconnected() const { return FConnectAfterDisconnected; }
  // Set when the country list could not be downloaded: the program is to end.
  bool TerminateRequested() const { return terminateRequested_; }
  // The picture file last loaded into imgConnectStatus, and the tray icon's file.
  const QString& PictureFile() const { return pictureFile_; }
  const QString& TrayIconFile() const { return trayIconFile_; }
  const QString& BalloonText() const { return balloonText_; }
  // The lines of the flags file, and the flag images that belong to them line by line.
  const std::vector<std::string>& FlagLines() const { return FLst; }
  const QVector<QPixmap>& ImageList1() const { return flagImages_; }

  // When the tunnel came up (date-time in days); the time counter shows the time since.
  double FTimerStart = 0;

  // Controls and components, as placed on the form.
  QFrame* Panel2;
  QLabel* txtLogInStatus;
  QPushButton* btnLogOut;
  QLabel* txtMessage;
  QLabel* Label2;
  QLabel* Label1;
  QLabel* Image1;
  QLabel* imgConnectStatus;
  QLabel* lblTimeCounter;
  TFrame1* frmeLogin;
  QFrame* Panel1;
  QComboBox* cmbCountry;
  QAction* actExit;
  QAction* actLogIn;
  QAction* actOpenMain;
  QAction* actConnect;
  QAction* actLogout;
  QMenu* PopupMenu1;
  TnldTray* TrayIcon1;
  QTimer* Timer1;
  QTimer* timTimeCounter;

 signals:
  // The Exit command has been carried out: the program is to end now.
  void ProgramEnded();

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void CreateActions();
  void CreateTray();
  void DrawStatus();
  void SwitchLayout();
  void ActConnectExecute();
  void ActOpenMainExecute();
  void Timer1Timer();
  void CountryChange(int index);
  void LoadFlagImages();
  QIcon FlagIcon(int flag) const;
  void SaveCredentials();
  void OnIdle();
  bool NeedsUpdate() const;
  void RefreshActions();
  void ShowMessage(const QString& text);
  void Log(const QString& line);
  // Load a picture or icon from the program's directory; throw when the file is missing.
  void LoadPicture(const QString& file);
  void LoadTrayIcon(const QString& file);
  void SetBalloon(const QString& text);
  QString EnabledHint() const;
  QString DisabledHint() const;

  std::unique_ptr<Ui::TfrmMain> ui_;
  engine::TMainWindowFields fields_;
  engine::IConnectionController* controller_ = nullptr;
  TForm1* log_ = nullptr;
  QStringList pendingLog_;
  std::function<void(const QString&)> showMessage_;
  std::function<bool()> trayProbe_;
  TAccountApi api_;
  TCredentialStore credentials_;
  QMovie* busy_;

  bool FReadyToClose = false;
  bool FReconnect = false;
  engine::TLogInStatus FLogInStatus = engine::TLogInStatus::NotLoggedIn;
  bool FExitProgram = false;
  std::vector<std::string> FLst;
  bool FConnectAfterDisconnected = false;

  QVector<QPixmap> flagImages_;
  int countryIndex_ = -1;
  bool terminateRequested_ = false;
  bool updateQueued_ = false;
  bool noTrayNoted_ = false;
  QString pictureFile_;
  QString trayIconFile_;
  QString balloonText_;
  QString lastError_;
};

}  // namespace tarnwick::ui
