// The main window's country list: loading it, drawing its entries with their flags, and
// reconnecting when another country is picked while a tunnel is up.
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QFileInfo>
#include <QPainter>
#include <QStyledItemDelegate>

#include "client/ui/main_window.h"
#include "client/ui/servers.h"

namespace tarnwick::ui {

namespace {

constexpr int kItemHeight = 16;
constexpr int kFlagSize = 16;

// Draws one entry: its flag 2 px from the left edge at the top, its name one item height plus
// 8 px from the left, on one line, vertically centred. Entries without a flag keep the same
// text position.
class TCountryDelegate : public QStyledItemDelegate {
 public:
  TCountryDelegate(const QVector<QPixmap>& flags, QObject* parent)
      : QStyledItemDelegate(parent), flags_(flags) {}

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    const bool selected = option.state & QStyle::State_Selected;
    const QPalette& palette = option.palette;
    painter->fillRect(option.rect, selected ? palette.highlight() : palette.base());
    const int flag = index.data(Qt::UserRole).toInt();
    if (flag >= 0 && flag < flags_.size() && !flags_[flag].isNull())
      painter->drawPixmap(option.rect.left() + 2, option.rect.top(), flags_[flag]);
    QRect text = option.rect;
    text.setLeft(option.rect.left() + kItemHeight + 8);
    painter->setPen(selected ? palette.highlightedText().color() : palette.text().color());
    painter->setFont(option.font);
    painter->drawText(text, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                      index.data(Qt::DisplayRole).toString());
  }

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    return {QStyledItemDelegate::sizeHint(option, index).width() + kItemHeight + 8, kItemHeight};
  }

 private:
  const QVector<QPixmap>& flags_;
};

// A flag picture as one 16 x 16 image, the flag centred in it.
QPixmap SquareFlag(const QString& path) {
  const QPixmap flag(path);
  if (flag.isNull()) return {};
  const QPixmap scaled =
      flag.width() > kFlagSize || flag.height() > kFlagSize
          ? flag.scaled(kFlagSize, kFlagSize, Qt::KeepAspectRatio, Qt::SmoothTransformation)
          : flag;
  QPixmap square(kFlagSize, kFlagSize);
  square.fill(Qt::transparent);
  QPainter painter(&square);
  painter.drawPixmap((kFlagSize - scaled.width()) / 2, (kFlagSize - scaled.height()) / 2, scaled);
  return square;
}

}  // namespace

QIcon TfrmMain::FlagIcon(int flag) const {
  if (flag < 0 || flag >= flagImages_.size() || flagImages_[flag].isNull()) return {};
  return QIcon(flagImages_[flag]);
}

void TfrmMain::LoadServerList() {
  std::string answer;
  try {
    answer = api_.RequestServerList();
  } catch (const std::exception& error) {
    ShowMessage("Can't download servers information " + QString::fromStdString(error.what()));
    terminateRequested_ = true;
    QCoreApplication::exit(1);
    return;
  }
  try {
    const std::string programDir = fields_.FProgramDir;
    FLst = LoadFlagsFile(programDir + "/flags.dat");
    LoadFlagImages();
    for (const TCountryEntry& entry : BuildCountryList(answer, FLst))
      cmbCountry->addItem(FlagIcon(entry.flagIndex), QString::fromStdString(entry.name),
                          entry.flagIndex);
  } catch (const std::exception& error) {
    ShowMessage(QString::fromStdString(error.what()));
  }
  if (cmbCountry->count() > 0) cmbCountry->setCurrentIndex(0);
  countryIndex_ = cmbCountry->currentIndex();
}

// ImageList1: line i of the flags file names the picture of flag i, relative to the program's
// directory unless absolute.
void TfrmMain::LoadFlagImages() {
  flagImages_.clear();
  const QString programDir = QString::fromStdString(fields_.FProgramDir);
  for (const std::string& line : FLst) {
    const QString name = QString::fromStdString(line);
    flagImages_.append(SquareFlag(QFileInfo(name).isAbsolute() ? name : programDir + "/" + name));
  }
  if (!cmbCountry->itemDelegate() || !dynamic_cast<TCountryDelegate*>(cmbCountry->itemDelegate()))
    cmbCountry->setItemDelegate(new TCountryDelegate(flagImages_, cmbCountry));
  // The closed list shows the chosen entry's flag too.
  cmbCountry->setIconSize(QSize(kFlagSize, kFlagSize));
}

void TfrmMain::CountryChange(int index) {
  // Picking the entry already chosen is no change.
  if (index == countryIndex_) return;
  countryIndex_ = index;
  const auto status = fields_.FConnectStatus;
  if (status == engine::TConnectStatus::Unknown || status == engine::TConnectStatus::Disconnected)
    return;
  FReconnect = true;
  RequestDisconnect();
  FConnectAfterDisconnected = true;
}

}  // namespace tarnwick::ui
