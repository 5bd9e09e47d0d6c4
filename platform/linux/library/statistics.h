#pragma once

// Internal: the Linux library's extended TCP statistics, the entry points of
// iphlpapi.dll by that name (GetPerTcpConnectionEStats,
// SetPerTcpConnectionEStats and their IPv6 twins), each looking its one
// connection up by sock_diag with its tcp_info. A whole table's numbers come
// with its rows instead, in one dump (the statistics table classes of
// GetExtendedTcpTable and GetExtendedUdpTable).

#include <cstdint>

#include "platform/linux/base/socket_source.h"

namespace iphelper::platform::library {

// The words of one GetPerTcpConnectionEStats call.
struct EStatsCall {
  const void* row = nullptr;  // MIB_TCPROW, or MIB_TCP6ROW
  std::uint32_t type = 0;     // TCP_ESTATS_TYPE
  void* rw = nullptr;
  std::uint32_t rwVersion = 0, rwSize = 0;
  void* ros = nullptr;
  std::uint32_t rosVersion = 0, rosSize = 0;
  void* rod = nullptr;
  std::uint32_t rodVersion = 0, rodSize = 0;
};

// GetPerTcpConnectionEStats (`ipv6`: GetPerTcp6ConnectionEStats) over
// `source`, in the calling thread's network namespace: the RW of the type
// says collection is on (Linux keeps every number, always), its ROD the
// connection's numbers as rows::writeEStats fills it. Answers 87 without a
// row or for a type it does not fill (SynOpts; beyond the types), 50 for a
// version other than 0, for a ROS (there is none to fill) and for a ROD whose
// numbers the kernel does not give this socket, 1784 for a buffer shorter
// than its structure, 1168 where no socket has the row's ends, or the Windows
// code of a failed look-up. Throws nothing.
[[nodiscard]] std::uint32_t connectionStatistics(const base::SocketSource& source, bool ipv6,
                                                 const EStatsCall& call) noexcept;

// SetPerTcpConnectionEStats (`ipv6`: SetPerTcp6ConnectionEStats) over
// `source`: collection is always on, so a RW that switches it on or leaves it
// as it is is answered 0 for a connection that is there (1168 where none is),
// and one that switches it off 50; arguments as connectionStatistics, and 87
// for no RW or an offset other than 0. Throws nothing.
[[nodiscard]] std::uint32_t collectStatistics(const base::SocketSource& source, bool ipv6,
                                              const void* row, std::uint32_t type, const void* rw,
                                              std::uint32_t rwVersion, std::uint32_t rwSize,
                                              std::uint32_t offset) noexcept;

// The four exports, over the running kernel.
std::uint32_t GetPerTcpConnectionEStats(const void* row, std::uint32_t type, void* rw,
                                        std::uint32_t rwVersion, std::uint32_t rwSize, void* ros,
                                        std::uint32_t rosVersion, std::uint32_t rosSize, void* rod,
                                        std::uint32_t rodVersion, std::uint32_t rodSize);
std::uint32_t GetPerTcp6ConnectionEStats(const void* row, std::uint32_t type, void* rw,
                                         std::uint32_t rwVersion, std::uint32_t rwSize, void* ros,
                                         std::uint32_t rosVersion, std::uint32_t rosSize, void* rod,
                                         std::uint32_t rodVersion, std::uint32_t rodSize);
std::uint32_t SetPerTcpConnectionEStats(const void* row, std::uint32_t type, const void* rw,
                                        std::uint32_t rwVersion, std::uint32_t rwSize,
                                        std::uint32_t offset);
std::uint32_t SetPerTcp6ConnectionEStats(const void* row, std::uint32_t type, const void* rw,
                                         std::uint32_t rwVersion, std::uint32_t rwSize,
                                         std::uint32_t offset);

}  // namespace iphelper::platform::library
