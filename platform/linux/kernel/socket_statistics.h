#pragma once

// Internal: one socket's numbers from sock_diag: the two queues that every
// record carries, and struct tcp_info where it was asked for
// (INET_DIAG_INFO); and the look-up of one TCP connection with them.
//
//   payload of a SOCK_DIAG_BY_FAMILY message:
//   +---------------------+-----------+-----------+--
//   | inet_diag_msg (72)  | attribute | attribute | ...   each padded to 4 bytes
//   +---------------------+-----------+-----------+--
//   attribute: nla_len (2) | nla_type (2) | nla_len - 4 bytes
//   INET_DIAG_INFO's bytes: struct tcp_info as the running kernel has it;
//   an older kernel's is shorter, and a field past its end is not given.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/iphlpapi_abi.h"
#include "platform/linux/kernel/sockdiag.h"
#include "platform/linux/kernel/socket_record.h"

namespace iphelper::platform::kernel {

// The numbers of abi::StatisticsRecord, each with whether the kernel gave it.
struct SocketStatistics {
  using Number = abi::StatisticsRecord::Number;
  std::uint64_t given = 0;  // bit n: number n is given
  std::array<std::uint64_t, abi::StatisticsRecord::count> values{};

  void set(Number n, std::uint64_t value) {
    given |= std::uint64_t{1} << n;
    values[n] = value;
  }
  void clear(Number n) {
    given &= ~(std::uint64_t{1} << n);
    values[n] = 0;
  }
  [[nodiscard]] bool has(Number n) const { return ((given >> n) & 1) != 0; }
  // 0 where not given.
  [[nodiscard]] std::uint64_t get(Number n) const { return values[n]; }

  friend bool operator==(const SocketStatistics&, const SocketStatistics&) = default;
};

// The numbers of an inet_diag message's payload into `out`. The queues, as
// the record's state makes them: a listener's are its accept queue and its
// limit; a TIME_WAIT socket and a connection request have none (the kernel
// writes 0 there); every other socket's are its receive and send queues. From
// an INET_DIAG_INFO attribute, for a socket that does not listen, each number
// of tcp_info that the attribute is long enough to hold (a minimum RTT that
// the kernel has not measured yet is not given). False where the payload is
// shorter than its record or an attribute's length is shorter than its header
// or runs past the payload.
[[nodiscard]] bool parseStatistics(std::span<const std::uint8_t> payload, SocketStatistics& out);

// The queues of an inet_diag message as its state makes them (idiag_state:
// a TIME_WAIT socket's substate, a request's SYN_RECV), from its
// idiag_rqueue and idiag_wqueue: a listener's are its accept queue and its
// limit; a TIME_WAIT socket has none; every other socket's are its receive
// and send queues (0 for a request, as the kernel writes them).
void setQueues(std::uint8_t state, std::uint32_t rqueue, std::uint32_t wqueue,
               SocketStatistics& out);

// The numbers of struct tcp_info in `info`, as long as the kernel made it, of
// a socket in `state` (nothing for a listener, whose tcp_info holds none).
void parseTcpInfo(std::span<const std::uint8_t> info, std::uint8_t state, SocketStatistics& out);

// sock_diag's look-up of the one TCP socket with the ends of `ends` (family,
// addresses, ports, the interface of IPv6 link-local ones), with its tcp_info:
// a request, not a dump.
[[nodiscard]] std::vector<std::uint8_t> connectionRequest(const SocketRecord& ends,
                                                          std::uint32_t sequence);

// What a look-up found: the socket and its numbers, or the errno that ended
// it (ENOENT: no socket has those ends; EPROTO: bytes that make no answer).
struct FoundConnection {
  SocketRecord socket;
  SocketStatistics statistics;
  int error = 0;
};

// Reads the answer to a look-up with `sequence` from one datagram, for the
// socket whose netlink port id is `portId` (0: not known), as parseSockDiag.
[[nodiscard]] DumpProgress parseConnectionReply(std::span<const std::uint8_t> datagram,
                                                std::uint32_t sequence, std::uint32_t portId,
                                                FoundConnection& out);

// Looks the TCP socket with the ends of `ends` up in the calling thread's
// network namespace.
[[nodiscard]] FoundConnection findConnection(const SocketRecord& ends);

}  // namespace iphelper::platform::kernel
