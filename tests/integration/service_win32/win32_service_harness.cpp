#include "tests/integration/service_win32/win32_service_harness.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/event_loop.h"
#include "platform/process.h"
#include "platform/system_log.h"
#include "protocol/ovpn_protocol.h"
#include "service/service_control.h"
#include "service/service_host.h"
#include "tests/integration/service_host_win32/win32_test_support.h"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

// Size of the read buffer; in message mode a longer message makes `ReadFile` fail with
// `ERROR_MORE_DATA`, which `next` reports as no message.
constexpr std::size_t kLargestMessage = 64 * 1024;

// The service logs to the event log and, for tests, to standard error; standard error goes to
// one file for the whole test program, read from where each harness started.
const std::string& LogFile() {
  // Runs once per process: standard error is redirected into the file before the system log is
  // opened with standard-error output on, so every later harness shares this one file.
  static const std::string path = [] {
    const fs::path file = fs::temp_directory_path() /
                          ("tarnwicksvc-test-" + std::to_string(::GetCurrentProcessId()) + ".log");
    _wfreopen(file.wstring().c_str(), L"w", stderr);
    platform::OpenSystemLog("tarnwicksvc", true);
    return file.string();
  }();
  return path;
}

std::size_t LogSize() {
  std::error_code ignored;
  return static_cast<std::size_t>(fs::file_size(LogFile(), ignored));
}

// Byte offset in the shared log where the current in-process harness began; only `start` sets it,
// and `log` returns what lies past it.
std::size_t g_logStart = 0;

}  // namespace

// The process id plus a per-process counter keeps names distinct within and across test programs,
// such as tarnwick-4120-1 then tarnwick-4120-2.
WinTempDir::WinTempDir() {
  static int n = 0;
  path_ = fs::temp_directory_path() /
          ("tarnwick-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++n));
  fs::create_directories(path_);
}

// The `error_code` form keeps a file that cannot be removed from throwing out of the destructor.
WinTempDir::~WinTempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(fs::path(path), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteWholeFile(const std::string& path, const std::string& content) {
  std::ofstream(fs::path(path), std::ios::binary | std::ios::trunc) << content;
}

// Polls every 20 ms and checks once more at the deadline, so a condition that turns true during
// the last sleep still counts; 5 s allows about 250 checks.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return pred();
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

constexpr const char* kEventSource = "tarnwicksvc";

Win32ServiceHarness::Win32ServiceHarness(HostedBy host) : host_(host) {
  fs::create_directories(appDir() + "\\standin-record");
  const fs::path bin = platform::OwnExecutableDirectory();
  fs::copy_file(bin / ".." / "standin" / "openvpn.exe", fs::path(appDir()) / "openvpn.exe");
  if (host_ == HostedBy::ServiceManager) {
    fs::copy_file(bin / "tarnwicksvc.exe", fs::path(appDir()) / "tarnwicksvc.exe");
  }
}

// Under the service manager this depends on the latest run: before any `args` record exists it
// falls back to %ProgramData%.
std::string Win32ServiceHarness::profileDir() const {
  if (host_ == HostedBy::ThisProcess) return dir_.file("profiles");
  // The service's own %ProgramData%\Tarnwick\profiles: read back from the copy OpenVPN was
  // given, so the test checks where the service put it rather than where it should be.
  std::istringstream args(record("args"));
  std::string option, copy;
  std::getline(args, option);
  if (std::getline(args, copy) && option == "--config")
    return fs::path(copy).parent_path().string();
  const char* data = std::getenv("ProgramData");
  return std::string(data ? data : "C:\\ProgramData") + "\\Tarnwick\\profiles";
}

void Win32ServiceHarness::startUnderServiceManager() {
  const std::string name = service::ServiceHost::kServiceName;
  StopAndRemove(name, kEventSource);  // one left by a test that crashed
  const std::string program = appDir() + "\\tarnwicksvc.exe";
  const auto install = RunProgram(program, {"/INSTALL", "/SILENT"});
  if (install.exitCode != 0) throw std::runtime_error("/INSTALL failed: " + install.output);
  installed_ = true;
  const auto started = RunProgram(NetExe(), {"start", name});
  platform::InstalledService info;
  // A zero exit code from `net start` is not enough; the service must also reach Running within 30
  // s.
  if (started.exitCode != 0 ||
      !WaitForState(name, platform::ServiceState::Running, info, std::chrono::seconds(30))) {
    throw std::runtime_error("net start failed: " + started.output);
  }
}

void Win32ServiceHarness::stopUnderServiceManager() {
  // Clearing the flag first makes a second stop, such as the destructor after an explicit stop, do
  // nothing here.
  if (!installed_) return;
  installed_ = false;
  const std::string name = service::ServiceHost::kServiceName;
  RunProgram(NetExe(), {"stop", name});
  RunProgram(appDir() + "\\tarnwicksvc.exe", {"/UNINSTALL", "/SILENT"});
  StopAndRemove(name, kEventSource);
}

Win32ServiceHarness::~Win32ServiceHarness() {
  stop();
}

void Win32ServiceHarness::start(std::chrono::milliseconds grace) {
  // The service-manager path returns here, leaving `g_logStart` and both events untouched.
  if (host_ == HostedBy::ServiceManager) return startUnderServiceManager();
  // Called before measuring so standard error is already redirected and the size read is that of
  // the shared file.
  LogFile();
  g_logStart = LogSize();
  // Manual-reset events: once set, they stay set for every wait.
  quit_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ready_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  service_ = std::jthread([this, grace] {
    platform::EventLoop loop;
    loop.watch(quit_, platform::kReadable, [&](platform::Readiness) { loop.quit(0); });
    service::ServiceControl::Settings settings;
    settings.programDir = appDir();
    settings.profileDir = profileDir();
    settings.grace = grace;
    std::unique_ptr<service::ServiceControl> control;
    try {
      // A constructor that throws is reported through `startError_` and `ready_`, so `start`
      // rethrows it on the calling thread instead of waiting on a dead loop.
      control = std::make_unique<service::ServiceControl>(loop, settings);
    } catch (const std::exception& e) {
      startError_ = e.what();
      ::SetEvent(ready_);
      return;
    }
    ::SetEvent(ready_);
    loop.run();
    // The control module is destroyed on the loop's own thread, after `run` returns on `quit_`.
    control.reset();
  });
  ::WaitForSingleObject(ready_, 30000);
  if (!startError_.empty()) throw std::runtime_error("cannot serve: " + startError_);
}

// Order matters: the installed service is removed first, then the in-process loop is told to quit
// and joined before its events are closed.
void Win32ServiceHarness::stop() {
  stopUnderServiceManager();
  if (quit_) ::SetEvent(quit_);
  if (service_.joinable()) service_.join();
  for (HANDLE* h : {&quit_, &ready_}) {
    if (*h) ::CloseHandle(*h);
    *h = nullptr;
  }
}

std::string Win32ServiceHarness::record(const std::string& name) const {
  return ReadWholeFile(appDir() + "\\standin-record\\" + name);
}

int Win32ServiceHarness::startCount() const {
  const std::string starts = record("starts");
  return static_cast<int>(std::count(starts.begin(), starts.end(), '\n'));
}

std::string Win32ServiceHarness::log() const {
  if (!logged()) return {};
  // Entries still buffered in standard error must reach the file before it is read.
  std::fflush(stderr);
  const std::string all = ReadWholeFile(LogFile());
  return all.size() > g_logStart ? all.substr(g_logStart) : std::string();
}

bool Win32ServiceHarness::waitForLog(const std::string& text,
                                     std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return log().find(text) != std::string::npos; }, timeout);
}

std::string Win32ServiceHarness::commandLine(const std::string& profile) const {
  return protocol::OpenVpnCommandLine(appDir(), profile);
}

std::string Win32ServiceHarness::connectRequest(const std::string& profile) const {
  // Protocol request: "connect", CR, command line, CR, working directory, then the terminating
  // NUL.
  return "connect\r" + commandLine(profile) + "\r" + appDir() + std::string(1, '\0');
}

WinPipeClient::WinPipeClient() {
  const std::wstring name =
      L"\\\\.\\pipe\\" + std::wstring(protocol::kPipeName.begin(), protocol::kPipeName.end());
  // Only `ERROR_PIPE_BUSY` retries, each after waiting up to 20 s for a free instance; any other
  // failure leaves the client unconnected at once.
  for (int tries = 0; tries < 3; ++tries) {
    pipe_ = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED, nullptr);
    if (pipe_ != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_PIPE_BUSY) break;
    ::WaitNamedPipeW(name.c_str(), 20000);
  }
  if (pipe_ == INVALID_HANDLE_VALUE) return;
  // Message read mode makes each `ReadFile` return exactly one message, so one record per call.
  DWORD mode = PIPE_READMODE_MESSAGE;
  ::SetNamedPipeHandleState(pipe_, &mode, nullptr, nullptr);
  event_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

WinPipeClient::~WinPipeClient() {
  close();
}

void WinPipeClient::close() {
  if (pipe_ != INVALID_HANDLE_VALUE) ::CloseHandle(pipe_);
  if (event_) ::CloseHandle(event_);
  pipe_ = INVALID_HANDLE_VALUE;
  event_ = nullptr;
}

bool WinPipeClient::send(const std::string& bytes) {
  if (!connected()) return false;
  OVERLAPPED ov{};
  ov.hEvent = event_;
  ::ResetEvent(event_);
  DWORD written = 0;
  if (!::WriteFile(pipe_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, &ov)) {
    if (::GetLastError() != ERROR_IO_PENDING) return false;
    // On timeout the write is cancelled and its completion awaited, so the system no longer uses
    // the stack `OVERLAPPED` once this returns.
    if (::WaitForSingleObject(event_, 15000) != WAIT_OBJECT_0) {
      ::CancelIo(pipe_);
      ::GetOverlappedResult(pipe_, &ov, &written, TRUE);
      return false;
    }
    if (!::GetOverlappedResult(pipe_, &ov, &written, FALSE)) return false;
  }
  return written == bytes.size();
}

std::optional<std::string> WinPipeClient::next(std::chrono::milliseconds timeout) {
  buffer_.resize(kLargestMessage);
  std::string& buffer = buffer_;
  for (;;) {
    if (!connected()) return std::nullopt;
    OVERLAPPED ov{};
    ov.hEvent = event_;
    ::ResetEvent(event_);
    DWORD n = 0;
    if (!::ReadFile(pipe_, buffer.data(), static_cast<DWORD>(buffer.size()), &n, &ov)) {
      const DWORD error = ::GetLastError();
      if (error != ERROR_IO_PENDING) return std::nullopt;
      // Same cancel-then-wait as in `send`; a quiet pipe yields no message instead of blocking,
      // which tests use to show nothing arrived.
      if (::WaitForSingleObject(event_, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
        ::CancelIo(pipe_);
        ::GetOverlappedResult(pipe_, &ov, &n, TRUE);
        return std::nullopt;
      }
      if (!::GetOverlappedResult(pipe_, &ov, &n, FALSE)) return std::nullopt;
    }
    // A zero-byte read is treated as the end of the conversation.
    if (n == 0) return std::nullopt;
    std::string message = buffer.substr(0, n);
    // Endpoint records go into `endpoints_` and the loop reads on, so callers see only output and
    // end records.
    if (const auto endpoint = protocol::ParseEndpointRecord(message)) {
      endpoints_.push_back(*endpoint);
      continue;
    }
    return message;
  }
}

Texts WinPipeClient::readRun(std::chrono::milliseconds timeout) {
  Texts texts;
  int ends = 0;
  while (ends < 2) {
    const auto message = next(timeout);
    if (!message) break;
    // A message of the wrong size is kept as a marker, e.g. "<size 40>", so comparisons with
    // expected texts fail visibly.
    if (message->size() != protocol::kRecordSize) {
      texts.push_back("<size " + std::to_string(message->size()) + ">");
      continue;
    }
    texts.push_back(RecordText(*message));
    // The run ends at the second end marker or as soon as `next` returns nothing.
    if (texts.back() == protocol::kEndMarker) ++ends;
  }
  return texts;
}

std::string RecordText(const std::string& record) {
  // Text runs up to the first NUL, or the whole record when it has none.
  return record.substr(0, record.find('\0'));
}

bool ProcessRunning(unsigned long pid) {
  // A pid that cannot be opened counts as not running; a zero-timeout wait times out only while
  // the process lives.
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!process) return false;
  const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return running;
}

}  // namespace tarnwick::test
