// The main window offscreen: its status display, layouts, progress reports, tray clicks,
// close and exit, against the account service fixture on loopback and a stand-in controller.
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
#include <memory>

#include "client/ui/log_window.h"
#include "client/ui/login_frame.h"
#include "client/ui/main_window.h"
#include "client/ui/tray_icon.h"
#include "tests/integration/ui/account_service.h"
#include "tests/unit/ui/ui_test_support.h"

namespace tarnwick::test {
namespace {

using engine::TConnectState;
using engine::TConnectStatus;
using engine::TLogInStatus;
using nlohmann::json;
using ui::TfrmMain;

const char* const kProfileUrl = "http://127.0.0.1:9/profile.ovpn";
const QString kEnabledHint = "Tarnwick is enabled, click to disable\nright click for more options";
const QString kDisabledHint = "Tarnwick is disabled, click to enable\nright click for more options";

json Plan(const std::vector<json>& getOvpn) {
  return {
      {"GetOVPN", getOvpn},
      {"GetVPNServers",
       {Answer(
           200,
           R"([{"code":"us","name":"United States"},{"code":"DE","name":"Germany"},{"code":"zz","name":"Nowhere"}])")}}};
}

// What the status layout shows.
struct Display {
  bool label1Shown;
  QString label1;
  bool label2Shown;
  bool busyShown;
  QString picture;
  QString pictureHint;
  QString trayHint;
  QString trayIcon;
  bool countriesEnabled;

  bool operator==(const Display&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Display& d) {
  return out << "{Label1 " << (d.label1Shown ? "shown " : "hidden ") << d.label1.toStdString()
             << ", Label2 " << d.label2Shown << ", Image1 " << d.busyShown << ", "
             << d.picture.toStdString() << ", hint '" << d.pictureHint.toStdString()
             << "', tray hint '" << d.trayHint.toStdString() << "', " << d.trayIcon.toStdString()
             << ", countries " << d.countriesEnabled << "}";
}

class MainWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    App();
    service_ = std::make_unique<AccountService>();
  }
  static void TearDownTestSuite() { service_.reset(); }

  void SetUp() override {
    service_->SetPlan(Plan({Answer(200, kProfileUrl)}));
    requestsBefore_ = service_->Requests().size();
    messages_.clear();
    ended_ = 0;
    trayAvailable_ = true;
    setenv("TARNWICK_ACCOUNT_URL", service_->BaseUrl().c_str(), 1);
    log_ = std::make_unique<ui::TForm1>();
    window_ = std::make_unique<TfrmMain>();
    fake_ = std::make_unique<FakeController>(window_->Fields());
    window_->SetController(fake_.get());
    window_->SetLogWindow(log_.get());
    window_->SetMessageHandler([this](const QString& text) { messages_ << text; });
    window_->SetTrayProbe([this] { return trayAvailable_; });
    QObject::connect(window_.get(), &TfrmMain::ProgramEnded, [this] { ++ended_; });
    window_->LoadServerList();
    window_->show();
  }

  void TearDown() override {
    window_.reset();
    fake_.reset();
    log_.reset();
  }

  // Logs in and draws the first status, as the idle update would.
  void LogIn() {
    window_->DoLogIn("demo", "secret");
    ASSERT_EQ(window_->LogInStatus(), TLogInStatus::LoggedIn);
    window_->UpdateState();
  }

  // A click on the status picture.
  void ClickPicture() {
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(80, 80), QPointF(80, 80), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(80, 80), QPointF(80, 80),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(window_->imgConnectStatus, &press);
    QApplication::sendEvent(window_->imgConnectStatus, &release);
  }

  // Logs in and connects: the tunnel is reported up.
  void Connect() {
    LogIn();
    ClickPicture();
    ASSERT_EQ(fake_->connects.size(), 1u);
    fake_->ReportConnecting();
    window_->UpdateState();
    fake_->ReportConnected();
    window_->UpdateState();
  }

  Display Shown() const {
    const TfrmMain& w = *window_;
    return {!w.Label1->isHidden(),  w.Label1->text(), !w.Label2->isHidden(),
            !w.Image1->isHidden(),  w.PictureFile(),  w.imgConnectStatus->toolTip(),
            w.TrayIcon1->toolTip(), w.TrayIconFile(), w.cmbCountry->isEnabled()};
  }

  std::vector<json> OvpnRequests() const {
    std::vector<json> out;
    const auto all = service_->Requests();
    for (size_t i = requestsBefore_; i < all.size(); ++i)
      if (all[i]["path"] == "/api/GetOVPN") out.push_back(all[i]);
    return out;
  }

  static std::unique_ptr<AccountService> service_;
  std::unique_ptr<ui::TForm1> log_;
  std::unique_ptr<TfrmMain> window_;
  std::unique_ptr<FakeController> fake_;
  QStringList messages_;
  bool trayAvailable_ = true;
  int ended_ = 0;
  size_t requestsBefore_ = 0;
};

std::unique_ptr<AccountService> MainWindowTest::service_;

const Display kIdle{true,          "Click to connect", false,     false, "disconnected.png",
                    kDisabledHint, kDisabledHint,      "red.ico", true};

TEST_F(MainWindowTest, StatusTableDrawsEachStatusOnlyWhenFlaggedChanged) {
  struct Case {
    TConnectStatus status;
    Display drawn;
  };
  const Case cases[] = {
      {TConnectStatus::Unknown, kIdle},
      {TConnectStatus::Disconnected, kIdle},
      {TConnectStatus::Connecting,
       {true, "Connecting...", false, true, "connecting.png", "", "", "yellow.ico", false}},
      // The tray icon turns green on the connected report, not by drawing the status.
      {TConnectStatus::Connected,
       {false, "Click to connect", true, false, "connected.png", kEnabledHint, kEnabledHint,
        "red.ico", true}},
      // Everything but the status line and the picture stays as it was.
      {TConnectStatus::Disconnecting,
       {true, "Disconnecting", false, false, "connecting.png", kDisabledHint, kDisabledHint,
        "red.ico", true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.status));
    TearDown();
    SetUp();
    LogIn();
    ASSERT_EQ(Shown(), kIdle);
    EXPECT_FALSE(window_->Fields().FStateChanged);

    window_->Fields().FConnectStatus = c.status;
    window_->UpdateState();
    EXPECT_EQ(Shown(), kIdle) << "drawn without the change flag";

    window_->Fields().FStateChanged = true;
    window_->UpdateState();
    EXPECT_EQ(Shown(), c.drawn);
    EXPECT_FALSE(window_->Fields().FStateChanged);
    EXPECT_TRUE(window_->ImageList1().size() > 0);
  }
}

TEST_F(MainWindowTest, LoginAndLogoutSwitchLayouts) {
  EXPECT_FALSE(window_->frmeLogin->isHidden());
  EXPECT_TRUE(window_->imgConnectStatus->isHidden());
  EXPECT_TRUE(window_->Panel1->isHidden());
  EXPECT_TRUE(window_->btnLogOut->isHidden());
  EXPECT_TRUE(window_->txtLogInStatus->isHidden());

  window_->frmeLogin->edUsername->setText("demo");
  window_->frmeLogin->edPassword->setText("secret");
  window_->actLogIn->trigger();
  EXPECT_EQ(window_->LogInStatus(), TLogInStatus::LoggedIn);
  EXPECT_TRUE(window_->frmeLogin->isHidden());
  EXPECT_FALSE(window_->imgConnectStatus->isHidden());
  EXPECT_FALSE(window_->Panel1->isHidden());
  EXPECT_FALSE(window_->btnLogOut->isHidden());
  EXPECT_EQ(window_->txtLogInStatus->text(), "You are logged in as demo");
  EXPECT_EQ(window_->TrayIconFile(), "red.ico");
  EXPECT_EQ(window_->Fields().FConnectStatus, TConnectStatus::Unknown);
  EXPECT_TRUE(window_->Fields().FStateChanged) << "the status is drawn by the next run";
  EXPECT_TRUE(window_->txtMessage->text().isEmpty());
  ASSERT_EQ(OvpnRequests().size(), 1u);
  EXPECT_EQ(OvpnRequests()[0]["query"]["countryCode"], "US");

  window_->UpdateState();
  EXPECT_EQ(Shown(), kIdle);
  EXPECT_EQ(window_->actConnect->text(), "Connect");

  window_->btnLogOut->click();
  EXPECT_EQ(fake_->disconnects, 1);
  EXPECT_TRUE(window_->Fields().FUsername.empty());
  EXPECT_TRUE(window_->Fields().FPassword.empty());
  window_->UpdateState();
  EXPECT_FALSE(window_->frmeLogin->isHidden());
  EXPECT_TRUE(window_->imgConnectStatus->isHidden());
  EXPECT_TRUE(window_->Panel1->isHidden());
  EXPECT_TRUE(window_->btnLogOut->isHidden());
  EXPECT_TRUE(window_->txtLogInStatus->isHidden());
  EXPECT_TRUE(window_->Label1->isHidden());
  EXPECT_EQ(window_->TrayIconFile(), "blue.ico");
  EXPECT_EQ(window_->TrayIcon1->toolTip(), "Tarnwick");
  EXPECT_TRUE(window_->frmeLogin->edUsername->text().isEmpty());
  EXPECT_TRUE(window_->frmeLogin->edPassword->text().isEmpty());
  EXPECT_TRUE(messages_.isEmpty()) << messages_.join("|").toStdString();
}

TEST_F(MainWindowTest, LoginIsRefusedWithoutRequestOrWithRejection) {
  struct Case {
    std::string user, password;
    json answer;
    QString message;
    size_t requests;
  };
  const Case cases[] = {
      {"", "secret", Answer(200, kProfileUrl), "Please enter Username and Password.", 0},
      {"demo", "", Answer(200, kProfileUrl), "Please enter Username and Password.", 0},
      {"demo", "wrong", Answer(200, " -1\r\n"), "Invalid User Name or Password.", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + "/" + c.password);
    TearDown();
    SetUp();
    service_->SetPlan(Plan({c.answer}));
    messages_.clear();
    window_->frmeLogin->edUsername->setText(QString::fromStdString(c.user));
    window_->frmeLogin->edPassword->setText(QString::fromStdString(c.password));
    // Enter in the password box presses Log In.
    emit window_->frmeLogin->edPassword->returnPressed();
    EXPECT_EQ(messages_, QStringList{c.message});
    EXPECT_EQ(window_->LogInStatus(), TLogInStatus::NotLoggedIn);
    EXPECT_EQ(OvpnRequests().size(), c.requests);
    EXPECT_EQ(window_->frmeLogin->edUsername->text().toStdString(), c.user);
  }
}

TEST_F(MainWindowTest, ClickingThePictureConnectsAndDisconnects) {
  LogIn();
  window_->cmbCountry->setCurrentIndex(1);
  ClickPicture();
  ASSERT_EQ(fake_->connects, std::vector<std::string>{kProfileUrl});
  ASSERT_EQ(OvpnRequests().size(), 2u);
  EXPECT_EQ(OvpnRequests()[1]["query"],
            json({{"userName", "demo"}, {"userPassword", "secret"}, {"countryCode", "DE"}}));
  // The Connecting status set during the request is drawn by a later run.
  EXPECT_TRUE(window_->Fields().FStateChanged);
  window_->UpdateState();
  EXPECT_EQ(Shown().picture, "connecting.png");

  // The tray menu cannot start or stop anything while connecting; the picture can.
  emit window_->PopupMenu1->aboutToShow();
  EXPECT_FALSE(window_->actConnect->isEnabled());
  ClickPicture();
  EXPECT_EQ(fake_->disconnects, 1);
  EXPECT_EQ(fake_->connects.size(), 1u);

  fake_->ReportConnected();
  emit window_->PopupMenu1->aboutToShow();
  EXPECT_TRUE(window_->actConnect->isEnabled());
  EXPECT_EQ(window_->actConnect->text(), "Disconnect");
  window_->actConnect->trigger();
  EXPECT_EQ(fake_->disconnects, 2);
  EXPECT_EQ(fake_->connects.size(), 1u);
}

TEST_F(MainWindowTest, ConnectingToACountryWithoutAFlagSaysWhyAndChangesNothing) {
  LogIn();
  window_->cmbCountry->setCurrentIndex(2);
  ClickPicture();
  EXPECT_EQ(messages_, QStringList{"error List index out of bounds (-1)"});
  EXPECT_TRUE(fake_->connects.empty());
  EXPECT_EQ(window_->Fields().FConnectStatus, TConnectStatus::Unknown);
  EXPECT_EQ(OvpnRequests().size(), 1u) << "only the login's";
}

TEST_F(MainWindowTest, ConnectProgressForEachReport) {
  Connect();
  EXPECT_EQ(window_->TrayIconFile(), "green.ico");
  EXPECT_TRUE(window_->timTimeCounter->isActive());
  EXPECT_EQ(window_->actConnect->text(), "Disconnect");
  EXPECT_EQ(Shown().label2Shown, true);

  window_->ConnectProgress(TConnectState::csInit, {});
  EXPECT_EQ(window_->actConnect->text(), "Disconnect");

  fake_->ReportDisconnected();
  EXPECT_EQ(window_->TrayIconFile(), "red.ico");
  EXPECT_FALSE(window_->timTimeCounter->isActive());
  EXPECT_TRUE(window_->lblTimeCounter->isHidden());
  EXPECT_EQ(window_->actConnect->text(), "Connect");
  window_->UpdateState();
  EXPECT_EQ(Shown(), kIdle);

  // An attempt that failed before OpenVPN ran says why.
  fake_->ReportDisconnected("error downloading ovpn: refused");
  EXPECT_EQ(messages_, QStringList{"error downloading ovpn: refused"});
}

TEST_F(MainWindowTest, ErrorThenDisconnectedEndsInDisconnectedDisplay) {
  Connect();
  const Display connected = Shown();
  fake_->ReportError();
  EXPECT_FALSE(window_->Fields().FStateChanged);
  window_->UpdateState();
  EXPECT_EQ(Shown().picture, connected.picture) << "no redraw without the change flag";
  EXPECT_EQ(window_->TrayIconFile(), "red.ico");

  fake_->ReportDisconnected();
  window_->UpdateState();
  EXPECT_EQ(Shown(), kIdle);
  EXPECT_EQ(window_->actConnect->text(), "Connect");
}

TEST_F(MainWindowTest, IdleUpdateDrawsTheStatusWhileShown) {
  LogIn();
  ClickPicture();
  fake_->ReportConnecting();
  ASSERT_TRUE(ProcessUntil([&] { return !window_->Fields().FStateChanged; }));
  EXPECT_EQ(Shown().picture, "connecting.png");
  EXPECT_EQ(Shown().trayIcon, "yellow.ico");

  // Hidden, the window waits until it is shown again.
  window_->hide();
  fake_->ReportConnected();
  ProcessUntil([] { return false; }, 50);
  EXPECT_TRUE(window_->Fields().FStateChanged);
  window_->show();
  ASSERT_TRUE(ProcessUntil([&] { return !window_->Fields().FStateChanged; }));
  EXPECT_EQ(Shown().picture, "connected.png");
}

TEST_F(MainWindowTest, RejectedProfileRequestLogsOut) {
  LogIn();
  window_->frmeLogin->edUsername->setText("stale");
  service_->SetPlan(Plan({Answer(200, "-1")}));
  ClickPicture();
  EXPECT_EQ(messages_, QStringList{"Invalid User Name or Password."});
  EXPECT_TRUE(fake_->connects.empty());
  EXPECT_EQ(window_->LogInStatus(), TLogInStatus::NotLoggedIn);
  window_->UpdateState();
  EXPECT_FALSE(window_->frmeLogin->isHidden());
  EXPECT_TRUE(window_->frmeLogin->edUsername->text().isEmpty());
}

TEST_F(MainWindowTest, StaleDisconnectCaptionAfterNewLoginConnectsOnce) {
  Connect();
  window_->LogOut();
  window_->UpdateState();
  LogIn();
  ASSERT_EQ(window_->Fields().FConnectStatus, TConnectStatus::Unknown);
  ASSERT_EQ(window_->actConnect->text(), "Disconnect");
  window_->actConnect->trigger();
  EXPECT_EQ(fake_->connects.size(), 2u);
  EXPECT_EQ(window_->actConnect->text(), "Connect");
}

TEST_F(MainWindowTest, NewCountryWhileConnectedReconnects) {
  Connect();
  window_->cmbCountry->setCurrentIndex(1);
  emit window_->cmbCountry->activated(1);
  EXPECT_EQ(fake_->disconnects, 1);
  EXPECT_TRUE(window_->Reconnect());
  fake_->ReportDisconnected();
  EXPECT_EQ(window_->TrayIconFile(), "red.ico");
  EXPECT_EQ(window_->actConnect->text(), "Connect");
  window_->UpdateState();
  ASSERT_EQ(fake_->connects.size(), 2u);
  EXPECT_EQ(OvpnRequests().back()["query"]["countryCode"], "DE");
  EXPECT_FALSE(window_->Reconnect());
  EXPECT_FALSE(window_->ConnectAfterDisconnected());
  EXPECT_NE(Shown().label1, "Click to connect");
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
    TearDown();
    SetUp();
    if (c.loggedIn) LogIn();
    window_->hide();
    emit window_->TrayIcon1->activated(QSystemTrayIcon::Trigger);
    ASSERT_TRUE(window_->Timer1->isActive());
    EXPECT_EQ(window_->Timer1->interval(), QApplication::doubleClickInterval() + 100);
    EXPECT_TRUE(fake_->connects.empty()) << "nothing before the interval";
    if (c.doubleClick) {
      emit window_->TrayIcon1->activated(QSystemTrayIcon::DoubleClick);
      EXPECT_FALSE(window_->Timer1->isActive()) << "the pending toggle is dropped";
      EXPECT_TRUE(window_->isVisible());
    } else {
      ASSERT_TRUE(ProcessUntil([&] { return !window_->Timer1->isActive(); }));
      EXPECT_TRUE(window_->isHidden());
    }
    EXPECT_EQ(fake_->connects.size(), c.connects);
    EXPECT_TRUE(messages_.isEmpty()) << messages_.join("|").toStdString();
  }
}

TEST_F(MainWindowTest, CloseHidesToTrayAndLeavesTheTunnelUp) {
  Connect();
  window_->close();
  EXPECT_TRUE(window_->isHidden());
  EXPECT_EQ(window_->BalloonText(), "Tarnwick is minimized to tray");
  EXPECT_EQ(fake_->disconnects, 0);
  EXPECT_TRUE(window_->timTimeCounter->isActive());
  EXPECT_EQ(ended_, 0);

  // Other close requests hide it too; the tray menu's Open brings it back.
  window_->actOpenMain->trigger();
  EXPECT_TRUE(window_->isVisible());
  window_->HandleCloseMessage(16);
  EXPECT_TRUE(window_->isHidden());
  EXPECT_EQ(ended_, 0);
}

TEST_F(MainWindowTest, CloseWithoutTrayMinimizesAndSaysWhyOnce) {
  trayAvailable_ = false;
  LogIn();
  window_->close();
  window_->close();
  EXPECT_TRUE(window_->isVisible());
  EXPECT_TRUE(window_->windowState() & Qt::WindowMinimized);
  log_->Flush();
  const QString text = log_->Memo1->toPlainText();
  EXPECT_EQ(text.count("No system tray is available"), 1) << text.toStdString();
  EXPECT_EQ(ended_, 0);
}

TEST_F(MainWindowTest, ExitEndsAtOnceWhenNoTunnelAndWaitsOtherwise) {
  struct Case {
    const char* name;
    bool connect;
    bool secondExit;
    bool byCloseMessage;
  };
  const Case cases[] = {
      {"exit while disconnected", false, false, false},
      {"close 5473 while disconnected", false, false, true},
      {"exit while connected waits for the tunnel", true, false, false},
      {"close 5473 while connected waits for the tunnel", true, false, true},
      {"second exit ends at once", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.connect)
      Connect();
    else
      LogIn();
    const auto exit = [&] {
      if (c.byCloseMessage)
        window_->HandleCloseMessage(5473);
      else
        window_->actExit->trigger();
    };
    exit();
    EXPECT_TRUE(window_->ExitProgram());
    if (!c.connect) {
      EXPECT_EQ(ended_, 1);
      EXPECT_EQ(fake_->disconnects, 0);
      continue;
    }
    EXPECT_EQ(ended_, 0);
    EXPECT_EQ(fake_->disconnects, 1);
    EXPECT_TRUE(window_->Fields().FDisconnectForClose);
    if (c.secondExit) {
      exit();
      EXPECT_EQ(ended_, 1);
      EXPECT_FALSE(window_->ReadyToClose());
      continue;
    }
    fake_->ReportDisconnected();
    EXPECT_TRUE(window_->ReadyToClose());
    EXPECT_EQ(ended_, 1);
    EXPECT_EQ(window_->TrayIconFile(), "green.ico") << "no display work while exiting";
  }
}

TEST_F(MainWindowTest, OnlyCtrlShiftAltF12OpensTheLogWindow) {
  struct Case {
    Qt::KeyboardModifiers modifiers;
    bool opens;
  };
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
    QApplication::sendEvent(window_->frmeLogin->edUsername, &key);
    EXPECT_EQ(log_->isVisible(), c.opens);
  }
}

TEST_F(MainWindowTest, CountryListShowsFlagsInAnswerOrder) {
  ASSERT_EQ(window_->cmbCountry->count(), 3);
  EXPECT_EQ(window_->cmbCountry->itemData(2).toInt(), -1) << "a code without a flag line";
  EXPECT_EQ(window_->cmbCountry->currentIndex(), 0);
  EXPECT_EQ(window_->cmbCountry->itemText(0), "United States");
  EXPECT_EQ(window_->cmbCountry->itemText(1), "Germany");
  const auto& lines = window_->FlagLines();
  for (int i = 0; i < 2; ++i) {
    const int flag = window_->cmbCountry->itemData(i).toInt();
    ASSERT_GE(flag, 0);
    ASSERT_LT(flag, window_->ImageList1().size());
    EXPECT_FALSE(window_->ImageList1()[flag].isNull()) << lines[flag];
    EXPECT_EQ(window_->ImageList1()[flag].size(), QSize(16, 16));
  }
}

TEST_F(MainWindowTest, EntriesDrawTheFlagAtTwoAndTheNameAfterItemHeightPlusEight) {
  QAbstractItemDelegate* delegate = window_->cmbCountry->itemDelegate();
  QAbstractItemModel* model = window_->cmbCountry->model();
  const QRgb white = qRgb(255, 255, 255);
  struct Case {
    int row;
    bool flag;
  };
  for (const Case& c : {Case{0, true}, Case{2, false}}) {
    SCOPED_TRACE(c.row);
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
    EXPECT_FALSE(inked(0, 1));
    EXPECT_EQ(inked(2, 17), c.flag);
    EXPECT_FALSE(inked(18, 23)) << "the name starts 16 + 8 px from the left";
    EXPECT_TRUE(inked(24, 199));
  }
}

}  // namespace
}  // namespace tarnwick::test
