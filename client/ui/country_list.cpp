// The main window's country list (cmbCountry): its entries with their flags, as the client's
// logic gives them.
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QFileInfo>
#include <QPainter>
#include <QStyledItemDelegate>

#include "client/ui/main_window.h"

namespace tarnwick::ui {

namespace {

constexpr int kItemHeight = 16;
constexpr int kFlagSize = 16;

// Draws one entry: its flag 2 px from the left edge at the top, its name one item height plus
// 8 px from the left, on one line, vertically centred. Entries without a flag keep the same
// text position.
class CountryDelegate : public QStyledItemDelegate {
 public:
  CountryDelegate(const QVector<QPixmap>& flags, QObject* parent)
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

QIcon MainWindow::FlagIcon(int flag) const {
  if (flag < 0 || flag >= flagImages_.size() || flagImages_[flag].isNull()) return {};
  return QIcon(flagImages_[flag]);
}

void MainWindow::ShowCountries(const app::Display& d) {
  if (d.flagLines != shown_.flagLines || flagImages_.isEmpty() != d.flagLines.empty())
    LoadFlagImages(d.flagLines);
  if (d.countries != shown_.countries ||
      countryList->count() != static_cast<int>(d.countries.size())) {
    const QSignalBlocker quiet(countryList);
    countryList->clear();
    for (const app::CountryEntry& entry : d.countries)
      countryList->addItem(FlagIcon(entry.flagIndex), QString::fromStdString(entry.name),
                           entry.flagIndex);
  }
  if (countryList->currentIndex() != d.selectedCountry) {
    const QSignalBlocker quiet(countryList);
    countryList->setCurrentIndex(d.selectedCountry);
  }
  countryList->setEnabled(d.countriesEnabled);
}

// Line i of the flags file names the picture of flag i, relative to the program's directory
// unless absolute.
void MainWindow::LoadFlagImages(const std::vector<std::string>& lines) {
  flagImages_.clear();
  for (const std::string& line : lines) {
    const QString name = QString::fromStdString(line);
    flagImages_.append(SquareFlag(QFileInfo(name).isAbsolute() ? name : programDir_ + "/" + name));
  }
  if (!dynamic_cast<CountryDelegate*>(countryList->itemDelegate()))
    countryList->setItemDelegate(new CountryDelegate(flagImages_, countryList));
  // The closed list shows the chosen entry's flag too.
  countryList->setIconSize(QSize(kFlagSize, kFlagSize));
}

}  // namespace tarnwick::ui
