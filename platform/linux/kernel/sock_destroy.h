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

}  // namespace iphelper::platform::kernel
