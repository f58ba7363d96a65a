#pragma once

// A private message bus (the real dbus-daemon) with a stand-in for logind on it: this
// machine's logind cannot be made to announce a resume, and a test must not put the machine to
// sleep. The service hears it when started with TARNWICK_SLEEP_BUS=Address().

#include <memory>
#include <string>

#include "tests/support/test_support.h"

struct sd_bus;

namespace tarnwick::test {

class StandInLogind {
 public:
  // The bus socket is made in dir.
  explicit StandInLogind(const std::string& dir);
  ~StandInLogind();
  StandInLogind(const StandInLogind&) = delete;
  StandInLogind& operator=(const StandInLogind&) = delete;

  // True once the bus serves and the stand-in owns logind's name.
  bool ready() const { return bus_ != nullptr; }
  const std::string& Address() const { return address_; }
  // PrepareForSleep(false): the machine has resumed.
  void Resume();

 private:
  std::string address_;
  std::unique_ptr<ChildProcess> daemon_;
  sd_bus* bus_ = nullptr;
};

}  // namespace tarnwick::test
