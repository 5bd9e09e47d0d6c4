#pragma once

// Little-endian 32-bit and 64-bit fields, read and written byte by byte, whatever the
// host's own order and alignment.

#include <cstdint>

namespace iphelper::platform {

[[nodiscard]] inline std::uint32_t readLE32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

inline void putLE32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

[[nodiscard]] inline std::uint64_t readLE64(const std::uint8_t* p) {
  return std::uint64_t{readLE32(p)} | (std::uint64_t{readLE32(p + 4)} << 32);
}

inline void putLE64(std::uint8_t* p, std::uint64_t v) {
  putLE32(p, static_cast<std::uint32_t>(v));
  putLE32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

}  // namespace iphelper::platform
