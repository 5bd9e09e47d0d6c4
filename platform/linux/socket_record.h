#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace iphelper::platform::kernel {

// One socket of the kernel's tables, as sock_diag or /proc/net describes it.
struct SocketRecord {
  std::array<std::uint8_t, 16> local{};  // network order; IPv4 in the first 4 bytes
  std::array<std::uint8_t, 16> remote{};
  std::uint16_t localPort = 0;  // host order
  std::uint16_t remotePort = 0;
  std::uint32_t interface = 0;  // scope of IPv6 addresses
  std::uint32_t inode = 0;      // 0 for sockets without one, such as TIME_WAIT
  std::uint8_t state = 0;       // Linux TCP state (TCP_ESTABLISHED = 1 ... TCP_NEW_SYN_RECV = 12)
};

using SocketRecords = std::vector<SocketRecord>;

}  // namespace iphelper::platform::kernel
