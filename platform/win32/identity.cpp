#include "platform/identity.h"

// clang-format off
#include <windows.h>
#include <bcrypt.h>
#include <knownfolders.h>
#include <shlobj.h>
// clang-format on

#include <system_error>
#include <vector>

#include "platform/win32/wide_text.h"

// Windows names users by SID (see local_socket.h's PeerCredentials) and keeps no root-owned
// directories of modes: of this header only the random text and the data folder have Windows
// forms.

namespace tarnwick::platform {

std::string RandomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  const NTSTATUS status = ::BCryptGenRandom(nullptr, raw.data(), static_cast<ULONG>(raw.size()),
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status < 0) {
    throw std::system_error(static_cast<int>(status), std::system_category(), "BCryptGenRandom");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char b : raw) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

std::string MachineDataDirectory() {
  PWSTR path = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path);
  // The folder's text is ours to free whether or not the call succeeded.
  const std::wstring wide = SUCCEEDED(result) && path ? path : L"";
  ::CoTaskMemFree(path);
  if (wide.empty()) {
    throw std::system_error(static_cast<int>(result), std::system_category(),
                            "SHGetKnownFolderPath(ProgramData)");
  }
  return win32::Narrow(wide);
}

}  // namespace tarnwick::platform
