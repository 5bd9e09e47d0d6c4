#pragma once

// The kernel's socket tables over netlink (NETLINK_SOCK_DIAG), as ss reads them.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "platform/linux/socket_record.h"

namespace iphelper::platform::kernel {

// A SOCK_DIAG_BY_FAMILY dump request for every socket of one protocol
// (IPPROTO_TCP, IPPROTO_UDP) and family (AF_INET, AF_INET6), in all states.
[[nodiscard]] std::vector<std::uint8_t> sockDiagRequest(std::uint8_t family, std::uint8_t protocol,
                                                        std::uint32_t sequence);

// Where a dump stands after one received datagram.
struct DumpProgress {
  bool done = false;  // NLMSG_DONE seen, or an error
  int error = 0;      // errno of an NLMSG_ERROR, or EPROTO for malformed bytes
};

// Appends the sockets of one received datagram of a dump with `sequence` to
// `out`. Every length is checked before it is read; a message that runs past
// the datagram, a payload shorter than its record, or a wrong sequence number
// ends the dump with EPROTO. Messages of other types are skipped.
[[nodiscard]] DumpProgress parseSockDiag(std::span<const std::uint8_t> datagram,
                                         std::uint32_t sequence, SocketRecords& out);

// The whole dump of one protocol and family, handed to `each` socket by socket
// as the datagrams arrive. Returns 0, or the errno that ended the dump (then
// the sockets handed over are only a part of the table).
[[nodiscard]] int dumpSockets(std::uint8_t family, std::uint8_t protocol,
                              const std::function<void(const SocketRecord&)>& each);

}  // namespace iphelper::platform::kernel
