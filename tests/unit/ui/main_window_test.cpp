// The main window offscreen as a view over the client's logic: the widgets each display state
// shows, the clicks it forwards, tray clicks, close and exit, the key chord, the country list's
// drawing, and that the window keeps painting while the account service is slow. The flows
// themselves are tested on the logic alone (tests/unit/app).
#include <gtest/gtest.h>

#include <QAbstractItemDelegate>
#include <QAction>
#include <QComboBox>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyleOptionViewItem>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "client/ui/log_window.h"
#include "client/ui/login_frame.h"
#include "client/ui/main_window.h"
#include "client/ui/qt_main_loop.h"
#include "client/ui/tray_icon.h"
#include "tests/integration/ui/account_service.h"
#include "tests/unit/ui/ui_test_support.h"

namespace tarnwick::test {
namespace {

using engine::TConnectStatus;
using nlohmann::json;
using ui::MainWindow;

const char* const kProfileUrl = "http://127.0.0.1:9/profile.ovpn";
// Tooltip texts for the picture and tray icon while connected and while not.
const QString kEnabledHint = "Tarnwick is enabled, click to disable\nright click for more options";
const QString kDisabledHint = "Tarnwick is disabled, click to enable\nright click for more options";

// Builds the account service's script: the given answer for GetOVPN and three countries for
// GetVPNServers, the last with code "zz", which the country list test expects to have no flag.
json Plan(const json& getOvpn) {
  return {
      {"GetOVPN", {getOvpn}},
      {"GetVPNServers",
       {Answer(
           200,
           R"([{"code":"us","name":"United States"},{"code":"DE","name":"Germany"},{"code":"zz","name":"Nowhere"}])")}}};
}

class MainWindowTest : public ::testing::Test {
 protected:
  // One application and one account service serve the whole suite; each window changes only the
  // service's plan.
  static void SetUpTestSuite() {
    App();
    service_ = std::make_unique<AccountService>();
  }
  static void TearDownTestSuite() { service_.reset(); }

  void SetUp() override { Make(Answer(200, kProfileUrl)); }

  // Rebuilds the window from scratch with a new plan; the old window is destroyed first, before
  // the plan and its state change, and tests call it again to start over.
  void Make(const json& loginAnswer) {
    window_.reset();
    service_->SetPlan(Plan(loginAnswer));
    messages_.clear();
    ended_ = 0;
    trayAvailable_ = true;
    log_ = std::make_unique<ui::LogWindow>();
    app::ClientOptions options;
    options.accountUrl = service_->BaseUrl();
    options.settingsFile = settings_.file("Tarnwick.conf");
    // Removing the settings file means no stored login, so each window opens on the login frame.
    std::filesystem::remove(options.settingsFile);  // no stored login
    window_ = std::make_unique<MainWindow>(loop_, options);
    // Connect and disconnect requests go to fake_, which records them; the test then tells it when
    // the tunnel is up, down or failed.
    window_->App().SetController(&fake_);
    window_->SetLogWindow(log_.get());
    window_->SetMessageHandler([this](const QString& text) { messages_ << text; });
    // The probe reads trayAvailable_ on each call, so a test can change whether a tray exists
    // after the window is built.
    window_->SetTrayProbe([this] { return trayAvailable_; });
    QObject::connect(window_.get(), &MainWindow::ProgramEnded, [this] { ++ended_; });
    window_->App().Start();
    // A failed ASSERT here returns from Make only, so the caller's later assertions still report
    // the state.
    ASSERT_TRUE(ProcessUntil([&] { return !window_->App().Starting(); }));
    window_->show();
  }

  void TearDown() override {
    // The window goes before the log window it was given.
    window_.reset();
    log_.reset();
  }

  // Logs in through the login frame: Enter in the password box presses Log In.
  void LogIn() {
    window_->loginFrame->userNameBox->setText("demo");
    window_->loginFrame->passwordBox->setText("secret");
    // Emitting returnPressed stands in for Enter, which the login frame ties to Log In.
    emit window_->loginFrame->passwordBox->returnPressed();
    // Stops waiting on either outcome; a message means the login failed, and the next assertion
    // prints it.
    ASSERT_TRUE(ProcessUntil([&] { return window_->App().LoggedIn() || !messages_.isEmpty(); }));
    ASSERT_TRUE(window_->App().LoggedIn()) << messages_.join("|").toStdString();
  }

  void ClickPicture() {
    // A press and release at (80, 80) inside the status picture make one click.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(80, 80), QPointF(80, 80), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(80, 80), QPointF(80, 80),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(window_->statusPicture, &press);
    QApplication::sendEvent(window_->statusPicture, &release);
  }

  void Connect() {
    LogIn();
    ClickPicture();
    ASSERT_TRUE(ProcessUntil([&] { return fake_.connects.size() == 1; }));
    // Reports the tunnel up straight after the single connect request.
    fake_.ReportConnected();
  }

  static std::unique_ptr<AccountService> service_;
  TempDir settings_;
  ui::QtMainLoop loop_;
  FakeController fake_;
  std::unique_ptr<ui::LogWindow> log_;
  std::unique_ptr<MainWindow> window_;
  QStringList messages_;
  bool trayAvailable_ = true;
  int ended_ = 0;
};

std::unique_ptr<AccountService> MainWindowTest::service_;

TEST_F(MainWindowTest, LayoutsAndStatusesShowTheirWidgets) {
  EXPECT_FALSE(window_->loginFrame->isHidden());
  EXPECT_TRUE(window_->statusPicture->isHidden());
  EXPECT_TRUE(window_->countryPanel->isHidden());
  EXPECT_TRUE(window_->logOutButton->isHidden());
  EXPECT_TRUE(window_->loggedInAs->isHidden());

  LogIn();
  EXPECT_TRUE(window_->loginFrame->isHidden());
  EXPECT_FALSE(window_->statusPicture->isHidden());
  EXPECT_FALSE(window_->countryPanel->isHidden());
  EXPECT_FALSE(window_->logOutButton->isHidden());
  EXPECT_EQ(window_->loggedInAs->text(), "You are logged in as demo");
  EXPECT_EQ(window_->statusLine->text(), "Click to connect");
  EXPECT_FALSE(window_->statusLine->isHidden());
  EXPECT_EQ(window_->PictureFile(), "disconnected.png");
  EXPECT_EQ(window_->statusPicture->toolTip(), kDisabledHint);
  EXPECT_EQ(window_->trayIcon->toolTip(), kDisabledHint);
  EXPECT_EQ(window_->TrayIconFile(), "red.ico");
  EXPECT_EQ(window_->connectAction->text(), "Connect");

  // The picture click starts a connect: the window shows connecting and disables the country list
  // and the tray's connect action until the tunnel reports back.
  ClickPicture();
  ASSERT_TRUE(ProcessUntil([&] { return fake_.connects.size() == 1; }));
  EXPECT_EQ(window_->statusLine->text(), "Connecting...");
  EXPECT_FALSE(window_->busyIndicator->isHidden());
  EXPECT_EQ(window_->PictureFile(), "connecting.png");
  EXPECT_EQ(window_->TrayIconFile(), "yellow.ico");
  EXPECT_FALSE(window_->countryList->isEnabled());
  EXPECT_FALSE(window_->connectAction->isEnabled());

  fake_.ReportConnected();
  EXPECT_TRUE(window_->statusLine->isHidden());
  EXPECT_FALSE(window_->connectedLine->isHidden());
  EXPECT_TRUE(window_->busyIndicator->isHidden());
  EXPECT_EQ(window_->PictureFile(), "connected.png");
  EXPECT_EQ(window_->statusPicture->toolTip(), kEnabledHint);
  EXPECT_EQ(window_->TrayIconFile(), "green.ico");
  EXPECT_EQ(window_->connectAction->text(), "Disconnect");
  EXPECT_TRUE(window_->connectionTimer->isActive());
  EXPECT_EQ(window_->connectionTimer->interval(), 1000);

  // Logging out while connected disconnects once and returns to the login frame with both boxes
  // cleared.
  window_->logOutButton->click();
  EXPECT_EQ(fake_.disconnects, 1);
  EXPECT_FALSE(window_->loginFrame->isHidden());
  EXPECT_TRUE(window_->statusPicture->isHidden());
  EXPECT_TRUE(window_->statusLine->isHidden());
  EXPECT_TRUE(window_->connectedLine->isHidden());
  EXPECT_EQ(window_->TrayIconFile(), "blue.ico");
  EXPECT_EQ(window_->trayIcon->toolTip(), "Tarnwick");
  EXPECT_TRUE(window_->loginFrame->userNameBox->text().isEmpty());
  EXPECT_TRUE(window_->loginFrame->passwordBox->text().isEmpty());
  EXPECT_TRUE(messages_.isEmpty()) << messages_.join("|").toStdString();
}

TEST_F(MainWindowTest, TimerLabelAppearsOnTheFirstTickAndHidesWhenTheTunnelEnds) {
  Connect();
  EXPECT_TRUE(window_->connectionTime->isHidden());
  // The label stays hidden until the one-second timer first fires, then shows one elapsed second
  // as hours, minutes and seconds joined by the locale's separator; 3000 ms leaves room for a slow
  // tick.
  ASSERT_TRUE(ProcessUntil([&] { return !window_->connectionTime->isHidden(); }, 3000));
  const char separator = ui::LocaleTimeSeparator();
  EXPECT_EQ(window_->connectionTime->text(), QString("00") + separator + "00" + separator + "01");
  fake_.ReportDisconnected();
  EXPECT_TRUE(window_->connectionTime->isHidden());
  EXPECT_FALSE(window_->connectionTimer->isActive());
}

TEST_F(MainWindowTest, TrayClicks) {
  struct Case {
    const char* name;
    bool loggedIn;
    bool doubleClick;
    size_t connects;
  };
  const Case cases[] = {
      {"single click while logged in toggles", true, false, 1},
      {"double click opens without toggling", true, true, 0},
      {"single click while logged out does nothing", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with a fresh fake and window, so connect counts never carry over.
    fake_ = {};
    Make(Answer(200, kProfileUrl));
    if (c.loggedIn) LogIn();
    window_->hide();
    emit window_->trayIcon->activated(QSystemTrayIcon::Trigger);
    ASSERT_TRUE(window_->trayClickTimer->isActive());
    // A single click waits one double-click interval plus 100 ms before acting, so a second click
    // can still make it a double click.
    EXPECT_EQ(window_->trayClickTimer->interval(), QApplication::doubleClickInterval() + 100);
    EXPECT_TRUE(fake_.connects.empty()) << "nothing before the interval";
    if (c.doubleClick) {
      emit window_->trayIcon->activated(QSystemTrayIcon::DoubleClick);
      EXPECT_FALSE(window_->trayClickTimer->isActive()) << "the pending toggle is dropped";
      EXPECT_TRUE(window_->isVisible());
    } else {
      ASSERT_TRUE(ProcessUntil([&] { return !window_->trayClickTimer->isActive(); }));
      // Not asserted: where no connect is expected the condition holds at once, and the count is
      // checked below.
      ProcessUntil([&] { return fake_.connects.size() == c.connects; }, 3000);
      // A single tray click toggles the connection without showing the window.
      EXPECT_TRUE(window_->isHidden());
    }
    EXPECT_EQ(fake_.connects.size(), c.connects);
    EXPECT_TRUE(messages_.isEmpty()) << messages_.join("|").toStdString();
  }
}

TEST_F(MainWindowTest, CloseHidesToTrayOrMinimizesAndExitEndsTheProgram) {
  Connect();
  // With a tray, closing hides the window, shows the balloon and leaves the tunnel up.
  window_->close();
  EXPECT_TRUE(window_->isHidden());
  EXPECT_EQ(window_->BalloonText(), "Tarnwick is minimized to tray");
  EXPECT_EQ(fake_.disconnects, 0);
  window_->openAction->trigger();
  EXPECT_TRUE(window_->isVisible());
  window_->HandleCloseMessage(16);
  EXPECT_TRUE(window_->isHidden());

  trayAvailable_ = false;
  window_->show();
  // Without a tray, close minimises the window instead of hiding it.
  window_->close();
  EXPECT_TRUE(window_->isVisible());
  EXPECT_TRUE(window_->windowState() & Qt::WindowMinimized);
  EXPECT_EQ(ended_, 0);

  // Close 5473 is Exit: it waits for the tunnel, then the program ends.
  window_->HandleCloseMessage(5473);
  EXPECT_EQ(fake_.disconnects, 1);
  EXPECT_EQ(ended_, 0);
  fake_.ReportDisconnected();
  // ProgramEnded fires only once the tunnel reports down, and then the window and tray icon are
  // gone.
  EXPECT_EQ(ended_, 1);
  EXPECT_TRUE(window_->isHidden());
  EXPECT_FALSE(window_->trayIcon->isVisible());
}

TEST_F(MainWindowTest, AFailedConnectShowsWhyUnderThePictureInRedAndFromTheTrayWhenHidden) {
  LogIn();
  // The status line's place and style before the failure, to check the next click restores them.
  const QRect home = window_->statusLine->geometry();
  const QString homeStyle = window_->statusLine->styleSheet();
  const std::vector<std::string> noService{
      "Thread started.",
      "cannot connect to the service at /run/tarnwick/TarnwickOvpnPipe: No such file or "
      "directory",
      " OpenVPN Thread exit"};
  ClickPicture();
  ASSERT_TRUE(ProcessUntil([&] { return fake_.connects.size() == 1; }));
  // Log lines of a connect that could not reach the service; the window turns them into a plain
  // reason shown in red under the picture.
  fake_.ReportFailed(noService);
  const QLabel* line = window_->statusLine;
  EXPECT_TRUE(line->isVisible());
  EXPECT_TRUE(line->text().startsWith("The Tarnwick service is not running."))
      << line->text().toStdString();
  EXPECT_TRUE(line->styleSheet().contains("#b00020"));
  // A y() at or below the picture's bottom edge places the line under it.
  EXPECT_GE(line->y(), window_->statusPicture->geometry().bottom()) << "under the picture";
  EXPECT_TRUE(window_->BalloonText().isEmpty()) << "the window is visible: no balloon";

  // The next click gives the line back its place and look.
  ClickPicture();
  EXPECT_EQ(line->geometry(), home);
  EXPECT_EQ(line->styleSheet(), homeStyle);
  ASSERT_TRUE(ProcessUntil([&] { return fake_.connects.size() == 2; }));

  // Hidden in the tray, the failure comes as a balloon.
  window_->close();
  ASSERT_TRUE(window_->isHidden());
  fake_.ReportFailed(noService);
  // With the window hidden, the same reason goes to the balloon.
  EXPECT_EQ(window_->BalloonText(), line->text());
}

TEST_F(MainWindowTest, OnlyCtrlShiftAltF12OpensTheLogWindow) {
  struct Case {
    Qt::KeyboardModifiers modifiers;
    bool opens;
  };
  // Only exactly Shift, Control and Alt open the log window; a missing modifier or an extra one,
  // Meta included, does not.
  const Case cases[] = {
      {Qt::ControlModifier | Qt::AltModifier, false},
      {Qt::ShiftModifier | Qt::ControlModifier, false},
      {Qt::NoModifier, false},
      {Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier, false},
      {Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.modifiers));
    log_->hide();
    QKeyEvent key(QEvent::KeyPress, Qt::Key_F12, c.modifiers);
    // Sent to the user name box, so the chord also works while a child widget has the key.
    QApplication::sendEvent(window_->loginFrame->userNameBox, &key);
    EXPECT_EQ(log_->isVisible(), c.opens);
  }
}

TEST_F(MainWindowTest, CountryListShowsFlagsInAnswerOrderAndForwardsPicks) {
  ASSERT_EQ(window_->countryList->count(), 3);
  // The third entry has no flag image, marked by -1 in its item data.
  EXPECT_EQ(window_->countryList->itemData(2).toInt(), -1) << "a code without a flag line";
  EXPECT_EQ(window_->countryList->currentIndex(), 0);
  EXPECT_EQ(window_->countryList->itemText(0), "United States");
  EXPECT_EQ(window_->countryList->itemText(1), "Germany");
  for (int i = 0; i < 2; ++i) {
    // A flagged entry's item data indexes FlagImages, each image 16 by 16.
    const int flag = window_->countryList->itemData(i).toInt();
    ASSERT_GE(flag, 0);
    ASSERT_LT(flag, window_->FlagImages().size());
    EXPECT_FALSE(window_->FlagImages()[flag].isNull());
    EXPECT_EQ(window_->FlagImages()[flag].size(), QSize(16, 16));
  }
  window_->countryList->setCurrentIndex(1);
  // setCurrentIndex emits no activated signal, so the test emits it to act as the user's pick.
  emit window_->countryList->activated(1);
  EXPECT_EQ(window_->App().Shown().selectedCountry, 1);
}

TEST_F(MainWindowTest, EntriesDrawTheFlagAtTwoAndTheNameAfterItemHeightPlusEight) {
  QAbstractItemDelegate* delegate = window_->countryList->itemDelegate();
  QAbstractItemModel* model = window_->countryList->model();
  const QRgb white = qRgb(255, 255, 255);
  struct Case {
    int row;
    bool flag;
  };
  for (const Case& c : {Case{0, true}, Case{2, false}}) {
    SCOPED_TRACE(c.row);
    // A white 200 by 16 image stands for one row; which columns are inked after painting shows
    // where the delegate drew.
    QImage image(200, 16, QImage::Format_RGB32);
    image.fill(white);
    QStyleOptionViewItem option;
    option.rect = QRect(0, 0, 200, 16);
    option.state = QStyle::State_Enabled;
    option.palette.setColor(QPalette::Base, Qt::white);
    option.palette.setColor(QPalette::Text, Qt::black);
    option.font = window_->font();
    QPainter painter(&image);
    delegate->paint(&painter, option, model->index(c.row, 0));
    painter.end();
    const auto inked = [&](int from, int to) {
      for (int x = from; x <= to; ++x)
        for (int y = 0; y < 16; ++y)
          if (image.pixel(x, y) != white) return true;
      return false;
    };
    // Columns 0-1 stay blank, the flag fills 2-17 only on a flagged row, 18-23 are a gap, and text
    // starts at 24, that is 16 (item height) + 8.
    EXPECT_FALSE(inked(0, 1));
    EXPECT_EQ(inked(2, 17), c.flag);
    EXPECT_FALSE(inked(18, 23)) << "the name starts 16 + 8 px from the left";
    EXPECT_TRUE(inked(24, 199));
  }
}

// The account service answers the login after 5 s; meanwhile the event loop keeps turning and
// the window is repainted (bench/ui_log measures the longest stall).
TEST_F(MainWindowTest, WindowKeepsPaintingWhileTheLoginWaitsFiveSeconds) {
  json slow = Answer(200, kProfileUrl);
  slow["delay"] = 5;
  Make(slow);
  window_->loginFrame->userNameBox->setText("demo");
  window_->loginFrame->passwordBox->setText("secret");
  window_->logInAction->trigger();
  // The busy indicator and progress message show at once, before any answer arrives.
  EXPECT_FALSE(window_->busyIndicator->isHidden());
  EXPECT_EQ(window_->progressMessage->text(), "Logging in...");

  // Repaints requested while the login waits are carried out while it still waits.
  struct PaintCounter : QObject {
    int paints = 0;
    // Counts paint events without consuming them, as it returns false.
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::Paint) ++paints;
      return false;
    }
  } counter;
  window_->progressMessage->installEventFilter(&counter);
  int paintedWhileWaiting = 0;
  QTimer ticker;
  // Every 20 ms asks for a repaint and, while the login is pending, records the paints so far; the
  // count stops changing once LoggedIn is true.
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    if (!window_->App().LoggedIn()) paintedWhileWaiting = counter.paints;
    window_->progressMessage->update();
  });
  ticker.start(20);
  // 15000 ms leaves room beyond the five-second delay.
  ASSERT_TRUE(ProcessUntil([&] { return window_->App().LoggedIn(); }, 15000));
  // More than 10 paints while waiting shows the loop kept turning; at 20 ms ticks, five seconds
  // request about 250 repaints.
  EXPECT_GT(paintedWhileWaiting, 10);
  EXPECT_TRUE(window_->busyIndicator->isHidden());
}

}  // namespace
}  // namespace tarnwick::test
