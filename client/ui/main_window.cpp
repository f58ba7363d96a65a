/*
 * The main window is a thin view over the client logic (app_): the constructor wires widgets,
 * actions, tray and timers to it, each user command goes to it, and it answers by calling Show
 * with a whole Display. Show applies every field and then keeps a copy in shown_, so the country
 * list, flags, timer and error balloon change only when their fields changed. Messages, balloons
 * and log lines also come from the logic; log lines are held until a log window is set. The logic
 * decides each close, and EndProgram hides everything once and emits ProgramEnded.
 */
#include "client/ui/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QMovie>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTimer>

#include "client/ui/log_window.h"
#include "client/ui/login_frame.h"
#include "client/ui/tray_icon.h"
#include "ui_main_window.h"

namespace tarnwick::ui {

namespace {

constexpr int kExitCloseArgument = 5473;

QString Q(const std::string& text) {
  return QString::fromStdString(text);
}

}  // namespace

char LocaleTimeSeparator() {
  // The first character between the hour and the minute in the locale's short time format.
  const QString format = QLocale().timeFormat(QLocale::ShortFormat);
  // Example: "HH:mm" skips both H's and gives ':'; "h.mm AP" gives '.'. A letter or non-ASCII
  // character in that place, or nothing but h, H and spaces from the hour on, gives ':'.
  const auto hour = format.indexOf(QRegularExpression("[hH]"));
  for (auto i = hour < 0 ? 0 : hour; i < format.size(); ++i) {
    const QChar c = format[i];
    if (c == 'h' || c == 'H' || c.isSpace()) continue;
    return c.isLetter() || c.unicode() > 127 ? ':' : c.toLatin1();
  }
  return ':';
}

MainWindow::MainWindow(platform::MainLoop& loop, app::ClientOptions options, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      ui_(std::make_unique<Ui::MainWindow>()) {
  ui_->setupUi(this);
  setAttribute(Qt::WA_StyledBackground);
  // The form is laid out for this fixed size; ShowStatusError places the error text at absolute
  // coordinates inside it.
  setFixedSize(341, 414);
  loggedInAs = ui_->loggedInAs;
  logOutButton = ui_->logOutButton;
  progressMessage = ui_->progressMessage;
  connectedLine = ui_->connectedLine;
  statusLine = ui_->statusLine;
  busyIndicator = ui_->busyIndicator;
  statusPicture = ui_->statusPicture;
  connectionTime = ui_->connectionTime;
  loginFrame = ui_->loginFrame;
  countryPanel = ui_->countryPanel;
  countryList = ui_->countryList;
  // Centred on the primary screen's free area; with no screen the form's position stays.
  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());

  // An empty programDir means the executable's folder; the pictures, busy animation and icons are
  // all loaded relative to it.
  if (options.programDir.empty())
    options.programDir = QCoreApplication::applicationDirPath().toStdString();
  programDir_ = Q(options.programDir);
  busy_ = new QMovie(programDir_ + "/busy.gif", {}, this);
  busyIndicator->setMovie(busy_);
  busy_->start();
  setWindowIcon(QIcon(programDir_ + "/tarnwick.png"));

  // Default hooks, replaceable through SetMessageHandler and SetTrayProbe.
  showMessage_ = [this](const QString& text) { QMessageBox::information(this, "Tarnwick", text); };
  trayProbe_ = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };

  trayClickTimer = new QTimer(this);
  trayClickTimer->setSingleShot(true);
  // Show starts and stops this timer as the Display asks; each tick only calls TimerTick.
  connectionTimer = new QTimer(this);
  connectionTimer->setInterval(1000);
  // Never early: the first tick shows one full second.
  connectionTimer->setTimerType(Qt::PreciseTimer);

  CreateActions();
  CreateTray();

  // Key preview, and the clicks on the status picture.
  qApp->installEventFilter(this);
  // activated fires on the user's choice, not on setCurrentIndex, so the logic hears only real
  // picks.
  connect(countryList, &QComboBox::activated, this,
          [this](int index) { app_->SelectCountry(index); });
  // The logic gets this window as its view and the options with programDir filled in.
  app_ = std::make_unique<app::ClientApp>(loop, *this, std::move(options));
  connect(trayClickTimer, &QTimer::timeout, this, [this] { app_->TrayClick(); });
  connect(connectionTimer, &QTimer::timeout, this, [this] { app_->TimerTick(); });
}

MainWindow::~MainWindow() {
  // The application-wide filter goes first, so no event reaches eventFilter while app_ is being
  // destroyed.
  qApp->removeEventFilter(this);
  app_.reset();
}

void MainWindow::CreateActions() {
  exitAction = new QAction("Exit", this);
  logInAction = new QAction("Log In", this);
  openAction = new QAction("Open", this);
  connectAction = new QAction("Connect", this);
  logOutAction = new QAction("Log Out", this);
  connect(exitAction, &QAction::triggered, this, [this] { app_->Exit(); });
  connect(logInAction, &QAction::triggered, this, [this] {
    app_->LogIn(loginFrame->userNameBox->text().toStdString(),
                loginFrame->passwordBox->text().toStdString());
  });
  connect(openAction, &QAction::triggered, this, &MainWindow::OpenWindow);
  connect(connectAction, &QAction::triggered, this, [this] { app_->ConnectCommand(); });
  connect(logOutAction, &QAction::triggered, this, [this] { app_->LogOut(); });
  lockdownAction = new QAction(this);
  localNetworkAction = new QAction(this);
  settingsNoteAction = new QAction(this);
  // Both setting items start greyed out until a Display enables them.
  for (QAction* item : {lockdownAction, localNetworkAction}) {
    item->setCheckable(true);
    item->setEnabled(false);
  }
  settingsNoteAction->setEnabled(false);
  settingsNoteAction->setVisible(false);
  // The check shows what the service has in force: the click only asks for the change.
  connect(lockdownAction, &QAction::triggered, this,
          [this](bool on) { app_->ChangeServiceSetting(protocol::SettingName::Lockdown, on); });
  connect(localNetworkAction, &QAction::triggered, this, [this](bool on) {
    app_->ChangeServiceSetting(protocol::SettingName::AllowLocalNetwork, on);
  });
  // The buttons trigger the actions, so a button press and a menu item run the same command.
  connect(loginFrame->logInButton, &QPushButton::clicked, logInAction, &QAction::trigger);
  connect(logOutButton, &QPushButton::clicked, logOutAction, &QAction::trigger);
}

void MainWindow::CreateTray() {
  trayMenu = new QMenu(this);
  trayMenu->addAction(openAction);
  trayMenu->addAction(connectAction);
  trayMenu->addSeparator();
  trayMenu->addAction(lockdownAction);
  trayMenu->addAction(localNetworkAction);
  trayMenu->addAction(settingsNoteAction);
  trayMenu->addSeparator();
  trayMenu->addAction(exitAction);

  windowMenu = new QMenu(this);
  windowMenu->addAction(lockdownAction);
  windowMenu->addAction(localNetworkAction);
  windowMenu->addAction(settingsNoteAction);
  // A right click on the window opens the same setting items the tray menu has.
  setContextMenuPolicy(Qt::CustomContextMenu);
  connect(this, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { windowMenu->popup(mapToGlobal(at)); });
  for (QMenu* menu : {trayMenu, windowMenu}) {
    // The greyed items' hints say why.
    menu->setToolTipsVisible(true);
    // Another user, or the service, may have changed the settings since they were read.
    connect(menu, &QMenu::aboutToShow, this, [this] { app_->ReadServiceSettings(); });
  }

  trayIcon = new TrayIcon(this);
  trayIcon->setIcon(windowIcon());
  trayIcon->setToolTip("Tarnwick");
  trayIcon->setContextMenu(trayMenu);
  connect(trayIcon, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            // A single click waits the double-click interval plus 100 ms (400 ms gives 500 ms)
            // before TrayClick runs, so a double click can still cancel it.
            if (reason == QSystemTrayIcon::Trigger)
              trayClickTimer->start(QApplication::doubleClickInterval() + 100);
            if (reason == QSystemTrayIcon::DoubleClick) {
              // The pending single click is dropped.
              trayClickTimer->stop();
              openAction->trigger();
            }
          });
  trayIcon->show();
}

void MainWindow::SetLogWindow(LogWindow* log) {
  log_ = log;
  if (!log_) return;
  // Lines logged before a log window existed are replayed into it in order.
  for (const QString& line : pendingLog_) log_->AddLog(line);
  pendingLog_.clear();
}

void MainWindow::SetMessageHandler(std::function<void(const QString&)> handler) {
  showMessage_ = std::move(handler);
}

void MainWindow::SetTrayProbe(std::function<bool()> probe) {
  trayProbe_ = std::move(probe);
}

// ---- What the logic says to show -----------------------------------------------------------

void MainWindow::Show(const app::Display& d) {
  // statusLayout switches between the login frame and the logged-in status widgets.
  const bool status = d.statusLayout;
  loginFrame->setVisible(!status);
  loggedInAs->setText(Q(d.loggedInAs));
  loggedInAs->setVisible(status);
  logOutButton->setVisible(status);
  statusPicture->setVisible(status);
  countryPanel->setVisible(status);
  progressMessage->setText(Q(d.message));
  busyIndicator->setVisible(d.busy);
  statusLine->setText(Q(d.statusLine));
  statusLine->setVisible(d.statusLineShown);
  ShowStatusError(d);
  connectedLine->setVisible(d.connectedLineShown);
  ShowPicture(d.picture);
  statusPicture->setToolTip(Q(d.pictureHint));
  ShowTrayIcon(d.trayIcon);
  trayIcon->setToolTip(Q(d.trayHint));
  ShowCountries(d);
  connectAction->setText(Q(d.connectCaption));
  connectAction->setEnabled(d.connectEnabled);
  ShowSettings(d);
  connectionTime->setText(Q(d.timerText));
  connectionTime->setVisible(d.timerShown);
  // The timer restarts when timerStarts differs from the last shown value, so a new count begins
  // with a full second; a running timer with the same mark is left alone.
  if (d.timerRunning && (!connectionTimer->isActive() || d.timerStarts != shown_.timerStarts))
    connectionTimer->start();
  if (!d.timerRunning) connectionTimer->stop();
  // shown_ is the baseline every later Show compares with; it is taken last, because the helpers
  // above read the previous value.
  shown_ = d;
}

// Why a connect failed: under the picture, in the room the connection time has while
// connected, wrapped, in a dark red that reads as an error; from the tray when the window is
// hidden. Otherwise the status line keeps its place and look from the form.
void MainWindow::ShowStatusError(const app::Display& d) {
  // The form's geometry and style are captured once, at the first call, and restored whenever no
  // error is shown.
  if (statusLineHome_.isNull()) {
    statusLineHome_ = statusLine->geometry();
    statusLineStyle_ = statusLine->styleSheet();
  }
  const bool error = d.statusLineIsError && d.statusLineShown;
  if (error) {
    statusLine->setGeometry(10, 272, 321, 78);
    statusLine->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    statusLine->setStyleSheet(
        "font-family: Tahoma; font-weight: bold; font-size: 12px; color: #b00020;");
  } else {
    statusLine->setGeometry(statusLineHome_);
    statusLine->setAlignment(Qt::AlignCenter);
    statusLine->setStyleSheet(statusLineStyle_);
  }
  // A balloon is raised only when an error appears or its text changes, and only while the window
  // is hidden; repeated Shows of one error stay quiet.
  const bool isNew = error && (!shown_.statusLineIsError || shown_.statusLine != d.statusLine);
  if (isNew && !isVisible()) {
    balloonText_ = Q(d.statusLine);
    trayIcon->showMessage("Tarnwick", balloonText_, QSystemTrayIcon::Warning);
  }
}

void MainWindow::ShowSettings(const app::Display& d) {
  const auto show = [](QAction* action, const app::SettingItem& item) {
    action->setText(Q(item.caption));
    action->setChecked(item.checked);
    action->setEnabled(item.enabled);
    // An item with no hint uses its caption as its tool tip.
    action->setToolTip(item.hint.empty() ? Q(item.caption) : Q(item.hint));
  };
  show(lockdownAction, d.lockdown);
  show(localNetworkAction, d.localNetwork);
  // An '&' in the reason is its own, not a mnemonic.
  settingsNoteAction->setText(Q(d.settingsNote).replace("&", "&&"));
  settingsNoteAction->setToolTip(Q(d.settingsNote));
  settingsNoteAction->setVisible(!d.settingsNote.empty());
}

void MainWindow::ShowPicture(const std::string& file) {
  // A name already shown is not loaded again; a failed load leaves pictureFile_ unchanged, so the
  // next Show tries again.
  if (file.empty() || Q(file) == pictureFile_) return;
  const QString path = programDir_ + "/" + Q(file);
  const QPixmap picture(path);
  if (picture.isNull()) return ReportMissing(path);
  statusPicture->setPixmap(picture);
  pictureFile_ = Q(file);
}

void MainWindow::ShowTrayIcon(const std::string& file) {
  if (file.empty() || Q(file) == trayIconFile_) return;
  const QString path = programDir_ + "/" + Q(file);
  // The tray icon is checked only for the file's existence, not for a readable picture.
  if (!QFile::exists(path)) return ReportMissing(path);
  trayIcon->setIcon(QIcon(path));
  trayIconFile_ = Q(file);
}

void MainWindow::ReportMissing(const QString& path) {
  // A path is reported once in a row; the same path again stays silent until another path goes
  // missing.
  if (path == lastMissing_) return;
  lastMissing_ = path;
  ShowMessage("Cannot open file \"" + path.toStdString() + "\".");
}

void MainWindow::ShowMessage(const std::string& text) {
  showMessage_(Q(text));
}

void MainWindow::ShowBalloon(const std::string& text) {
  balloonText_ = Q(text);
  trayIcon->showMessage("Tarnwick", balloonText_, QSystemTrayIcon::Information);
}

void MainWindow::ClearLoginBoxes() {
  loginFrame->userNameBox->clear();
  loginFrame->passwordBox->clear();
}

void MainWindow::AddLog(const std::string& line) {
  if (log_)
    log_->AddLog(line);
  else
    pendingLog_.append(Q(line));
}

void MainWindow::EndProgram(int code) {
  // ending_ makes the end happen once and makes closeEvent accept every later close.
  if (ending_) return;
  ending_ = true;
  trayIcon->hide();
  hide();
  // main receives this queued, so the exit takes effect after this call returns.
  emit ProgramEnded(code);
}

// ---- Window, tray and keys -----------------------------------------------------------------

void MainWindow::OpenWindow() {
  // A shown window is raised, activated and unminimized; a hidden one is only shown.
  if (isVisible()) {
    raise();
    activateWindow();
    setWindowState(windowState() & ~Qt::WindowMinimized);
  } else {
    show();
  }
}

void MainWindow::BringToFront() {
  // A hidden window stays hidden: another instance's front request raises only a visible one.
  if (!isVisible()) return;
  raise();
  activateWindow();
}

void MainWindow::HandleCloseMessage(int wparam) {
  // Only kExitCloseArgument ends the program through the logic; any other value is an ordinary
  // close, which closeEvent hands to the logic.
  if (wparam == kExitCloseArgument)
    app_->Exit();
  else
    close();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // After EndProgram every close is accepted without asking the logic.
  if (ending_) return event->accept();
  // Refused by default; only the End answer accepts it. The tray probe tells the logic whether
  // hiding to the tray is possible.
  event->ignore();
  switch (app_->CloseRequested(trayProbe_())) {
    case app::CloseAnswer::HideToTray:
      hide();
      // The tray icon is made visible so a hidden window can be reopened.
      trayIcon->setVisible(true);
      break;
    case app::CloseAnswer::Minimize:
      showMinimized();
      break;
    case app::CloseAnswer::Wait:
      break;
    case app::CloseAnswer::End:
      event->accept();
      break;
  }
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == statusPicture &&
      (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonRelease)) {
    // Other buttons pass through; the left press is swallowed and the release toggles, so one
    // click toggles once.
    if (static_cast<QMouseEvent*>(event)->button() != Qt::LeftButton) return false;
    if (event->type() == QEvent::MouseButtonRelease) app_->ToggleConnection();
    return true;
  }
  // The filter sits on the application, so it sees keys for this window and any widget inside it
  // before the focused widget does.
  if (event->type() == QEvent::KeyPress && watched->isWidgetType() &&
      (watched == this || isAncestorOf(static_cast<QWidget*>(watched)))) {
    const auto* key = static_cast<QKeyEvent*>(event);
    const auto chord = Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier;
    // Exactly Ctrl+Shift+Alt+F12 shows and raises the log window; the key is consumed even when no
    // log window is set.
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
