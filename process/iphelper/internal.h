#pragma once

// Module-internal parts of iphelper, reachable by its tests: the row layouts,
// decoding, entry construction and the seam that takes another library loader.

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/syslib.h"
#include "process/iphelper/iphelper.h"

namespace iphelper {

// Table classes of the table calls, and the TCP state of a listening endpoint.
inline constexpr platform::Word iphelper_TCP_TABLE_OWNER_PID_ALL = 5;
inline constexpr platform::Word iphelper_UDP_TABLE_OWNER_PID = 1;
inline constexpr std::uint32_t iphelper_TCP_STATE_LISTEN = 2;

// Byte offsets of the four row layouts behind the table's 32-bit entry count.
// Numbers are little-endian; addresses and ports are in network order, a port
// in the first two bytes of its 32-bit field.
struct iphelperTcpRow {  // MIB_TCPROW_OWNER_PID
  static constexpr std::size_t size = 24, state = 0, localAddr = 4, localPort = 8, remoteAddr = 12,
                               remotePort = 16, owningPid = 20;
};
struct iphelperTcp6Row {  // MIB_TCP6ROW_OWNER_PID
  static constexpr std::size_t size = 56, localAddr = 0, localScopeId = 16, localPort = 20,
                               remoteAddr = 24, remoteScopeId = 40, remotePort = 44, state = 48,
                               owningPid = 52;
};
struct iphelperUdpRow {  // MIB_UDPROW_OWNER_PID
  static constexpr std::size_t size = 12, localAddr = 0, localPort = 4, owningPid = 8;
};
struct iphelperUdp6Row {  // MIB_UDP6ROW_OWNER_PID
  static constexpr std::size_t size = 28, localAddr = 0, localScopeId = 16, localPort = 20,
                               owningPid = 24;
};

// Decodes a filled table buffer of the layout that `protocol` and `ipVersion`
// select. Rows beyond the buffer's end are not read; an unknown pair gives two
// empty lists. The error of the result is always empty.
[[nodiscard]] Tables decodeTable(std::uint8_t protocol, std::uint8_t ipVersion,
                                 std::span<const std::uint8_t> buffer);

// Builds entries with given fields.
struct entryAccess {
  [[nodiscard]] static connectionEntry make(std::int64_t pid, ipAddress localIP,
                                            std::uint16_t localPort, ipAddress remoteIP,
                                            std::uint16_t remotePort) noexcept {
    connectionEntry entry;
    entry.pid = pid;
    entry.localIP = localIP;
    entry.localPort = localPort;
    entry.remoteIP = remoteIP;
    entry.remotePort = remotePort;
    return entry;
  }
};

// New, with the library's code taken from `loader`.
[[nodiscard]] Opened newWithLoader(const platform::LibraryLoader& loader);

// The one error value of a handle that is not valid.
[[nodiscard]] const Error& invalidHandleError() noexcept;

}  // namespace iphelper
