/*
 * Builds and sends systemd-resolved Manager method calls over sd-bus for one network link. Calls
 * with array arguments are assembled by hand through NewCall and sent with Call, while calls with
 * only scalar arguments go through CallSimple. Every helper returns an empty string on success, or
 * else a text naming the method and the reason. Apply and Revert chain these helpers and stop at
 * the first failure. ResolvedDns holds one counted reference to its bus from construction to
 * destruction.
 */
#include "service/linux/resolved_dns.h"

#include <arpa/inet.h>
#include <systemd/sd-bus.h>

#include <cstring>
#include <memory>

namespace tarnwick::service::linux_system {
namespace {

constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kPath = "/org/freedesktop/resolve1";
constexpr const char* kInterface = "org.freedesktop.resolve1.Manager";

struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

std::string ErrorText(const char* method, int code, const sd_bus_error* error) {
  std::string text = std::string("systemd-resolved ") + method + ": ";
  // Resolved's own error message is preferred when the reply carried one; sd-bus returns negative
  // errno values, so -code gives strerror a positive number.
  if (error && error->message) return text + error->message;
  return text + std::strerror(-code);
}

// Sends a finished method call and waits for its reply.
std::string Call(sd_bus* bus, sd_bus_message* call, const char* method) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // A timeout of 0 selects sd-bus's default timeout, and the reply itself is not kept.
  int r = sd_bus_call(bus, call, 0, &error, nullptr);
  std::string text = r < 0 ? ErrorText(method, r, &error) : std::string();
  sd_bus_error_free(&error);
  return text;
}

std::string NewCall(sd_bus* bus, const char* method, Message& message) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus, &raw, kService, kPath, kInterface, method);
  if (r < 0) return ErrorText(method, r, nullptr);
  // Ownership passes to message only after creation succeeds, so its deleter unrefs the call when
  // the caller returns.
  message.reset(raw);
  return {};
}

std::string SetDomains(sd_bus* bus, int index, const PushedDns& dns) {
  Message m;
  if (auto e = NewCall(bus, "SetLinkDomains", m); !e.empty()) return e;
  int r = sd_bus_message_append(m.get(), "i", index);
  // Each step runs only while r is non-negative, so the first failure skips the rest and is
  // reported once below.
  if (r >= 0) r = sd_bus_message_open_container(m.get(), 'a', "(sb)");
  // "~." routes every lookup to this link; pushed domains keep their role.
  if (r >= 0) r = sd_bus_message_append(m.get(), "(sb)", ".", 1);
  for (const auto& domain : dns.search_domains) {
    // Search domains go with false (used for searching); routing domains with true (routing only).
    if (r >= 0) r = sd_bus_message_append(m.get(), "(sb)", domain.c_str(), 0);
  }
  for (const auto& domain : dns.routing_domains) {
    if (r >= 0) r = sd_bus_message_append(m.get(), "(sb)", domain.c_str(), 1);
  }
  if (r >= 0) r = sd_bus_message_close_container(m.get());
  if (r < 0) return ErrorText("SetLinkDomains", r, nullptr);
  return Call(bus, m.get(), "SetLinkDomains");
}

std::string SetServers(sd_bus* bus, int index, const PushedDns& dns) {
  Message m;
  if (auto e = NewCall(bus, "SetLinkDNS", m); !e.empty()) return e;
  int r = sd_bus_message_append(m.get(), "i", index);
  if (r >= 0) r = sd_bus_message_open_container(m.get(), 'a', "(iay)");
  for (const auto& server : dns.servers) {
    unsigned char bytes[16];
    int family = AF_INET;
    std::size_t size = 4;
    // Each server is tried as IPv4 and then as IPv6; text that is neither is left out of the array
    // instead of failing the call, and bytes holds 16 so that either form fits.
    if (inet_pton(AF_INET, server.c_str(), bytes) != 1) {
      if (inet_pton(AF_INET6, server.c_str(), bytes) != 1) continue;
      family = AF_INET6;
      size = 16;
    }
    // Each entry is a struct of the address family and the raw address bytes: 4 of them for
    // AF_INET, 16 for AF_INET6.
    if (r >= 0) r = sd_bus_message_open_container(m.get(), 'r', "iay");
    if (r >= 0) r = sd_bus_message_append(m.get(), "i", family);
    if (r >= 0) r = sd_bus_message_append_array(m.get(), 'y', bytes, size);
    if (r >= 0) r = sd_bus_message_close_container(m.get());
  }
  if (r >= 0) r = sd_bus_message_close_container(m.get());
  if (r < 0) return ErrorText("SetLinkDNS", r, nullptr);
  return Call(bus, m.get(), "SetLinkDNS");
}

// A call whose arguments are none, or a link and one boolean or string.
std::string CallSimple(sd_bus* bus, const char* method, const char* signature, int index,
                       const char* text_arg = nullptr, int bool_arg = 0) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r;
  // sd_bus_call_method takes varargs that must match the signature, so each signature needs its
  // own call; any other signature sends no arguments.
  if (std::strcmp(signature, "ib") == 0) {
    r = sd_bus_call_method(bus, kService, kPath, kInterface, method, &error, nullptr, "ib", index,
                           bool_arg);
  } else if (std::strcmp(signature, "is") == 0) {
    r = sd_bus_call_method(bus, kService, kPath, kInterface, method, &error, nullptr, "is", index,
                           text_arg);
  } else {
    r = sd_bus_call_method(bus, kService, kPath, kInterface, method, &error, nullptr, "");
  }
  std::string text = r < 0 ? ErrorText(method, r, &error) : std::string();
  sd_bus_error_free(&error);
  return text;
}

}  // namespace

// The object takes a reference of its own, so the caller may drop its own reference.
ResolvedDns::ResolvedDns(sd_bus* bus) : bus_(sd_bus_ref(bus)) {}

ResolvedDns::~ResolvedDns() {
  sd_bus_unref(bus_);
}

std::unique_ptr<ResolvedDns> ResolvedDns::OnSystemBus(std::string& error) {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) {
    error = std::string("cannot reach the system bus: ") + std::strerror(-r);
    return nullptr;
  }
  auto resolved = std::make_unique<ResolvedDns>(bus);
  // Drops the reference from sd_bus_open_system; the object keeps the one its constructor took.
  sd_bus_unref(bus);
  return resolved;
}

std::string ResolvedDns::Apply(int interface_index, const PushedDns& dns) {
  if (dns.empty()) return {};
  if (auto e = SetDomains(bus_, interface_index, dns); !e.empty()) return e;
  if (auto e = CallSimple(bus_, "SetLinkDefaultRoute", "ib", interface_index, nullptr, 1);
      !e.empty()) {
    return e;
  }
  if (auto e = CallSimple(bus_, "SetLinkDNSOverTLS", "is", interface_index, "no"); !e.empty()) {
    return e;
  }
  if (auto e = SetServers(bus_, interface_index, dns); !e.empty()) return e;
  // FlushCaches takes no arguments, so the 0 passed here is not sent.
  return CallSimple(bus_, "FlushCaches", "", 0);
}

std::string ResolvedDns::Revert(int interface_index) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_call_method(bus_, kService, kPath, kInterface, "RevertLink", &error, nullptr, "i",
                             interface_index);
  // A tunnel device that is already gone took its settings with it.
  bool gone = sd_bus_error_has_name(&error, "org.freedesktop.resolve1.NoSuchLink");
  // Only failures other than NoSuchLink are reported; when the link is missing, Revert still goes
  // on to flush the caches.
  std::string text = r < 0 && !gone ? ErrorText("RevertLink", r, &error) : std::string();
  sd_bus_error_free(&error);
  if (!text.empty()) return text;
  // Answers learnt through the tunnel would otherwise be served after it is gone.
  return CallSimple(bus_, "FlushCaches", "", 0);
}

}  // namespace tarnwick::service::linux_system
