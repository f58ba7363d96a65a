// tarnwicksvc: the root service that starts OpenVPN for the client and relays its output.

#include "service/service_host.h"

int main(int argc, char** argv) {
  return tarnwick::service::ServiceHost::Main(argc, argv);
}
