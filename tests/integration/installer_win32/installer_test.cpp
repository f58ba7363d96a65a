// TarnwickSetup.exe under Wine, run silently as a scripted install would run it: the programs,
// pictures and flags in place, the installed OpenVPN's files copied beside them, the service
// registered and running, the uninstaller registered; the silent uninstaller removing the
// service and every file; and the refusal when no OpenVPN is installed.
//
// OpenVPN for Windows cannot be installed here (it needs its tunnel driver, which Wine has
// not), so a stand-in stands for its installation: the tests' stand-in openvpn.exe and a small
// DLL in a directory of their own, named by the registry key that OpenVPN's own installer
// writes (HKLM\SOFTWARE\OpenVPN: the install directory as the default value, and exe_path).

#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which they need.
#include <knownfolders.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "protocol/ovpn_protocol.h"

namespace {

using namespace std::chrono_literals;

constexpr wchar_t kServiceName[] = L"svTarnwick";
constexpr wchar_t kOpenVpnKey[] = L"SOFTWARE\\OpenVPN";
constexpr wchar_t kUninstallKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tarnwick";
// The exit codes of a refused install: no OpenVPN found, or one older than 2.6.
constexpr DWORD kExitNoOpenVpn = 10;
constexpr DWORD kExitOldOpenVpn = 11;
constexpr DWORD kExitBadFolder = 16;
// WM_CLOSE with this WParam ends the client as its Exit command does.
constexpr WPARAM kClientExitWParam = 5473;

std::wstring Wide(const std::string& text) {
  return std::wstring(text.begin(), text.end());
}

std::string Narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out.push_back(c < 128 ? static_cast<char>(c) : '?');
  return out;
}

std::wstring Lower(std::wstring text) {
  std::transform(text.begin(), text.end(), text.begin(), towlower);
  return text;
}

// A path of the build machine as Wine's Z: drive shows it.
std::wstring FromBuildPath(const char* value) {
  std::wstring path = L"Z:" + Wide(value);
  std::replace(path.begin(), path.end(), L'/', L'\\');
  return path;
}

std::wstring KnownFolder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  std::wstring out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path))) out = path;
  CoTaskMemFree(path);
  return out;
}

bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string Contents(const std::wstring& path) {
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a program and waits for its exit code (99 when it could not be started or timed out).
DWORD RunProgram(const std::wstring& program, const std::wstring& arguments) {
  std::wstring command = L"\"" + program + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    ADD_FAILURE() << "cannot start " << Narrow(command) << ": " << GetLastError();
    return 99;
  }
  DWORD code = 99;
  if (WaitForSingleObject(process.hProcess, 180000) == WAIT_OBJECT_0) {
    GetExitCodeProcess(process.hProcess, &code);
  } else {
    ADD_FAILURE() << Narrow(command) << " did not end within 3 minutes";
    TerminateProcess(process.hProcess, 99);
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return code;
}

// Waits for a condition while the thread's window messages are handled, so a window of the
// test can be closed by another process meanwhile.
template <typename Condition>
bool WaitFor(Condition done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

std::wstring RegistryText(HKEY root, const wchar_t* key, const wchar_t* name) {
  wchar_t value[1024];
  DWORD size = sizeof(value);
  if (RegGetValueW(root, key, name, RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, value, &size) !=
      ERROR_SUCCESS) {
    return L"";
  }
  return value;
}

bool KeyExists(HKEY root, const wchar_t* key) {
  HKEY handle;
  if (RegOpenKeyExW(root, key, 0, KEY_READ | KEY_WOW64_64KEY, &handle) != ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(handle);
  return true;
}

void SetRegistryText(HKEY key, const wchar_t* name, const std::wstring& value) {
  ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
}

// What the service manager says of the service; found is false when it is not registered.
struct ServiceView {
  bool found = false;
  DWORD state = 0;
  DWORD processId = 0;
  DWORD startType = 0;
  std::wstring binaryPath;
  std::wstring account;
};

ServiceView QueryService() {
  ServiceView view;
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return view;
  SC_HANDLE service =
      OpenServiceW(manager, kServiceName, SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
  if (service) {
    view.found = true;
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                             sizeof(status), &needed)) {
      view.state = status.dwCurrentState;
      view.processId = status.dwProcessId;
    }
    std::vector<BYTE> buffer(8192);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (QueryServiceConfigW(service, config, static_cast<DWORD>(buffer.size()), &needed)) {
      view.startType = config->dwStartType;
      view.binaryPath = config->lpBinaryPathName ? config->lpBinaryPathName : L"";
      view.account = config->lpServiceStartName ? config->lpServiceStartName : L"";
    }
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return view;
}

// Process ids of running programs of this file name (compared as Windows compares names).
std::vector<DWORD> ProcessesNamed(const std::wstring& name) {
  std::vector<DWORD> ids;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return ids;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (Lower(entry.szExeFile) == Lower(name)) ids.push_back(entry.th32ProcessID);
  }
  CloseHandle(snapshot);
  return ids;
}

// A window of the client's class, standing for a running client: it records the close it is
// sent and, as the client does for the exit close, goes away.
struct ClientWindow {
  ClientWindow() {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = Procedure;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"TfrmMain";
    RegisterClassW(&windowClass);
    window = CreateWindowExW(0, L"TfrmMain", L"Tarnwick", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100,
                             nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  }
  ~ClientWindow() {
    if (IsWindow(window)) DestroyWindow(window);
    UnregisterClassW(L"TfrmMain", GetModuleHandleW(nullptr));
  }
  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CLOSE) {
      closeWParams().push_back(wParam);
      if (wParam == kClientExitWParam) DestroyWindow(window);
      return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
  }
  static std::vector<WPARAM>& closeWParams() {
    static std::vector<WPARAM> received;
    return received;
  }
  HWND window = nullptr;
};

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setup_ = FromBuildPath(TARNWICK_SETUP_EXE);
    binDir_ = FromBuildPath(TARNWICK_BIN_DIR);
    installDir_ = KnownFolder(FOLDERID_ProgramFiles) + L"\\Tarnwick";
    shortcut_ = KnownFolder(FOLDERID_CommonPrograms) + L"\\Tarnwick VPN.lnk";
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    openVpnDir_ = std::wstring(temp) + L"TarnwickInstallerTest\\OpenVPN";
    RemoveOpenVpnKey();
    ASSERT_FALSE(Exists(installDir_)) << "an earlier run left " << Narrow(installDir_);
    ASSERT_FALSE(QueryService().found) << "an earlier run left the service registered";
  }

  void TearDown() override {
    // Whatever a failed test left: the install (through its own uninstaller) and the key.
    if (Exists(installDir_ + L"\\Uninstall.exe")) {
      RunProgram(installDir_ + L"\\Uninstall.exe", L"/S");
      WaitFor([&] { return !Exists(installDir_); }, 60s);
    }
    RemoveOpenVpnKey();
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(openVpnDir_).parent_path(), ignored);
  }

  static void RemoveOpenVpnKey() { RegDeleteTreeW(HKEY_LOCAL_MACHINE, kOpenVpnKey); }

  // Lays out an OpenVPN installation as OpenVPN's installer does (bin\openvpn.exe and its
  // DLLs) with the stand-in program, and writes its registry key.
  void InstallOpenVpnStandIn() {
    std::filesystem::create_directories(std::filesystem::path(openVpnDir_ + L"\\bin"));
    ASSERT_TRUE(
        CopyFileW(FromBuildPath(TARNWICK_STANDIN_OPENVPN).c_str(), OpenVpnExe().c_str(), FALSE));
    ASSERT_TRUE(CopyFileW(FromBuildPath(TARNWICK_STANDIN_DLL).c_str(),
                          (openVpnDir_ + L"\\bin\\" + DllName()).c_str(), FALSE));
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kOpenVpnKey, 0, nullptr, 0,
                              KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    SetRegistryText(key, L"", openVpnDir_ + L"\\");
    SetRegistryText(key, L"exe_path", OpenVpnExe());
    RegCloseKey(key);
  }

  std::wstring OpenVpnExe() const { return openVpnDir_ + L"\\bin\\openvpn.exe"; }

  static std::wstring DllName() {
    std::wstring path = FromBuildPath(TARNWICK_STANDIN_DLL);
    return path.substr(path.find_last_of(L'\\') + 1);
  }

  // Every file the install must hold, each with the file it must equal: both programs, the
  // pictures and icons the client loads, flags.dat and every flag it names, and the OpenVPN
  // installation's program and DLL.
  std::vector<std::pair<std::wstring, std::wstring>> ExpectedFiles() const {
    std::vector<std::pair<std::wstring, std::wstring>> files;
    for (const wchar_t* name : {L"tarnwickvpn.exe", L"tarnwicksvc.exe", L"connecting.png",
                                L"connected.png", L"disconnected.png", L"blue.ico", L"red.ico",
                                L"yellow.ico", L"green.ico", L"flags.dat"}) {
      files.emplace_back(name, binDir_ + L"\\" + name);
    }
    std::ifstream flags(std::filesystem::path(binDir_ + L"\\flags.dat"));
    std::string line;
    int flagCount = 0;
    while (std::getline(flags, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      files.emplace_back(Wide(line), binDir_ + L"\\" + Wide(line));
      ++flagCount;
    }
    EXPECT_GT(flagCount, 0) << "the build's flags.dat names no flag";
    files.emplace_back(L"openvpn.exe", OpenVpnExe());
    files.emplace_back(DllName(), openVpnDir_ + L"\\bin\\" + DllName());
    return files;
  }

  void ExpectInstalled() {
    for (const auto& [name, source] : ExpectedFiles()) {
      const std::wstring installed = installDir_ + L"\\" + name;
      ASSERT_TRUE(Exists(installed)) << Narrow(name) << " is not installed";
      const std::string expected = Contents(source);
      EXPECT_FALSE(expected.empty()) << Narrow(source) << " is empty or missing";
      EXPECT_TRUE(Contents(installed) == expected) << Narrow(name) << " differs from its source";
    }
    EXPECT_TRUE(Exists(shortcut_)) << "no Start-menu entry";

    const ServiceView service = QueryService();
    ASSERT_TRUE(service.found) << "the service is not registered";
    EXPECT_EQ(service.state, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(service.startType, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(Lower(service.account), L"localsystem");
    EXPECT_EQ(Lower(service.binaryPath), Lower(L"\"" + installDir_ + L"\\tarnwicksvc.exe\""));
    const std::wstring pipe = L"\\\\.\\pipe\\" + Wide(std::string(tarnwick::protocol::kPipeName));
    EXPECT_TRUE(WaitFor([&] { return WaitNamedPipeW(pipe.c_str(), 1000) != 0; }, 20s))
        << "the running service serves no pipe";

    const std::wstring uninstaller = installDir_ + L"\\Uninstall.exe";
    EXPECT_TRUE(Exists(uninstaller));
    EXPECT_EQ(RegistryText(HKEY_LOCAL_MACHINE, kUninstallKey, L"DisplayName"), L"Tarnwick VPN");
    EXPECT_EQ(RegistryText(HKEY_LOCAL_MACHINE, kUninstallKey, L"DisplayVersion"),
              Wide(TARNWICK_VERSION));
    EXPECT_EQ(Lower(RegistryText(HKEY_LOCAL_MACHINE, kUninstallKey, L"UninstallString")),
              Lower(L"\"" + uninstaller + L"\""));
    EXPECT_EQ(Lower(RegistryText(HKEY_LOCAL_MACHINE, kUninstallKey, L"QuietUninstallString")),
              Lower(L"\"" + uninstaller + L"\" /S"));
    EXPECT_EQ(Lower(RegistryText(HKEY_LOCAL_MACHINE, kUninstallKey, L"InstallLocation")),
              Lower(installDir_));
    EXPECT_FALSE(RegistryText(HKEY_LOCAL_MACHINE, kUninstallKey, L"Publisher").empty());
  }

  std::wstring setup_;
  std::wstring binDir_;
  std::wstring installDir_;
  std::wstring shortcut_;
  std::wstring openVpnDir_;
};

TEST_F(InstallerTest, InstallsAgainOverItselfAndUninstallsEverything) {
  InstallOpenVpnStandIn();
  ASSERT_EQ(RunProgram(setup_, L"/S"), 0u);
  ExpectInstalled();
  const DWORD firstServiceProcess = QueryService().processId;

  // A window of the client's class in another program (this test): the installer finds the
  // clients of its install by their program file, so this one is never asked to close.
  ClientWindow foreign;
  ASSERT_TRUE(foreign.window);

  // An update over a running install: the service is stopped, registered again and started.
  ASSERT_EQ(RunProgram(setup_, L"/S"), 0u);
  ExpectInstalled();
  EXPECT_NE(QueryService().processId, firstServiceProcess);

  // A run's profile copy left in the service's working directory, as a service that did not
  // end cleanly leaves one.
  const std::wstring serviceData = KnownFolder(FOLDERID_ProgramData) + L"\\Tarnwick";
  std::filesystem::create_directories(std::filesystem::path(serviceData + L"\\profiles"));
  std::ofstream(std::filesystem::path(serviceData + L"\\profiles\\profile-1.ovpn")) << "client\n";

  // The uninstaller hands its work to a copy of itself and returns at once; the key goes last.
  ASSERT_EQ(RunProgram(installDir_ + L"\\Uninstall.exe", L"/S"), 0u);
  ASSERT_TRUE(WaitFor([&] { return !KeyExists(HKEY_LOCAL_MACHINE, kUninstallKey); }, 90s))
      << "the uninstaller did not finish";

  EXPECT_TRUE(ClientWindow::closeWParams().empty())
      << "another program's window of the client's class was asked to close";
  EXPECT_FALSE(Exists(installDir_)) << "files are left in " << Narrow(installDir_);
  EXPECT_FALSE(Exists(shortcut_));
  EXPECT_FALSE(Exists(serviceData)) << "the service's working directory is left";
  EXPECT_FALSE(QueryService().found) << "the service is still registered";
  EXPECT_TRUE(ProcessesNamed(L"tarnwicksvc.exe").empty()) << "the service's program still runs";
  // The OpenVPN installation it copied from is left as it was.
  EXPECT_TRUE(Exists(OpenVpnExe()));
  EXPECT_TRUE(Exists(openVpnDir_ + L"\\bin\\" + DllName()));
}

// The service runs its programs from the install folder as LocalSystem: a folder outside
// Program Files, whose inherited list lets users change files, is refused.
TEST_F(InstallerTest, RefusesAFolderOutsideProgramFiles) {
  InstallOpenVpnStandIn();
  const std::wstring elsewhere = L"C:\\TarnwickElsewhere";
  EXPECT_EQ(RunProgram(setup_, L"/S /D=" + elsewhere), kExitBadFolder);
  EXPECT_FALSE(Exists(elsewhere + L"\\tarnwicksvc.exe"));
  EXPECT_FALSE(QueryService().found);
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kUninstallKey));
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::path(elsewhere), ignored);
}

// Without a usable OpenVPN nothing is installed, and a silent install ends with its own code.
TEST_F(InstallerTest, RefusesWithoutOpenVpn26) {
  struct Case {
    const char* what;
    bool withKey;
    std::wstring exePath;  // written as exe_path when not empty
    DWORD exitCode;
  };
  const Case cases[] = {
      {"no OpenVPN key", false, L"", kExitNoOpenVpn},
      {"key naming a directory without openvpn.exe", true, L"", kExitNoOpenVpn},
      {"exe_path naming a missing file", true, openVpnDir_ + L"\\bin\\missing.exe", kExitNoOpenVpn},
      {"OpenVPN 2.5", true, FromBuildPath(TARNWICK_OPENVPN_2_5), kExitOldOpenVpn},
      {"OpenVPN 1.9", true, FromBuildPath(TARNWICK_OPENVPN_1_9), kExitOldOpenVpn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveOpenVpnKey();
    if (c.withKey) {
      HKEY key;
      ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kOpenVpnKey, 0, nullptr, 0,
                                KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, nullptr),
                ERROR_SUCCESS);
      SetRegistryText(key, L"", openVpnDir_ + L"\\empty\\");
      if (!c.exePath.empty()) SetRegistryText(key, L"exe_path", c.exePath);
      RegCloseKey(key);
    }
    EXPECT_EQ(RunProgram(setup_, L"/S"), c.exitCode);
    EXPECT_FALSE(Exists(installDir_));
    EXPECT_FALSE(QueryService().found);
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kUninstallKey));
  }
}

}  // namespace
