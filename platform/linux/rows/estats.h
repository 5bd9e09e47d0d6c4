#pragma once

// Internal: a connection's numbers as Windows' extended TCP statistics: the
// row that names the connection (MIB_TCPROW, MIB_TCP6ROW), and the RW and ROD
// structures of each type of GetPerTcpConnectionEStats, filled from its
// socket's numbers. Pure.

#include <cstddef>
#include <cstdint>

#include "platform/linux/kernel/socket_record.h"
#include "platform/linux/kernel/socket_statistics.h"

namespace iphelper::platform::rows {

// The ends of the connection that the MIB_TCPROW (`ipv6`: MIB_TCP6ROW) at
// `row` names: family, addresses, ports and, for IPv6, the local scope id as
// the interface. Its state is not read.
[[nodiscard]] kernel::SocketRecord connectionEnds(bool ipv6, const std::uint8_t* row);

// The sizes of a type's RW and ROD structures; both 0 for a type that this
// library does not fill (SynOpts, and numbers beyond the types).
struct EStatsSizes {
  std::size_t rw = 0, rod = 0;
};
[[nodiscard]] EStatsSizes estatsSizes(std::uint32_t type);

// Fills the RW (`rw`, where not null) of `type` with its collection on, as
// Linux always keeps these numbers, and its ROD (`rod`, where not null) from
// `numbers`: the fields that the module reads (abi::EStats...Rod), in their
// Windows units, the others 0. Answers 0, or 50 (not supported) where the ROD
// is asked for and the kernel did not give one of its numbers; then `rod` is
// left as it was. The type is one that estatsSizes knows.
[[nodiscard]] std::uint32_t writeEStats(std::uint32_t type, const kernel::SocketStatistics& numbers,
                                        std::uint8_t* rw, std::uint8_t* rod);

}  // namespace iphelper::platform::rows
