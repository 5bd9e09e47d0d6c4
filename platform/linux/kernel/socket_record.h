#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace iphelper::platform::kernel {

// Linux's TCP states (include/net/tcp_states.h), as sock_diag and /proc/net
// give them.
enum LinuxTcpState : std::uint8_t {
  tcpEstablished = 1,
  tcpSynSent = 2,
  tcpSynRecv = 3,
  tcpFinWait1 = 4,
  tcpFinWait2 = 5,
  tcpTimeWait = 6,
  tcpClose = 7,
  tcpCloseWait = 8,
  tcpLastAck = 9,
  tcpListen = 10,
  tcpClosing = 11,
  tcpNewSynRecv = 12,
};

// One socket of the kernel's tables, as sock_diag or /proc/net describes it.
struct SocketRecord {
  std::array<std::uint8_t, 16> local{};  // network order; IPv4 in the first 4 bytes
  std::array<std::uint8_t, 16> remote{};
  std::uint16_t localPort = 0;  // host order
  std::uint16_t remotePort = 0;
  std::uint32_t interface = 0;  // scope of IPv6 addresses
  std::uint32_t inode = 0;      // 0 for sockets without one, such as TIME_WAIT
  std::uint8_t state = 0;       // a LinuxTcpState for TCP
  std::uint8_t family = 0;      // AF_INET or AF_INET6
};

using SocketRecords = std::vector<SocketRecord>;

}  // namespace iphelper::platform::kernel
