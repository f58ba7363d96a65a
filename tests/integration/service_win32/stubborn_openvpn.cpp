// An `openvpn.exe` that will not end by itself: it opens the management port it is given (so
// the service confirms it), prints one line, and then ignores its exit event and everything
// else until it is ended by force. No OpenVPN behaves like this on purpose; it stands for one
// that hangs while it restores routes, a case the real program cannot be made to show.

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i + 2 < argc; ++i) {
    if (std::strcmp(argv[i], "--management") == 0) port = std::atoi(argv[i + 2]);
  }
  WSADATA data;
  ::WSAStartup(MAKEWORD(2, 2), &data);
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  if (port == 0) {
    // Started without a management port (a child that only has to stay).
    for (;;) ::Sleep(INFINITE);
  }
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(s, 1) != 0) {
    std::printf("stubborn: cannot listen on port %d\n", port);
    return 1;
  }
  std::printf("stubborn: listening on port %d\n", port);
  std::fflush(stdout);
  for (;;) ::Sleep(INFINITE);
}
