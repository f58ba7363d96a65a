// The wire records: any message is either refused or read back exactly; a line record never
// reads as an endpoint; the relay's cutter never emits more than a record's text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "protocol/record_codec.h"
#include "protocol/request_codec.h"

using namespace tarnwick::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::span<const char> message(bytes.data(), bytes.size());
  const auto line = ParseRecord(message);
  const auto endpoint = ParseEndpointRecord(message);
  if (line && endpoint) std::abort();  // one message, two meanings
  if (line && BuildRecord(*line) != *reinterpret_cast<const Record*>(bytes.data())) std::abort();
  if (endpoint) {
    const Record again = BuildEndpointRecord(*endpoint);
    if (std::string(again.begin(), again.end()) != bytes) std::abort();
  }
  // The input as OpenVPN's output: every piece fits, none is an endpoint, nothing is lost.
  OutputLineCutter cutter;
  std::size_t total = 0;
  const auto check = [&](std::string_view text) {
    if (text.size() > kRecordTextMax) std::abort();
    const Record r = BuildRecord(text);
    if (ParseEndpointRecord(std::span<const char>(r))) std::abort();
    if (!ParseRecord(std::span<const char>(r))) std::abort();
    total += text.size();
  };
  cutter.feed(bytes, check);
  if (auto rest = cutter.finish()) check(*rest);
  if (total + 1 < size) std::abort();
  // The input as a request: parsing never fails loudly.
  (void)ParseRequestLines(std::span<const std::uint8_t>(data, size));
  return 0;
}
