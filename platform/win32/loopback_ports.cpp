/*
 * Finds a free TCP port on the IPv4 loopback address and lists the processes that listen on a
 * given port. FreeLoopbackPort starts Winsock once and binds a throwaway socket to port zero. It
 * then reads back the port the system picked. ListenersOn fetches the owner-pid listener tables
 * for IPv4 and then IPv6 through GetExtendedTcpTable. It gathers the owning pid of each row whose
 * local port matches.
 */
#include "platform/loopback_ports.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <system_error>

#include "platform/win32/wide_text.h"

namespace tarnwick::platform {

namespace {

std::system_error winsockError(const std::string& what) {
  const int code = ::WSAGetLastError();
  return std::system_error(code, std::system_category(),
                           what + ": " + win32::ErrorText(static_cast<unsigned long>(code)));
}

void startWinsock() {
  // WSAStartup runs only on the first call, and its result is kept for every later call, so a
  // failed start is reported again each time without being retried.
  static const int status = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (status != 0) {
    throw std::system_error(status, std::system_category(), "Winsock");
  }
}

// The owner-pid listener table of one address family, in the layout the family uses.
template <typename Table>
std::vector<char> listenerTable(ULONG family) {
  // After ERROR_INSUFFICIENT_BUFFER, size holds the bytes needed; 4096 more are added so that
  // listeners appearing before the next call still fit.
  std::vector<char> buffer(16384);
  // Wine answers "file not found" while some process's sockets are being torn down at its
  // exit; that passes within moments, so a few tries are made before it counts.
  int transientTries = 5;
  for (;;) {
    DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD status =
        ::GetExtendedTcpTable(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (status == NO_ERROR) return buffer;
    // The pre-decrement from 5 means the fifth "file not found" in a row is thrown rather than
    // retried.
    if (status == ERROR_FILE_NOT_FOUND && --transientTries > 0) {
      ::Sleep(20);
      continue;
    }
    if (status != ERROR_INSUFFICIENT_BUFFER) {
      throw std::system_error(static_cast<int>(status), std::system_category(),
                              "GetExtendedTcpTable: " + win32::ErrorText(status));
    }
    buffer.resize(size + 4096);
  }
}

template <typename Table>
void addListeners(ULONG family, int port, std::vector<ProcessId>& pids) {
  const auto buffer = listenerTable<Table>(family);
  const auto* table = reinterpret_cast<const Table*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const auto& row = table->table[i];
    // The port sits in network byte order in the low 16 bits of dwLocalPort; the cast keeps those
    // bits and ntohs turns them into host order for the comparison.
    if (::ntohs(static_cast<u_short>(row.dwLocalPort)) == port) pids.push_back(row.dwOwningPid);
  }
}

}  // namespace

int FreeLoopbackPort() {
  startWinsock();
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) throw winsockError("socket");
  struct Closer {
    SOCKET s;
    ~Closer() { ::closesocket(s); }
  } closer{s};
  BOOL on = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  // The zeroed address leaves sin_port at 0, so bind takes any free port, and getsockname reports
  // which one.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw winsockError("bind");
  }
  int length = sizeof address;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw winsockError("getsockname");
  }
  return ::ntohs(address.sin_port);
}

std::vector<ProcessId> ListenersOn(int port) {
  std::vector<ProcessId> pids;
  addListeners<MIB_TCPTABLE_OWNER_PID>(AF_INET, port, pids);
  // A process listening on both IPv4 and IPv6 is added once per family, so its pid can appear
  // twice.
  addListeners<MIB_TCP6TABLE_OWNER_PID>(AF_INET6, port, pids);
  return pids;
}

}  // namespace tarnwick::platform
