// tarnwick-up.so: the plugin the service has OpenVPN load (--plugin PATH SOCKET). On every
// tunnel up (and again on a restart, with --up-restart) it hands the tunnel's settings to the
// service over the run's own socket and waits until the service has put the leak protection
// and DNS in place: OpenVPN goes on to report the tunnel as up only after that, and ends the
// run when the service refuses or gives no answer. It runs inside OpenVPN, so nothing is
// forked or executed for it, and no exception may leave it.
#include <openvpn/openvpn-plugin.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "service/linux/up_message.h"

namespace {

using namespace tarnwick::service::linux_system;

constexpr const char* kName = "tarnwick-up";

// The service may take a while when resolved or nftables is slow; OpenVPN waits for us.
constexpr int kAnswerSeconds = 60;

struct Plugin {
  std::string socketPath;
  plugin_log_t log = nullptr;

  void fail(const std::string& why) const {
    if (log) log(PLOG_ERR, kName, "%s", why.c_str());
  }
};

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::map<std::string, std::string> ForwardedEnvironment(const char* const* envp) {
  std::map<std::string, std::string> forwarded;
  for (const char* const* entry = envp; entry && *entry; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    if (equals == std::string::npos) continue;
    const std::string name = text.substr(0, equals);
    if (IsForwardedName(name)) forwarded[name] = text.substr(equals + 1);
  }
  return forwarded;
}

// The service's verdict on the tunnel: empty when it may be used, else why not.
std::string AskService(const std::string& socketPath, const char* const* envp) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  const Descriptor fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::string("socket: ") + std::strerror(errno);
  timeval wait{kAnswerSeconds, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return std::string("cannot reach the service: ") + std::strerror(errno);
  }
  const std::string message = EncodeUpMessage(ForwardedEnvironment(envp));
  if (::send(fd.get(), message.data(), message.size(), MSG_NOSIGNAL) < 0) {
    return std::string("cannot send to the service: ") + std::strerror(errno);
  }
  char answer[1024];
  const ssize_t n = ::recv(fd.get(), answer, sizeof answer, 0);
  if (n <= 0) return "the service gave no answer";
  if (answer[0] == kUpAccepted) return "";
  return "the service refused the tunnel: " + std::string(answer + 1, answer + n);
}

}  // namespace

extern "C" {

OPENVPN_PLUGIN_DEF int OPENVPN_PLUGIN_FUNC(openvpn_plugin_min_version_required_v1)() {
  return 3;
}

OPENVPN_PLUGIN_DEF int OPENVPN_PLUGIN_FUNC(openvpn_plugin_open_v3)(
    const int, struct openvpn_plugin_args_open_in const* arguments,
    struct openvpn_plugin_args_open_return* retptr) {
  try {
    auto plugin = std::make_unique<Plugin>();
    if (arguments->callbacks) plugin->log = arguments->callbacks->plugin_log;
    const char* const* argv = arguments->argv;
    if (!argv || !argv[0] || !argv[1]) {
      plugin->fail("no socket named");
      return OPENVPN_PLUGIN_FUNC_ERROR;
    }
    plugin->socketPath = argv[1];
    if (plugin->socketPath.size() >= sizeof(sockaddr_un{}.sun_path)) {
      plugin->fail("socket path too long");
      return OPENVPN_PLUGIN_FUNC_ERROR;
    }
    retptr->type_mask = OPENVPN_PLUGIN_MASK(OPENVPN_PLUGIN_UP);
    retptr->handle = plugin.release();
    return OPENVPN_PLUGIN_FUNC_SUCCESS;
  } catch (...) {
    return OPENVPN_PLUGIN_FUNC_ERROR;
  }
}

OPENVPN_PLUGIN_DEF int OPENVPN_PLUGIN_FUNC(openvpn_plugin_func_v3)(
    const int, struct openvpn_plugin_args_func_in const* arguments,
    struct openvpn_plugin_args_func_return*) {
  const auto* plugin = static_cast<const Plugin*>(arguments->handle);
  if (arguments->type != OPENVPN_PLUGIN_UP) return OPENVPN_PLUGIN_FUNC_SUCCESS;
  try {
    const std::string error = AskService(plugin->socketPath, arguments->envp);
    if (error.empty()) return OPENVPN_PLUGIN_FUNC_SUCCESS;
    plugin->fail(error);
  } catch (const std::exception& e) {
    plugin->fail(e.what());
  } catch (...) {
    plugin->fail("unexpected failure");
  }
  return OPENVPN_PLUGIN_FUNC_ERROR;
}

OPENVPN_PLUGIN_DEF void OPENVPN_PLUGIN_FUNC(openvpn_plugin_close_v1)(
    openvpn_plugin_handle_t handle) {
  delete static_cast<Plugin*>(handle);
}

}  // extern "C"
