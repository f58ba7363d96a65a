/*
 * Test helpers for driving a Windows service in integration tests: a uniquely named temporary
 * folder that is deleted recursively, a file writer, paths to built programs, the service's
 * control object run on its own event-loop thread, a named-pipe client and a loopback TCP client
 * for the management port. The pipe client's reader thread collects whole messages into a locked
 * queue that Next and UntilEnd drain under deadlines. Replies are parsed either as endpoint
 * records or as text records, and the free helpers count end records, join text or pick the first
 * endpoint.
 */
#include "tests/integration/service_win32/control_rig.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <random>
#include <stdexcept>

#include "platform/process.h"
#include "platform/win32/wide_text.h"

namespace tarnwick::service::test {

namespace {

using platform::win32::Narrow;
using platform::win32::Widen;

// Deletes depth-first: entries first, then the emptied folder itself. Every failure is ignored, so
// whatever cannot be removed stays behind.
void removeTree(const std::wstring& dir) {
  WIN32_FIND_DATAW found{};
  const HANDLE search = ::FindFirstFileW((dir + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      // Skipping these stops the walk from recursing into the folder itself or its parent.
      if (name == L"." || name == L"..") continue;
      // Attributes are reset before deleting so read-only entries can go; if DeleteFileW fails, as
      // it does for a directory link, RemoveDirectoryW removes the link.
      const std::wstring path = dir + L"\\" + name;
      ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      // A link or junction goes itself, never what it names.
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
          !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        removeTree(path);
      } else if (!::DeleteFileW(path.c_str())) {
        ::RemoveDirectoryW(path.c_str());
      }
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
  }
  ::RemoveDirectoryW(dir.c_str());
}

}  // namespace

// The process id keeps parallel test runs apart and the random number keeps several folders in one
// process apart. CreateDirectoryW fails on an existing name, which throws.
TempDir::TempDir() {
  wchar_t temp[MAX_PATH + 1];
  ::GetTempPathW(MAX_PATH + 1, temp);
  std::random_device random;
  std::wstring dir = temp;
  // GetTempPathW ends in a backslash, so "C:\Temp\" becomes "C:\Temp", then
  // "C:\Temp\tarnwick-svc-1234-5678".
  if (!dir.empty() && dir.back() == L'\\') dir.pop_back();
  dir += L"\\tarnwick-svc-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
         std::to_wstring(random());
  if (!::CreateDirectoryW(dir.c_str(), nullptr)) throw std::runtime_error("cannot make a temp dir");
  path_ = Narrow(dir);
}

TempDir::~TempDir() {
  removeTree(Widen(path_));
}

void WriteTextFile(const std::string& path, const std::string& content) {
  // CREATE_ALWAYS truncates an existing file, and share mode 0 locks others out while writing.
  platform::UniqueHandle file(::CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, nullptr,
                                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) throw std::runtime_error("cannot write " + path);
  DWORD written = 0;
  ::WriteFile(file.get(), content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
  // Only one WriteFile is issued, so any partial write throws rather than retrying.
  if (written != content.size()) throw std::runtime_error("short write to " + path);
}

std::string TestProgramDir() {
  return platform::OwnExecutableDirectory();
}

std::string BuiltOpenVpn(const std::string& folder) {
  // Resolves against the test program's folder: "C:\b\tests" with folder "x" gives
  // "C:\b\tests\..\x\openvpn.exe".
  return TestProgramDir() + "\\..\\" + folder + "\\openvpn.exe";
}

// Blocks until the worker thread has built ServiceControl. A constructor exception travels through
// the promise, and the thread is joined before rethrowing.
InProcessService::InProcessService(ServiceSettings settings) {
  std::promise<void> started;
  auto ready = started.get_future();
  // Capturing started by reference holds because this constructor waits on its future and the
  // thread never touches it after set_value or set_exception.
  thread_ = std::thread([this, &started, settings] {
    platform::EventLoop loop;
    std::unique_ptr<ServiceControl> control;
    try {
      control = std::make_unique<ServiceControl>(loop, settings);
    } catch (...) {
      started.set_exception(std::current_exception());
      return;
    }
    // Both pointers refer to objects on the worker's stack and stay valid until loop.run returns
    // after the destructor's quit.
    loop_ = &loop;
    control_ = control.get();
    started.set_value();
    loop.run();
    // As the host does: the runs end first, then the pipe server.
    control.reset();
  });
  try {
    ready.get();
  } catch (...) {
    thread_.join();
    throw;
  }
}

// quit ends run on the worker, which then destroys ServiceControl there before join returns.
InProcessService::~InProcessService() {
  loop_->quit();
  thread_.join();
}

std::size_t InProcessService::RunCount() {
  std::size_t count = 0;
  // control_ is reached only inside synchronize, never directly from the test thread.
  loop_->synchronize([&] { count = control_->RunCount(); });
  return count;
}

void InProcessService::SessionChanged(const platform::SessionChange& change) {
  loop_->synchronize([&] { control_->SessionChanged(change); });
}

PipeClient::PipeClient(bool lendImpersonation)
    : stop_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  const std::wstring name = L"\\\\.\\pipe\\" + Widen(protocol::kPipeName);
  // Up to 100 tries. WaitNamedPipeW waits up to 100 ms for a free instance when the server is busy
  // or not yet listening.
  for (int attempt = 0; attempt < 100 && !pipe_; ++attempt) {
    // Identification lets the service learn the caller but not act as it; impersonation lends it
    // that right.
    const DWORD quality = SECURITY_SQOS_PRESENT |
                          (lendImpersonation ? SECURITY_IMPERSONATION : SECURITY_IDENTIFICATION);
    pipe_.reset(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED | quality, nullptr));
    if (!pipe_) ::WaitNamedPipeW(name.c_str(), 100);
  }
  if (!pipe_) throw std::runtime_error("cannot open the service's pipe");
  // In message mode, one read returns at most one message, with ERROR_MORE_DATA marking a
  // remainder.
  DWORD mode = PIPE_READMODE_MESSAGE;
  ::SetNamedPipeHandleState(pipe_.get(), &mode, nullptr, nullptr);
  reader_ = std::thread([this] { Read(); });
}

PipeClient::~PipeClient() {
  ::SetEvent(stop_.get());
  reader_.join();
}

// Overlapped reads let the stop event interrupt a pending read. Chunks accumulate until a read
// succeeds outright, which closes the message.
void PipeClient::Read() {
  platform::UniqueHandle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::vector<char> message;
  for (;;) {
    char buffer[4096];
    OVERLAPPED ov{};
    ov.hEvent = done.get();
    DWORD got = 0;
    bool ok = ::ReadFile(pipe_.get(), buffer, sizeof buffer, nullptr, &ov);
    DWORD error = ok ? 0 : ::GetLastError();
    if (!ok && error == ERROR_IO_PENDING) {
      const HANDLE waits[] = {done.get(), stop_.get()};
      // On stop, the pending read is cancelled and awaited with bWait TRUE so ov and buffer
      // outlive the I/O.
      if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
        ::CancelIoEx(pipe_.get(), &ov);
        ::GetOverlappedResult(pipe_.get(), &ov, &got, TRUE);
        break;
      }
      ok = ::GetOverlappedResult(pipe_.get(), &ov, &got, FALSE);
      error = ok ? 0 : ::GetLastError();
    } else if (ok || error == ERROR_MORE_DATA) {
      ::GetOverlappedResult(pipe_.get(), &ov, &got, FALSE);
    }
    // Any other error, such as the server closing the pipe, ends the reader.
    if (!ok && error != ERROR_MORE_DATA) break;
    // A 5000-byte message arrives as 4096 bytes with ERROR_MORE_DATA, then 904 bytes with success,
    // and is queued as 5000.
    message.insert(message.end(), buffer, buffer + got);
    if (ok) {
      std::lock_guard lock(mutex_);
      messages_.push_back(std::move(message));
      message.clear();
      arrived_.notify_all();
    }
  }
  // closed_ wakes waiters in Next so they return at once instead of waiting out their timeout.
  std::lock_guard lock(mutex_);
  closed_ = true;
  arrived_.notify_all();
}

void PipeClient::Send(const std::string& request) {
  platform::UniqueHandle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED ov{};
  ov.hEvent = done.get();
  DWORD written = 0;
  if (!::WriteFile(pipe_.get(), request.data(), static_cast<DWORD>(request.size()), nullptr, &ov) &&
      ::GetLastError() != ERROR_IO_PENDING) {
    throw std::runtime_error("cannot write to the service's pipe");
  }
  ::GetOverlappedResult(pipe_.get(), &ov, &written, TRUE);
}

// Returns nullopt on timeout, or once closed with nothing queued; messages queued before the close
// are still delivered. Text parsing runs only when the endpoint parse yields nothing.
std::optional<Reply> PipeClient::Next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!arrived_.wait_for(lock, timeout, [&] { return !messages_.empty() || closed_; }) ||
      messages_.empty()) {
    return std::nullopt;
  }
  const auto message = std::move(messages_.front());
  messages_.pop_front();
  Reply reply;
  reply.endpoint = protocol::ParseEndpointRecord(std::span<const char>(message));
  if (!reply.endpoint) reply.text = protocol::ParseRecord(std::span<const char>(message));
  return reply;
}

// One deadline spans all calls: with 2000 ms, if the first reply took 1500 ms, the next wait is at
// most 500 ms. Partial results come back on timeout or close.
std::vector<Reply> PipeClient::UntilEnd(int count, std::chrono::milliseconds timeout) {
  std::vector<Reply> replies;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (EndRecords(replies) < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto reply = Next(left);
    if (!reply) break;
    replies.push_back(std::move(*reply));
  }
  return replies;
}

std::string JoinedText(const std::vector<Reply>& replies) {
  std::string text;
  for (const auto& r : replies) {
    // Endpoint replies and end records are left out of the joined text.
    if (r.text && !protocol::IsEndRecord(*r.text)) text += *r.text;
  }
  return text;
}

int EndRecords(const std::vector<Reply>& replies) {
  int n = 0;
  // The bool adds as 0 or 1.
  for (const auto& r : replies) n += r.text && protocol::IsEndRecord(*r.text);
  return n;
}

std::optional<protocol::ManagementEndpoint> FirstEndpoint(const std::vector<Reply>& replies) {
  for (const auto& r : replies) {
    if (r.endpoint) return r.endpoint;
  }
  return std::nullopt;
}

ManagementClient::ManagementClient(int port) {
  WSADATA data;
  ::WSAStartup(MAKEWORD(2, 2), &data);
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  socket_ = s;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::closesocket(s);
    socket_ = INVALID_SOCKET;
  }
}

ManagementClient::~ManagementClient() {
  if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
}

bool ManagementClient::connected() const {
  return socket_ != INVALID_SOCKET;
}

void ManagementClient::Send(const std::string& line) {
  // Each command is sent as one CRLF-terminated line.
  const std::string text = line + "\r\n";
  ::send(socket_, text.data(), static_cast<int>(text.size()), 0);
}

// Returns everything received, including text past want. It stops on the deadline, a closed
// connection or a receive error, so callers must check for want.
std::string ManagementClient::ReadUntil(const std::string& want,
                                        std::chrono::milliseconds timeout) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (text.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket_, &readable);
    timeval wait{0, 100000};
    // A 100 ms select keeps the deadline checked even when nothing arrives.
    if (::select(0, &readable, nullptr, nullptr, &wait) <= 0) continue;
    char buffer[1024];
    const int n = ::recv(socket_, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace tarnwick::service::test
