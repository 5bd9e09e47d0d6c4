#pragma once

// Addresses as tests write them: IPv4 by its four bytes, IPv6 by its last
// bytes and, where it has them, its first.

#include <algorithm>
#include <cstdint>
#include <initializer_list>

#include <iphelper/iphelper.h>

namespace iphelper::testing {

inline ipAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  const std::uint8_t bytes[4] = {a, b, c, d};
  return {bytes, 4};
}

inline ipAddress v6(std::initializer_list<std::uint8_t> tail,
                    std::initializer_list<std::uint8_t> head = {}) {
  std::uint8_t bytes[16] = {};
  std::copy(head.begin(), head.end(), bytes);
  std::copy(tail.begin(), tail.end(), bytes + 16 - tail.size());
  return {bytes, 16};
}

}  // namespace iphelper::testing
