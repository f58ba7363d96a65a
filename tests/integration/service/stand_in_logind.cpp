/*
 * Starts a session dbus-daemon on a socket in the given directory. It then joins that bus as a
 * client and takes logind's well-known name, so that Resume can emit logind's PrepareForSleep
 * signal to whoever listens on it.
 */
#include "tests/integration/service/stand_in_logind.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace tarnwick::test {

StandInLogind::StandInLogind(const std::string& dir) {
  const std::string socket = dir + "/logind-bus";
  address_ = "unix:path=" + socket;
  daemon_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_});
  // If the socket does not answer within 10 s, bus_ stays null and ready() is false, while the
  // daemon is kept until destruction.
  if (!WaitFor([&] { return SocketAnswers(socket); }, std::chrono::seconds(10))) {
    return;
  }
  sd_bus* bus = nullptr;
  // The && chain stops at the first failing step, and the partly set-up bus is then released.
  if (sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address_.c_str()) >= 0 &&
      sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0 &&
      sd_bus_request_name(bus, "org.freedesktop.login1", 0) >= 0) {
    bus_ = bus;
  } else {
    sd_bus_flush_close_unref(bus);
  }
}

StandInLogind::~StandInLogind() {
  // The bus is closed before the daemon process is ended.
  sd_bus_flush_close_unref(bus_);
  daemon_.reset();
}

void StandInLogind::Resume() {
  if (!bus_) return;
  // The "b" argument 0 is false, meaning the machine has resumed rather than is about to sleep.
  sd_bus_emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                     "PrepareForSleep", "b", 0);
  sd_bus_flush(bus_);
}

}  // namespace tarnwick::test
