// The main window's country list (cmbCountry): an owner-drawn drop-down list with the flags,
// filled as the client's logic gives it.
#include <windows.h>

#include "client/win32/main_window.h"
#include "platform/win32/wide_text.h"

namespace tarnwick::win32ui {

namespace {

constexpr int kItemHeight = 16;

bool IsAbsolute(const std::string& path) {
  return (path.size() > 2 && path[1] == ':') ||
         (!path.empty() && (path[0] == '\\' || path[0] == '/'));
}

}  // namespace

void MainWindow::ShowCountries(const app::Display& d) {
  if (d.flagLines != shown_.flagLines || flags_.size() != d.flagLines.size())
    LoadFlags(d.flagLines);
  HWND list = Control(kCountryList);
  const auto count = static_cast<std::size_t>(SendMessageW(list, CB_GETCOUNT, 0, 0));
  if (d.countries != shown_.countries || count != d.countries.size()) {
    // Filling the list by hand raises no change, so no change of country is reported.
    SendMessageW(list, CB_RESETCONTENT, 0, 0);
    for (const app::CountryEntry& entry : d.countries) {
      const std::wstring name = platform::win32::Widen(entry.name);
      const auto index =
          SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.c_str()));
      SendMessageW(list, CB_SETITEMDATA, static_cast<WPARAM>(index), entry.flagIndex);
    }
  }
  if (SendMessageW(list, CB_GETCURSEL, 0, 0) != d.selectedCountry)
    SendMessageW(list, CB_SETCURSEL, static_cast<WPARAM>(d.selectedCountry), 0);
  EnableWindow(list, d.countriesEnabled);
}

// Line i of the flags file names the picture of flag i, relative to the program's directory
// unless absolute; each is decoded at the list's item height.
void MainWindow::LoadFlags(const std::vector<std::string>& lines) {
  flags_.clear();
  flags_.reserve(lines.size());
  for (const std::string& line : lines) {
    const std::wstring path = IsAbsolute(line) ? platform::win32::Widen(line) : PathOf(line);
    flags_.push_back(Picture::Load(path, S(kItemHeight), S(kItemHeight)));
  }
  InvalidateRect(Control(kCountryList), nullptr, TRUE);
}

// One entry: its flag 2 px from the left edge at the top, its name one item height plus 8 px
// from the left, on one line, vertically centred. Entries without a flag keep the same text
// position.
void MainWindow::DrawCountry(const DRAWITEMSTRUCT& item) {
  const bool selected = (item.itemState & ODS_SELECTED) != 0;
  const bool disabled = (item.itemState & ODS_DISABLED) != 0;
  FillRect(item.hDC, &item.rcItem,
           GetSysColorBrush(selected && !disabled ? COLOR_HIGHLIGHT : COLOR_WINDOW));
  if (item.itemID == static_cast<UINT>(-1)) return;
  HWND list = item.hwndItem;
  const auto flag = static_cast<int>(SendMessageW(list, CB_GETITEMDATA, item.itemID, 0));
  if (flag >= 0 && static_cast<std::size_t>(flag) < flags_.size())
    flags_[static_cast<std::size_t>(flag)].Draw(item.hDC, item.rcItem.left + S(2), item.rcItem.top);
  const auto length = SendMessageW(list, CB_GETLBTEXTLEN, item.itemID, 0);
  if (length <= 0) return;
  std::wstring name(static_cast<std::size_t>(length) + 1, L'\0');
  SendMessageW(list, CB_GETLBTEXT, item.itemID, reinterpret_cast<LPARAM>(name.data()));
  name.resize(static_cast<std::size_t>(length));
  RECT text = item.rcItem;
  text.left += S(kItemHeight) + S(8);
  SetBkMode(item.hDC, TRANSPARENT);
  SetTextColor(item.hDC, disabled   ? GetSysColor(COLOR_GRAYTEXT)
                         : selected ? GetSysColor(COLOR_HIGHLIGHTTEXT)
                                    : RGB(0x25, 0x4B, 0x4B));
  DrawTextW(item.hDC, name.c_str(), static_cast<int>(name.size()), &text,
            DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
  if ((item.itemState & ODS_FOCUS) && !(item.itemState & ODS_NOFOCUSRECT))
    DrawFocusRect(item.hDC, &item.rcItem);
}

}  // namespace tarnwick::win32ui
