// tarnwick-up: run by OpenVPN (its --up program, as root) once the tunnel is up. Hands the
// tunnel's settings to the service over the run's own socket, and waits until the service has
// put the leak protection and DNS in place: OpenVPN goes on to report the tunnel as up only
// after that, and ends the run when the service refuses. Usage: tarnwick-up SOCKET [OpenVPN's
// own arguments, ignored].
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "service/linux/up_message.h"

extern char** environ;

namespace {

using namespace tarnwick::service::linux_system;

// The service may take a while when resolved or nftables is slow; OpenVPN waits for us.
constexpr int kAnswerSeconds = 60;

std::map<std::string, std::string> ForwardedEnvironment() {
  std::map<std::string, std::string> forwarded;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    if (equals == std::string::npos) continue;
    const std::string name = text.substr(0, equals);
    if (IsForwardedName(name)) forwarded[name] = text.substr(equals + 1);
  }
  return forwarded;
}

int Fail(const std::string& why) {
  std::fprintf(stderr, "tarnwick-up: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Fail("no socket named");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(argv[1]) >= sizeof address.sun_path) return Fail("socket path too long");
  std::strcpy(address.sun_path, argv[1]);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(std::string("socket: ") + std::strerror(errno));
  timeval wait{kAnswerSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return Fail(std::string("cannot reach the service: ") + std::strerror(errno));
  }
  const std::string message = EncodeUpMessage(ForwardedEnvironment());
  if (send(fd, message.data(), message.size(), MSG_NOSIGNAL) < 0) {
    return Fail(std::string("cannot send to the service: ") + std::strerror(errno));
  }
  char answer[1024];
  const ssize_t n = recv(fd, answer, sizeof answer - 1, 0);
  close(fd);
  if (n <= 0) return Fail("the service gave no answer");
  if (answer[0] == kUpAccepted) return 0;
  answer[n] = '\0';
  return Fail(std::string("the service refused the tunnel: ") + (answer + 1));
}
