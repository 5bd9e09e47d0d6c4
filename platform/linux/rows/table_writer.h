#pragma once

// Internal: the pure writer from socket records to a Windows table: the row
// layouts, Linux's TCP states as MIB_TCP_STATE numbers, duplicates dropped,
// Windows' order, and the table bytes with each row's owner.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/iphlpapi_abi.h"
#include "platform/linux/base/mapped_allocator.h"
#include "platform/linux/base/owner_map.h"
#include "platform/linux/kernel/socket_record.h"
#include "platform/linux/kernel/socket_statistics.h"

namespace iphelper::platform::rows {

// One of Windows' four row layouts, as offsets into a row.
struct Layout {
  std::size_t size = 0, addressSize = 0, localAddr = 0, localPort = 0, owningPid = 0;
  bool scoped = false;  // IPv6: scope ids beside the addresses
  std::size_t localScopeId = 0;
  bool remote = false;  // a remote end
  bool tcp = false;     // a state
  std::size_t remoteAddr = 0, remoteScopeId = 0, remotePort = 0, state = 0;
  std::size_t statistics = 0;  // where its abi::StatisticsRecord lies; 0: it has none
  // The bytes of a row before its statistics: what names the socket.
  [[nodiscard]] constexpr std::size_t keySize() const {
    return statistics != 0 ? statistics : size;
  }
};

template <class Row>
[[nodiscard]] constexpr Layout layoutOf() {
  Layout l{Row::size, Row::addressSize, Row::localAddr, Row::localPort, Row::owningPid};
  if constexpr (requires { Row::localScopeId; }) {
    l.scoped = true;
    l.localScopeId = Row::localScopeId;
  }
  if constexpr (requires { Row::remoteAddr; }) {
    l.remote = true;
    l.remoteAddr = Row::remoteAddr;
    l.remotePort = Row::remotePort;
  }
  if constexpr (requires { Row::state; }) {
    l.tcp = true;
    l.state = Row::state;
  }
  if constexpr (requires { Row::remoteScopeId; }) l.remoteScopeId = Row::remoteScopeId;
  if constexpr (requires { Row::statistics; }) l.statistics = Row::statistics;
  return l;
}
inline constexpr Layout tcpLayout = layoutOf<abi::TcpRow>();
inline constexpr Layout tcp6Layout = layoutOf<abi::Tcp6Row>();
inline constexpr Layout udpLayout = layoutOf<abi::UdpRow>();
inline constexpr Layout udp6Layout = layoutOf<abi::Udp6Row>();
inline constexpr Layout udpPeerLayout = layoutOf<abi::UdpPeerRow>();
inline constexpr Layout udp6PeerLayout = layoutOf<abi::Udp6PeerRow>();
inline constexpr Layout tcpStatisticsLayout = layoutOf<abi::TcpStatisticsRow>();
inline constexpr Layout tcp6StatisticsLayout = layoutOf<abi::Tcp6StatisticsRow>();
inline constexpr Layout udpStatisticsLayout = layoutOf<abi::UdpStatisticsRow>();
inline constexpr Layout udp6StatisticsLayout = layoutOf<abi::Udp6StatisticsRow>();

// Windows' state for a Linux TCP state; Closed for a number Linux does not use.
[[nodiscard]] TcpState mibTcpState(std::uint8_t linuxState);

// The rows of one table, back to back, each socket's inode standing in its
// pid field until the owners are known: 24 bytes a socket for IPv4 TCP, where
// a record would take twice that.
struct Rows {
  // Straight from the system: a table's memory goes back to it when the
  // table goes, whatever the allocator has done with its heap meanwhile.
  std::vector<std::uint8_t, base::MappedAllocator<std::uint8_t>> bytes;
  std::size_t count = 0;

  // A layout with statistics takes `numbers`' (none where null).
  void append(const Layout& l, const kernel::SocketRecord& s,
              const kernel::SocketStatistics* numbers = nullptr);
  // Appends the rows of `more`, of the same layout.
  void append(const Rows& more);
  [[nodiscard]] std::uint32_t inode(const Layout& l, std::size_t row) const;
};

// Drops the duplicates that a dump taken while sockets come and go can show,
// and the reads of a table one after another: a socket's inode names it, and
// a socket without one (TIME_WAIT) its whole row before its statistics. A TCP connection is named
// by its two ends as well: one socket of a namespace holds them at any moment, so a row without
// inode and another with the same ends show one connection seen at two moments (its socket replaced
// by a TIME_WAIT one, a request by its socket). The first sighting stays, so the table keeps the
// kernel's order.
void dropDuplicates(const Layout& l, Rows& rows);

// Windows' order: local address, local port, remote address, remote port, as
// numbers; rows that compare equal keep their order.
void sortAsWindows(const Layout& l, Rows& rows);

// The bytes of the whole table: the 32-bit count, then the rows.
[[nodiscard]] std::uint64_t tableSize(const Rows& rows);

// Writes the table into `out`, which holds tableSize(rows) bytes: the count,
// then the rows, each inode replaced by the lowest pid that `owners` has for it.
// The statistics of a row stay as its socket's read gave them.

// Writes `numbers` as an abi::StatisticsRecord at `out`.
void writeStatistics(const kernel::SocketStatistics& numbers, std::uint8_t* out);
void writeRows(const Layout& l, const Rows& rows, const base::OwnerMap& owners, std::uint8_t* out);

}  // namespace iphelper::platform::rows
