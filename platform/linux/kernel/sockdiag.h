#pragma once

// The kernel's socket tables over netlink (NETLINK_SOCK_DIAG), as ss reads them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "platform/linux/kernel/netlink_dump.h"
#include "platform/linux/kernel/socket_record.h"

namespace iphelper::platform::kernel {

struct SocketStatistics;

// The local ports that a dump takes, both ends included.
struct PortRange {
  std::uint16_t low = 0;
  std::uint16_t high = 0xffff;
  [[nodiscard]] bool takes(std::uint16_t port) const noexcept {
    return low <= port && port <= high;
  }
  friend bool operator==(const PortRange&, const PortRange&) = default;
};

// The sockets of a table that a dump takes, by state. The kernel keeps TCP's
// listening sockets in a hash table of their own and walks only the hash
// tables whose states a dump asks for: a dump of the listeners does not walk
// the established table (as large as the machine's memory makes it, whatever
// the namespace holds), nor one of the rest the listening table. UDP has one
// hash table, whatever the states.
enum class Sockets : std::uint8_t { all, listening, notListening };

[[nodiscard]] constexpr bool takes(Sockets sockets, std::uint8_t state) noexcept {
  switch (sockets) {
    case Sockets::listening: return state == tcpListen;
    case Sockets::notListening: return state != tcpListen;
    case Sockets::all: break;
  }
  return true;
}

// A SOCK_DIAG_BY_FAMILY dump request for the sockets of one protocol
// (IPPROTO_TCP, IPPROTO_UDP) and family (AF_INET, AF_INET6) in the states of
// the kernel's tables that `sockets` takes. With a range other than every
// port, the request carries an inet_diag bytecode filter
// (INET_DIAG_REQ_BYTECODE) that takes only the sockets whose local port is in
// it: the kernel walks the whole table but hands over only those. With
// `statistics`, it asks for each TCP socket's tcp_info too (INET_DIAG_INFO).
[[nodiscard]] std::vector<std::uint8_t> sockDiagRequest(std::uint8_t family, std::uint8_t protocol,
                                                        std::uint32_t sequence,
                                                        PortRange ports = {},
                                                        Sockets sockets = Sockets::all,
                                                        bool statistics = false);

// Where a dump stands after one received datagram.
struct DumpProgress {
  bool done = false;         // NLMSG_DONE seen, or an error
  int error = 0;             // errno of an NLMSG_ERROR, or EPROTO for malformed bytes
  bool interrupted = false;  // a message carried NLM_F_DUMP_INTR: the table changed meanwhile
};

// Appends the sockets of one received datagram of a dump with `sequence` to
// `out`, for the socket whose netlink port id is `portId` (0: not known).
// Every length is checked before it is read; a message that runs past the
// datagram, a payload shorter than its record, a wrong sequence number, a
// message for another port or a socket of an address family other than
// AF_INET and AF_INET6 ends the dump with EPROTO. Sockets come in messages of
// type SOCK_DIAG_BY_FAMILY; messages of other types are skipped. With
// `statistics`, each socket's numbers are appended there (parseStatistics),
// and a message whose attributes it cannot read ends the dump with EPROTO.
[[nodiscard]] DumpProgress parseSockDiag(std::span<const std::uint8_t> datagram,
                                         std::uint32_t sequence, std::uint32_t portId,
                                         SocketRecords& out,
                                         std::vector<SocketStatistics>* statistics = nullptr);

// How a dump ended.
struct DumpResult {
  int error = 0;             // 0, or the errno that ended the dump early
  bool refused = false;      // the netlink socket or its request was refused (EPERM, EACCES)
  bool interrupted = false;  // the kernel marked the dump as interrupted
  // The kernel can have stopped its walk and resumed it by position within a
  // hash bucket, where it can skip: the sockets came in more than one
  // datagram, or in one that may have been full (the socket that did not fit
  // is skipped on resuming where one before it left meanwhile, and with
  // nothing after it the dump ends in the next datagram without a socket).
  bool resumed = false;
};

// The fewest bytes a socket takes in a dump (a netlink header and an
// inet_diag_msg): no datagram of a dump holds more sockets than
// mostSocketsPerDatagram.
inline constexpr std::size_t smallestSocketBytes = 88;
inline constexpr std::size_t mostSocketsPerDatagram = largestDumpDatagram / smallestSocketBytes;

// No socket of a dump takes more bytes than largestSocketBytes (an
// inet_diag_msg and the attributes that come unasked), and the kernel fills
// every datagram of a dump up to at least its smallest allocation
// (NLMSG_GOODSIZE: a 4 KiB page less its overhead, 3,328 bytes or more): a
// datagram with fewer bytes than mayBeFullBytes had room for the next socket.
inline constexpr std::size_t largestSocketBytes = 512;
inline constexpr std::size_t mayBeFullBytes = 3328 - largestSocketBytes;
// The same with each socket's tcp_info asked for (about 300 bytes in 2025's
// kernels, its congestion control's numbers beside it), with room to grow.
inline constexpr std::size_t largestSocketWithInfoBytes = 1024;
inline constexpr std::size_t mayBeFullWithInfoBytes = 3328 - largestSocketWithInfoBytes;

// The receive size of a dump that leaves the kernel its own batch sizes.
inline constexpr std::size_t defaultBatchBytes = 0;

// The whole dump of the `sockets` of one protocol and family, handed to
// `each` socket by socket as the datagrams arrive. With an error, the sockets
// handed over are only a part of the table; an interrupted dump is whole but
// may have missed or repeated sockets that moved meanwhile. Only the sockets of `ports` are
// handed over. With `batchBytes` (at least 8 KiB, at most 32 KiB less the
// kernel's overhead), every datagram of the dump, the first too, is filled up
// to about that size, so that the walk stops at other sockets than with the
// kernel's own sizes. `beforeFill`, where given, is called as BeforeFill
// says.
[[nodiscard]] DumpResult dumpSockets(std::uint8_t family, std::uint8_t protocol, Sockets sockets,
                                     const std::function<void(const SocketRecord&)>& each,
                                     std::size_t batchBytes = defaultBatchBytes,
                                     PortRange ports = {}, const BeforeFill& beforeFill = {});

// A socket and its numbers, as a dump with statistics hands them over.
using EachWithStatistics = std::function<void(const SocketRecord&, const SocketStatistics&)>;

// dumpSockets with the kernel's own batch sizes over every port, asking for
// each socket's numbers as well (INET_DIAG_INFO), which come with it.
[[nodiscard]] DumpResult dumpSocketsWithStatistics(std::uint8_t family, std::uint8_t protocol,
                                                   Sockets sockets, const EachWithStatistics& each);

}  // namespace iphelper::platform::kernel
