#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "platform/win32/security.h"
#include "platform/win32/wide_text.h"

namespace tarnwick::platform {

namespace {

using Clock = std::chrono::steady_clock;

std::system_error lastError(const std::string& what) {
  const DWORD code = ::GetLastError();
  return std::system_error(static_cast<int>(code), std::system_category(),
                           what + ": " + win32::ErrorText(code));
}

DWORD remainingMs(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return INFINITE;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<DWORD>(left.count());
}

// One argument as the C runtime's parser (CommandLineToArgvW) reads it back: quoted when it
// is empty or holds a blank or quote; backslashes doubled only before a quote.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

std::wstring commandLine(const std::vector<std::string>& argv) {
  std::wstring line;
  for (const auto& arg : argv) {
    if (!line.empty()) line += L' ';
    appendQuoted(line, win32::Widen(arg));
  }
  return line;
}

UniqueHandle inheritableCopy(HANDLE handle) {
  HANDLE copy = nullptr;
  const HANDLE self = ::GetCurrentProcess();
  if (!::DuplicateHandle(self, handle, self, &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    throw lastError("DuplicateHandle");
  }
  return UniqueHandle(copy);
}

UniqueHandle inheritableNul() {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  UniqueHandle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 OPEN_EXISTING, 0, nullptr));
  if (!nul) throw lastError("open NUL");
  return nul;
}

// The attribute list that limits what a child inherits to the listed handles.
class InheritList {
 public:
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      throw lastError("InitializeProcThreadAttributeList");
    }
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      const auto error = lastError("UpdateProcThreadAttribute");
      ::DeleteProcThreadAttributeList(list_);
      throw error;
    }
  }
  ~InheritList() { ::DeleteProcThreadAttributeList(list_); }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> buffer_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// A job that ends every process in it once its last handle closes: when the Process goes, or
// this whole process dies.
UniqueHandle killOnCloseJob() {
  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) throw lastError("CreateJobObjectW");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
    throw lastError("SetInformationJobObject");
  }
  return job;
}

std::wstring uniquePipeName() {
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  return L"\\\\.\\pipe\\tarnwick-output-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
         std::to_wstring(++counter) + L"-" + std::to_wstring(random()) + std::to_wstring(random());
}

}  // namespace

std::string OwnExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) throw lastError("GetModuleFileNameW");
    if (n < path.size()) {
      path.resize(n);
      return win32::Narrow(path);
    }
    path.resize(path.size() * 2);
  }
}

std::string OwnExecutableDirectory() {
  const std::string path = OwnExecutablePath();
  return path.substr(0, path.find_last_of("\\/"));
}

// An anonymous pipe (CreatePipe) cannot be read with a time-out or a stop event, so the pipe is
// a named one under a name nobody can guess, with one instance, refusing remote clients, whose
// read end is opened for overlapped reads. The write end is connected at once.
Pipe MakePipe() {
  const std::wstring name = uniquePipeName();
  Pipe p;
  p.read.reset(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0,
      nullptr));
  if (!p.read) throw lastError("CreateNamedPipeW");
  p.write.reset(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!p.write) throw lastError("open the pipe's write end");
  return p;
}

ReadResult ReadOrStop(NativeHandle pipe, char* buffer, std::size_t size, const Event& stop,
                      std::size_t& count, Clock::time_point deadline) {
  count = 0;
  UniqueHandle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!done) return ReadResult::Failed;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1 << 20));
  for (;;) {
    if (stop.isSet()) return ReadResult::Stopped;
    OVERLAPPED ov{};
    ov.hEvent = done.get();
    DWORD got = 0;
    if (!::ReadFile(pipe, buffer, want, nullptr, &ov) && ::GetLastError() != ERROR_IO_PENDING) {
      return ::GetLastError() == ERROR_BROKEN_PIPE ? ReadResult::EndOfFile : ReadResult::Failed;
    }
    const HANDLE waits[2] = {stop.handle(), done.get()};
    const DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, remainingMs(deadline));
    if (woke != WAIT_OBJECT_0 + 1) {
      // Stopped or out of time: the read is called off and waited for, as it writes into
      // buffer. Data that came in meanwhile still counts when nobody asked to stop.
      ::CancelIoEx(pipe, &ov);
      const bool read = ::GetOverlappedResult(pipe, &ov, &got, TRUE) && got > 0;
      if (read && woke == WAIT_TIMEOUT && !stop.isSet()) {
        count = got;
        return ReadResult::Data;
      }
      return woke == WAIT_FAILED ? ReadResult::Failed : ReadResult::Stopped;
    }
    if (!::GetOverlappedResult(pipe, &ov, &got, FALSE)) {
      return ::GetLastError() == ERROR_BROKEN_PIPE ? ReadResult::EndOfFile : ReadResult::Failed;
    }
    // A zero-byte write by the child arrives as an empty read: not the end, read on.
    if (got == 0) continue;
    count = got;
    return ReadResult::Data;
  }
}

Process::Process(const Options& options) {
  const std::wstring path = win32::Widen(options.path);
  std::wstring line = commandLine(options.argv);
  const std::wstring directory = win32::Widen(options.workingDirectory);

  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  // No window either, should the program open one.
  info.StartupInfo.dwFlags = STARTF_USESHOWWINDOW;
  info.StartupInfo.wShowWindow = SW_HIDE;
  UniqueHandle output, input;
  std::unique_ptr<InheritList> inherit;
  if (IsValidHandle(options.output)) {
    output = inheritableCopy(options.output);
    input = inheritableNul();
    info.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = input.get();
    info.StartupInfo.hStdOutput = output.get();
    info.StartupInfo.hStdError = output.get();
    // Only these two: handles another thread has made inheritable for its own child at this
    // moment stay out of this one.
    inherit = std::make_unique<InheritList>(std::vector<HANDLE>{output.get(), input.get()});
    info.lpAttributeList = inherit->get();
  }
  // Detached: no console at all (a console of its own would need a console host process,
  // which would outlive a child ended by force and hold on to our standard handles).
  if (options.endWithParent) job_ = killOnCloseJob();
  // Suspended until it is in the job, so that nothing it starts escapes the job.
  const DWORD suspended = job_ ? CREATE_SUSPENDED : 0;
  PROCESS_INFORMATION started{};
  const BOOL ok = ::CreateProcessW(
      path.c_str(), line.data(), nullptr, nullptr, inherit ? TRUE : FALSE,
      CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | DETACHED_PROCESS | suspended,
      nullptr, directory.empty() ? nullptr : directory.c_str(), &info.StartupInfo, &started);
  if (!ok) throw lastError("CreateProcessW " + options.path);
  const UniqueHandle thread(started.hThread);
  handle_.reset(started.hProcess);
  pid_ = started.dwProcessId;
  if (job_) {
    if (!::AssignProcessToJobObject(job_.get(), handle_.get())) {
      const auto error = lastError("AssignProcessToJobObject");
      ::TerminateProcess(handle_.get(), 1);
      ::WaitForSingleObject(handle_.get(), INFINITE);
      throw error;
    }
    ::ResumeThread(thread.get());
  }
}

Process::~Process() {
  if (running()) terminate(std::chrono::milliseconds(2000), std::chrono::seconds(5));
}

bool Process::running() {
  if (reaped_) return false;
  if (::WaitForSingleObject(handle_.get(), 0) != WAIT_OBJECT_0) return true;
  DWORD code = 0;
  ::GetExitCodeProcess(handle_.get(), &code);
  status_ = static_cast<int>(code);
  reaped_ = true;
  return false;
}

bool Process::waitExit(std::chrono::milliseconds timeout) {
  if (!reaped_) {
    ::WaitForSingleObject(handle_.get(), remainingMs(Clock::now() + timeout));
  }
  return !running();
}

void Process::requestTerminate() {
  kill();
}

void Process::requestRestart() {}

void Process::kill() {
  if (running()) ::TerminateProcess(handle_.get(), 1);
}

bool Process::terminate(std::chrono::milliseconds grace, std::chrono::milliseconds killWait) {
  requestTerminate();
  if (waitExit(grace)) return true;
  kill();
  return waitExit(killWait);
}

// The name is unguessable and lies in the global namespace, so that a service in session 0
// and its children find it; the list lets only this process's account change it.
ExitEvent::ExitEvent() {
  std::random_device random;
  name_ = "Global\\TarnwickExit-" + std::to_string(::GetCurrentProcessId()) + "-" +
          std::to_string(random()) + std::to_string(random()) + std::to_string(random());
  // EVENT_ALL_ACCESS for this account; SYNCHRONIZE (wait only) for Administrators.
  const auto descriptor =
      win32::DescriptorFromSddl("D:P(A;;0x1F0003;;;" + win32::OwnUserSid() + ")(A;;0x100000;;;BA)");
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
  event_.reset(::CreateEventW(&attributes, TRUE, FALSE, win32::Widen(name_).c_str()));
  if (!event_) throw lastError("CreateEventW " + name_);
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    throw std::system_error(ERROR_ALREADY_EXISTS, std::system_category(),
                            "the exit event " + name_ + " existed already");
  }
}

void ExitEvent::set() {
  ::SetEvent(event_.get());
}

}  // namespace tarnwick::platform
