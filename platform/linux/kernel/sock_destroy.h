#pragma once

// The kernel's socket-destroy notifications: what a netlink socket of
// NETLINK_SOCK_DIAG bound to the groups SKNLGRP_INET_TCP_DESTROY,
// _INET_UDP_DESTROY, _INET6_TCP_DESTROY and _INET6_UDP_DESTROY receives, one
// message per destroyed socket:
//
//   nlmsghdr (type SOCK_DIAG_BY_FAMILY, sequence 0, port 0)
//   inet_diag_msg (family, state, inet_diag_sockid: ports, addresses, interface)
//   rtattr... INET_DIAG_PROTOCOL (u8: IPPROTO_TCP, IPPROTO_UDP), others skipped

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "platform/socket_closes.h"

namespace iphelper::platform::kernel {

// The groups' mask for bind(2): bit (group - 1) of each of the four.
[[nodiscard]] std::uint32_t destroyGroups();

// Appends the TCP and UDP sockets of one received datagram to `out`. Every
// length is checked before it is read: false, with the sockets before it
// appended, for a message that runs past the datagram, a payload shorter than
// its record or an attribute that runs past its message. Messages of other
// types, families other than AF_INET and AF_INET6, and sockets of other
// protocols or without a protocol attribute are skipped.
[[nodiscard]] bool parseDestroyed(std::span<const std::uint8_t> datagram,
                                  std::vector<ClosedSocket>& out);

// What one take of the reports found.
struct DestroyedTaken {
  bool lost = false;  // the kernel dropped reports, or a datagram did not parse
  int error = 0;      // the errno of a receive that failed
};

// Receives one datagram of the subscription into the buffer it is given,
// without waiting: its size, 0 for one that is not the kernel's, or -errno.
using ReceiveDatagram = std::function<long(std::span<std::uint8_t> into)>;

// Takes every report that has arrived into `out`, a datagram at a time in
// `buffer`, until `receive` says none is left (EAGAIN). A receive cut by a
// signal (EINTR) is made again; ENOBUFS, the kernel's word that it dropped
// reports for want of room in the receive buffer, marks reports lost and the
// take goes on; any other error ends it.
[[nodiscard]] DestroyedTaken takeDestroyed(const ReceiveDatagram& receive,
                                           std::span<std::uint8_t> buffer,
                                           std::vector<ClosedSocket>& out);

}  // namespace iphelper::platform::kernel
