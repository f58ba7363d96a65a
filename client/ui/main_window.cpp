#include "client/ui/main_window.h"

#include <QAbstractEventDispatcher>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QMovie>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <stdexcept>

#include "client/ui/log_window.h"
#include "client/ui/login_frame.h"
#include "client/ui/servers.h"
#include "client/ui/tray_icon.h"
#include "ui_main_window.h"
#include "utils/process_utils.h"

namespace tarnwick::ui {

using engine::TConnectState;
using engine::TConnectStatus;
using engine::TLogInStatus;

namespace {

const char* const kEnabledText = "Tarnwick is enabled, click to disable";
const char* const kDisabledText = "Tarnwick is disabled, click to enable";
const char* const kMoreOptions = "right click for more options";

// The program's directory: where its pictures, icons and flags lie.
QString ProgramDir() {
  return QCoreApplication::applicationDirPath();
}

}  // namespace

TfrmMain::TfrmMain(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      ui_(std::make_unique<Ui::TfrmMain>()) {
  ui_->setupUi(this);
  setAttribute(Qt::WA_StyledBackground);
  setFixedSize(341, 414);
  Panel2 = ui_->Panel2;
  txtLogInStatus = ui_->txtLogInStatus;
  btnLogOut = ui_->btnLogOut;
  txtMessage = ui_->txtMessage;
  Label2 = ui_->Label2;
  Label1 = ui_->Label1;
  Image1 = ui_->Image1;
  imgConnectStatus = ui_->imgConnectStatus;
  lblTimeCounter = ui_->lblTimeCounter;
  frmeLogin = ui_->frmeLogin;
  Panel1 = ui_->Panel1;
  cmbCountry = ui_->cmbCountry;
  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());

  // Creation: the busy animation runs from the start; the pictures come from the program's
  // directory; the status starts as Unknown and to be drawn.
  fields_.FProgramDir = ProgramDir().toStdString();
  busy_ = new QMovie(QString::fromStdString(fields_.FProgramDir) + "/busy.gif", {}, this);
  Image1->setMovie(busy_);
  busy_->start();
  setWindowIcon(QIcon(QString::fromStdString(fields_.FProgramDir) + "/tarnwick.png"));
  fields_.FConnectStatus = TConnectStatus::Unknown;
  fields_.FStateChanged = true;

  showMessage_ = [this](const QString& text) { QMessageBox::information(this, "Tarnwick", text); };
  trayProbe_ = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };

  Timer1 = new QTimer(this);
  Timer1->setSingleShot(true);
  connect(Timer1, &QTimer::timeout, this, &TfrmMain::Timer1Timer);
  timTimeCounter = new QTimer(this);
  timTimeCounter->setInterval(1000);
  connect(timTimeCounter, &QTimer::timeout, this, &TfrmMain::TimeCounterTick);

  CreateActions();
  CreateTray();
  SetBalloon({});

  // Key preview, and the clicks on the status picture: the window sees key presses before its
  // controls.
  qApp->installEventFilter(this);
  connect(cmbCountry, &QComboBox::activated, this, &TfrmMain::CountryChange);
  connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, this,
          &TfrmMain::OnIdle);
}

// The controller is made after the window and so is gone before it: it is not touched here.
TfrmMain::~TfrmMain() {
  qApp->removeEventFilter(this);
}

void TfrmMain::CreateActions() {
  actExit = new QAction("Exit", this);
  actLogIn = new QAction("Log In", this);
  actOpenMain = new QAction("Open", this);
  actConnect = new QAction("Connect", this);
  actLogout = new QAction("Log Out", this);
  connect(actExit, &QAction::triggered, this, [this] {
    FExitProgram = true;
    close();
  });
  connect(actLogIn, &QAction::triggered, this, [this] {
    DoLogIn(frmeLogin->edUsername->text().toStdString(),
            frmeLogin->edPassword->text().toStdString());
  });
  connect(actOpenMain, &QAction::triggered, this, &TfrmMain::ActOpenMainExecute);
  connect(actConnect, &QAction::triggered, this, &TfrmMain::ActConnectExecute);
  connect(actLogout, &QAction::triggered, this, &TfrmMain::LogOut);
  connect(frmeLogin->Button1, &QPushButton::clicked, actLogIn, &QAction::trigger);
  connect(btnLogOut, &QPushButton::clicked, actLogout, &QAction::trigger);
}

void TfrmMain::CreateTray() {
  PopupMenu1 = new QMenu(this);
  PopupMenu1->addAction(actOpenMain);
  PopupMenu1->addAction(actConnect);
  PopupMenu1->addSeparator();
  PopupMenu1->addAction(actExit);
  connect(PopupMenu1, &QMenu::aboutToShow, this, &TfrmMain::RefreshActions);

  TrayIcon1 = new TnldTray(this);
  TrayIcon1->setIcon(windowIcon());
  TrayIcon1->setToolTip("Tarnwick");
  TrayIcon1->setContextMenu(PopupMenu1);
  connect(TrayIcon1, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger) TrayMouseDown();
            if (reason == QSystemTrayIcon::DoubleClick) TrayDoubleClick();
          });
  TrayIcon1->show();
}

void TfrmMain::FormCreate() {
  // An OpenVPN left over from an earlier run, where the user's rights allow it.
  utils::KillProcessesByName("openvpn");
  const TStoredCredentials stored = credentials_.LoadCredentials();
  fields_.FUsername = stored.Username;
  fields_.FPassword = stored.Password;
  if (const std::string notice = credentials_.TakeNotice(); !notice.empty())
    Log(QString::fromStdString(notice));
  if (!fields_.FUsername.empty()) DoLogIn(fields_.FUsername, fields_.FPassword);
  LoadServerList();
}

void TfrmMain::SetLogWindow(TForm1* log) {
  log_ = log;
  if (!log_) return;
  for (const QString& line : pendingLog_) log_->AddLog(line);
  pendingLog_.clear();
}

void TfrmMain::SetMessageHandler(std::function<void(const QString&)> handler) {
  showMessage_ = std::move(handler);
}

void TfrmMain::SetTrayProbe(std::function<bool()> probe) {
  trayProbe_ = std::move(probe);
}

void TfrmMain::ShowMessage(const QString& text) {
  showMessage_(text);
}

void TfrmMain::Log(const QString& line) {
  if (log_)
    log_->AddLog(line);
  else
    pendingLog_.append(line);
}

QString TfrmMain::EnabledHint() const {
  return QString(kEnabledText) + "\n" + kMoreOptions;
}

QString TfrmMain::DisabledHint() const {
  return QString(kDisabledText) + "\n" + kMoreOptions;
}

void TfrmMain::LoadPicture(const QString& file) {
  const QString path = QString::fromStdString(fields_.FProgramDir) + "/" + file;
  QPixmap picture(path);
  if (picture.isNull())
    throw std::runtime_error("Cannot open file \"" + path.toStdString() + "\".");
  imgConnectStatus->setPixmap(picture);
  pictureFile_ = file;
}

void TfrmMain::LoadTrayIcon(const QString& file) {
  const QString path = QString::fromStdString(fields_.FProgramDir) + "/" + file;
  if (!QFile::exists(path))
    throw std::runtime_error("Cannot open file \"" + path.toStdString() + "\".");
  TrayIcon1->setIcon(QIcon(path));
  trayIconFile_ = file;
}

void TfrmMain::SetBalloon(const QString& text) {
  balloonText_ = text;
  if (!text.isEmpty()) TrayIcon1->showMessage("Tarnwick", text, QSystemTrayIcon::Information);
}

// ---- Status display ------------------------------------------------------------------------

void TfrmMain::UpdateState() {
  try {
    SetBalloon({});
    DrawStatus();
    SwitchLayout();
    lastError_.clear();
  } catch (const std::exception& error) {
    // A missing picture is an installation fault; say it once, not at every turn.
    const QString text = QString::fromStdString(error.what());
    if (text != lastError_) ShowMessage(text);
    lastError_ = text;
  }
}

void TfrmMain::DrawStatus() {
  if (FLogInStatus != TLogInStatus::LoggedIn) {
    Label1->hide();
    return;
  }
  if (!fields_.FStateChanged) return;
  switch (fields_.FConnectStatus) {
    case TConnectStatus::Connecting:
      imgConnectStatus->setToolTip({});
      Label1->setText("Connecting...");
      Label1->show();
      Image1->show();
      LoadPicture("connecting.png");
      fields_.FStateChanged = false;
      cmbCountry->setEnabled(false);
      cmbCountry->repaint();
      SetBalloon({});
      TrayIcon1->setToolTip({});
      LoadTrayIcon("yellow.ico");
      break;
    case TConnectStatus::Disconnecting:
      Label1->setText("Disconnecting");
      Label1->show();
      LoadPicture("connecting.png");
      fields_.FStateChanged = false;
      break;
    case TConnectStatus::Connected:
      Image1->hide();
      LoadPicture("connected.png");
      imgConnectStatus->setToolTip(EnabledHint());
      TrayIcon1->setToolTip(EnabledHint());
      fields_.FStateChanged = false;
      Label2->show();
      Label1->hide();
      cmbCountry->setEnabled(true);
      break;
    case TConnectStatus::Unknown:
    case TConnectStatus::Disconnected:
      Label1->show();
      Label2->hide();
      if (FConnectAfterDisconnected) {
        Image1->show();
        cmbCountry->setEnabled(false);
        FConnectAfterDisconnected = false;
        LoadPicture("connecting.png");
        ConnectToSelectedCountry();
        FReconnect = false;
      } else {
        UpdateConnectCaption();
        Image1->hide();
        LoadPicture("disconnected.png");
        imgConnectStatus->setToolTip(DisabledHint());
        TrayIcon1->setToolTip(DisabledHint());
        if (!FReconnect) {
          Label1->show();
          Label1->setText("Click to connect");
        }
        cmbCountry->setEnabled(true);
      }
      // Last, so that a Connecting status set by the connect request is drawn by the next
      // run, when the tunnel reports connecting.
      fields_.FStateChanged = false;
      break;
  }
}

void TfrmMain::SwitchLayout() {
  if (FLogInStatus == TLogInStatus::LoggedIn && txtLogInStatus->isHidden()) {
    fields_.FConnectStatus = TConnectStatus::Unknown;
    fields_.FStateChanged = true;
    SetBalloon({});
    LoadTrayIcon("red.ico");
    Image1->hide();
    txtLogInStatus->setText("You are logged in as " + QString::fromStdString(fields_.FUsername));
    txtLogInStatus->show();
    frmeLogin->hide();
    imgConnectStatus->show();
    Panel1->show();
    btnLogOut->show();
  } else if (FLogInStatus == TLogInStatus::NotLoggedIn && frmeLogin->isHidden()) {
    SetBalloon({});
    LoadTrayIcon("blue.ico");
    TrayIcon1->setToolTip("Tarnwick");
    Image1->hide();
    imgConnectStatus->hide();
    Panel1->hide();
    txtLogInStatus->hide();
    frmeLogin->show();
    frmeLogin->repaint();
    btnLogOut->hide();
    Label2->hide();
  }
}

void TfrmMain::UpdateConnectCaption() {
  if (fields_.FConnectStatus == TConnectStatus::Connected) actConnect->setText("Disconnect");
  if (fields_.FConnectStatus == TConnectStatus::Disconnected) actConnect->setText("Connect");
}

bool TfrmMain::NeedsUpdate() const {
  const bool loggedIn = FLogInStatus == TLogInStatus::LoggedIn;
  return (loggedIn && fields_.FStateChanged) || (loggedIn && txtLogInStatus->isHidden()) ||
         (!loggedIn && frmeLogin->isHidden());
}

void TfrmMain::RefreshActions() {
  const bool enabled = fields_.FConnectStatus != TConnectStatus::Connecting;
  if (actConnect->isEnabled() != enabled) actConnect->setEnabled(enabled);
}

// Runs each time the event loop is about to wait: the window catches up with its fields once
// per batch of events, and does nothing when nothing changed.
void TfrmMain::OnIdle() {
  RefreshActions();
  if (updateQueued_ || !isVisible() || !NeedsUpdate()) return;
  updateQueued_ = true;
  // Not from inside the dispatcher: the update may show a message box or make a request.
  QTimer::singleShot(0, this, [this] {
    updateQueued_ = false;
    if (isVisible()) UpdateState();
  });
}

// ---- Connecting and disconnecting ----------------------------------------------------------

void TfrmMain::ToggleConnection() {
  switch (fields_.FConnectStatus) {
    case TConnectStatus::Connected:
    case TConnectStatus::Connecting:
      RequestDisconnect();
      break;
    case TConnectStatus::Unknown:
    case TConnectStatus::Disconnected:
      RefreshActions();
      actConnect->trigger();
      break;
    case TConnectStatus::Disconnecting:
      break;
  }
}

void TfrmMain::ActConnectExecute() {
  // After a new login the caption can still read "Disconnect" from an earlier tunnel while
  // the status is Unknown; with nothing to take down, the action connects, as the window
  // invites ("Click to connect"), instead of toggling back here for ever.
  const auto status = fields_.FConnectStatus;
  if (actConnect->text() == "Disconnect" &&
      (status == TConnectStatus::Unknown || status == TConnectStatus::Disconnected))
    actConnect->setText("Connect");
  if (actConnect->text() == "Connect")
    ConnectToSelectedCountry();
  else
    ToggleConnection();
}

void TfrmMain::RequestDisconnect() {
  if (controller_) controller_->Disconnect();
}

void TfrmMain::ConnectToSelectedCountry() {
  if (controller_)
    controller_->SetOnConnectProgress(
        [this](TConnectState state, const std::string& msg) { ConnectProgress(state, msg); });
  try {
    const int entry = cmbCountry->currentIndex();
    const int flag = entry < 0 ? -1 : cmbCountry->itemData(entry).toInt();
    const std::string code = CountryCodeOfFlag(FLst, flag);
    const std::string answer = api_.RequestProfileUrl(fields_.FUsername, fields_.FPassword, code);
    if (IsAcceptedResponse(answer)) {
      if (controller_) controller_->Connect(answer);
    } else {
      ShowMessage("Invalid User Name or Password.");
      LogOut();
    }
  } catch (const std::exception& error) {
    ShowMessage("error " + QString::fromStdString(error.what()));
  }
}

void TfrmMain::ConnectProgress(TConnectState AConnectState, const std::string& AMsg) {
  SetBalloon({});
  switch (AConnectState) {
    case TConnectState::csConnected:
      SetBalloon({});
      LoadTrayIcon("green.ico");
      StartTimeCounter();
      UpdateConnectCaption();
      break;
    case TConnectState::csDisconnected:
      if (fields_.FDisconnectForClose) {
        FReadyToClose = true;
        actExit->trigger();
        return;
      }
      SetBalloon({});
      LoadTrayIcon("red.ico");
      StopTimeCounter();
      UpdateConnectCaption();
      // An attempt that failed before OpenVPN ran says why.
      if (!AMsg.empty()) ShowMessage(QString::fromStdString(AMsg));
      break;
    case TConnectState::csInit:
      UpdateConnectCaption();
      break;
  }
}

// ---- Login ---------------------------------------------------------------------------------

void TfrmMain::DoLogIn(const std::string& userName, const std::string& userPass) {
  if (userName.empty() || userPass.empty()) {
    ShowMessage("Please enter Username and Password.");
    return;
  }
  txtMessage->setText("Logging in...");
  txtMessage->repaint();
  try {
    const std::string answer = api_.RequestProfileUrl(userName, userPass, "US");
    if (IsAcceptedResponse(answer)) {
      fields_.FUsername = userName;
      fields_.FPassword = userPass;
      SaveCredentials();
      FLogInStatus = TLogInStatus::LoggedIn;
      UpdateState();
    } else {
      ShowMessage("Invalid User Name or Password.");
    }
  } catch (const std::exception& error) {
    ShowMessage("error " + QString::fromStdString(error.what()));
  }
  txtMessage->clear();
}

void TfrmMain::LogOut() {
  RequestDisconnect();
  fields_.FUsername.clear();
  fields_.FPassword.clear();
  SaveCredentials();
  frmeLogin->edUsername->clear();
  frmeLogin->edPassword->clear();
  FLogInStatus = TLogInStatus::NotLoggedIn;
  fields_.FStateChanged = true;
}

void TfrmMain::SaveCredentials() {
  credentials_.SaveCredentials(fields_.FUsername, fields_.FPassword);
  if (const std::string notice = credentials_.TakeNotice(); !notice.empty())
    Log(QString::fromStdString(notice));
}

// ---- Elapsed time --------------------------------------------------------------------------

void TfrmMain::StartTimeCounter() {
  FTimerStart = NowAsDateTime();
  timTimeCounter->start();
}

void TfrmMain::StopTimeCounter() {
  timTimeCounter->stop();
  lblTimeCounter->hide();
}

void TfrmMain::TimeCounterTick() {
  lblTimeCounter->setText(ElapsedText(FTimerStart, NowAsDateTime(), LocaleTimeSeparator()));
  if (lblTimeCounter->isHidden()) lblTimeCounter->show();
  lblTimeCounter->repaint();
}

// ---- Window, tray and keys -----------------------------------------------------------------

void TfrmMain::ActOpenMainExecute() {
  if (isVisible()) {
    raise();
    activateWindow();
    setWindowState(windowState() & ~Qt::WindowMinimized);
  } else {
    show();
  }
}

void TfrmMain::BringToFront() {
  if (!isVisible()) return;
  raise();
  activateWindow();
}

void TfrmMain::HandleCloseMessage(int wparam) {
  if (wparam == 5473)
    actExit->trigger();
  else
    close();
}

void TfrmMain::closeEvent(QCloseEvent* event) {
  if (!FExitProgram) {
    event->ignore();
    if (trayProbe_()) {
      hide();
      TrayIcon1->setVisible(true);
      SetBalloon("Tarnwick is minimized to tray");
    } else {
      // With no tray to come back from, a hidden window would be lost.
      showMinimized();
      if (!noTrayNoted_)
        Log("No system tray is available on this desktop, so closing the window minimizes it "
            "instead of hiding it to the tray.");
      noTrayNoted_ = true;
    }
    return;
  }
  const auto status = fields_.FConnectStatus;
  if (status == TConnectStatus::Unknown || status == TConnectStatus::Disconnected ||
      fields_.FDisconnectForClose) {
    event->accept();
    TrayIcon1->hide();
    emit ProgramEnded();
    return;
  }
  event->ignore();
  fields_.FDisconnectForClose = true;
  RequestDisconnect();
}

void TfrmMain::TrayMouseDown() {
  Timer1->start(QApplication::doubleClickInterval() + 100);
}

void TfrmMain::Timer1Timer() {
  Timer1->stop();
  if (FLogInStatus != TLogInStatus::LoggedIn) return;
  ToggleConnection();
  UpdateState();
}

void TfrmMain::TrayDoubleClick() {
  Timer1->stop();
  actOpenMain->trigger();
}

bool TfrmMain::eventFilter(QObject* watched, QEvent* event) {
  if (watched == imgConnectStatus &&
      (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonRelease)) {
    if (static_cast<QMouseEvent*>(event)->button() != Qt::LeftButton) return false;
    if (event->type() == QEvent::MouseButtonRelease) ToggleConnection();
    return true;
  }
  if (event->type() == QEvent::KeyPress && watched->isWidgetType() &&
      (watched == this || isAncestorOf(static_cast<QWidget*>(watched)))) {
    const auto* key = static_cast<QKeyEvent*>(event);
    const auto chord = Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier;
    if (key->key() == Qt::Key_F12 && key->modifiers() == chord) {
      if (log_) {
        log_->show();
        log_->raise();
      }
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace tarnwick::ui
