// decodeTable on any protocol, version, buffer length and bytes; every entry's
// text must be well formed.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "process/iphelper/internal.h"

namespace {

bool isDecimal(const std::string& text, std::size_t from, std::size_t to) {
  if (from >= to) return false;
  for (std::size_t i = from; i < to; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// "PID=N LOCAL:PORT <> REMOTE:PORT", each port after the last colon of its side.
bool wellFormed(const std::string& text) {
  const auto middle = text.find(" <> ");
  const auto space = text.find(' ');
  if (!text.starts_with("PID=") || middle == std::string::npos || space < 5 || text.size() > 128) {
    return false;
  }
  if (!isDecimal(text, 4, space)) return false;
  const auto localColon = text.rfind(':', middle);
  const auto remoteColon = text.rfind(':');
  return localColon > space && isDecimal(text, localColon + 1, middle) &&
         remoteColon > middle + 4 && isDecimal(text, remoteColon + 1, text.size()) &&
         text.find('\n') == std::string::npos;
}

std::uint8_t pick(std::uint8_t byte, std::uint8_t a, std::uint8_t b) {
  switch (byte & 3) {
    case 0: return a;
    case 1: return b;
    default: return byte;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint8_t protocol = pick(data[0], iphelper::TCP, iphelper::UDP);
  const std::uint8_t version = pick(data[1], iphelper::IPv4, iphelper::IPv6);
  // Up to 2 KiB: every layout, many rows and the cut row at the end, at many runs a second.
  const std::size_t length = 4 + ((std::size_t{data[2]} | (std::size_t{data[3]} << 8)) & 0x7ff);
  // The buffer is exactly `length` bytes, so a read past it shows.
  std::vector<std::uint8_t> buffer(length);
  std::memcpy(buffer.data(), data + 4, std::min(length, size - 4));
  const auto tables = iphelper::decodeTable(protocol, version, buffer);
  for (const auto* list : {&tables.connections, &tables.listeners}) {
    for (const auto& entry : *list) {
      if (!wellFormed(entry.String())) std::abort();
    }
  }
  if (protocol == iphelper::UDP && !tables.connections.empty()) std::abort();
  return 0;
}
