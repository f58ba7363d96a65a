/*
 * Keeps one notification-area icon for an owner window in step with the shell. Every call builds
 * its NOTIFYICONDATAW through Data from the stored owner, message, icon and hint, with flags
 * naming only what that call changes. Once Remove has run, removed_ stays set and all later calls
 * except SetIcon and SetHint return early, Restore included. Those two still update the stored
 * values but send nothing, so the icon is never added back.
 */
#include "client/win32/tray_icon.h"

#include <shellapi.h>

#include <algorithm>

#include "platform/win32/wide_text.h"

namespace tarnwick::win32ui {

namespace {

constexpr UINT kIconId = 1;

template <std::size_t N>
void CopyText(wchar_t (&target)[N], const std::wstring& text) {
  // At most N - 1 characters are copied, so longer text is cut and the array always ends in a
  // terminator.
  const std::size_t length = std::min(text.size(), N - 1);
  text.copy(target, length);
  target[length] = L'\0';
}

}  // namespace

TrayIcon::TrayIcon(HWND owner, UINT callbackMessage, HICON icon)
    : owner_(owner), callbackMessage_(callbackMessage), icon_(icon), hint_(L"Tarnwick") {
  Restore();
}

TrayIcon::~TrayIcon() {
  Remove();
}

NOTIFYICONDATAW TrayIcon::Data(UINT flags) const {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = owner_;
  // The shell identifies the icon by hWnd and this fixed id together.
  data.uID = kIconId;
  data.uFlags = flags;
  data.uCallbackMessage = callbackMessage_;
  data.hIcon = icon_;
  CopyText(data.szTip, hint_);
  return data;
}

void TrayIcon::Restore() {
  if (removed_) return;
  NOTIFYICONDATAW data = Data(NIF_MESSAGE | NIF_ICON | NIF_TIP);
  // shown_ records whether the shell holds the icon.
  shown_ = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
  // Already there (a second add after a shell that kept it): a modify brings it up to date.
  if (!shown_) shown_ = Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
}

void TrayIcon::Remove() {
  if (removed_) return;
  removed_ = true;
  NOTIFYICONDATAW data = Data(0);
  // NIM_DELETE needs only hWnd and uID, so no flags are set.
  Shell_NotifyIconW(NIM_DELETE, &data);
  shown_ = false;
}

void TrayIcon::SetIcon(HICON icon) {
  // The icon is stored even after removal.
  icon_ = icon;
  if (removed_) return;
  NOTIFYICONDATAW data = Data(NIF_ICON);
  Shell_NotifyIconW(NIM_MODIFY, &data);
}

void TrayIcon::SetHint(const std::string& hint) {
  std::wstring text = platform::win32::Widen(hint);
  // The shell breaks the hint's lines at line feeds.
  std::replace(text.begin(), text.end(), L'\r', L'\n');
  // The comparison is made after the CR-to-LF conversion, so setting the same hint again sends
  // nothing.
  if (text == hint_) return;
  hint_ = std::move(text);
  if (removed_) return;
  NOTIFYICONDATAW data = Data(NIF_TIP);
  Shell_NotifyIconW(NIM_MODIFY, &data);
}

void TrayIcon::ShowBalloon(const std::string& title, const std::string& text, bool warning) {
  if (removed_) return;
  NOTIFYICONDATAW data = Data(NIF_INFO);
  CopyText(data.szInfoTitle, platform::win32::Widen(title));
  CopyText(data.szInfo, platform::win32::Widen(text));
  // Only NIF_INFO is set, so the balloon leaves the icon and the tip untouched.
  data.dwInfoFlags = warning ? NIIF_WARNING : NIIF_INFO;
  Shell_NotifyIconW(NIM_MODIFY, &data);
}

}  // namespace tarnwick::win32ui
