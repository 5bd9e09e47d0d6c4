/*
 * Turns the kernel's socket-destroy reports into ClosedSocket entries. takeDestroyed drains the
 * receiver through one reused buffer and hands each datagram to parseDestroyed, which walks its
 * messages and has protocolOf find the protocol among the attributes. Entries are only appended,
 * so a failure partway keeps those already taken.
 */
#include "platform/linux/kernel/sock_destroy.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/kernel/netlink_message.h"

namespace iphelper::platform::kernel {
namespace {

// The protocol attribute of a message's attributes, 0 where there is none;
// false where an attribute runs past them.
bool protocolOf(const std::uint8_t* attributes, std::size_t size, std::uint8_t& protocol) {
  protocol = 0;
  std::size_t offset = 0;
  while (size - offset >= sizeof(rtattr)) {
    const auto attribute = readAt<rtattr>(attributes + offset);
    // A length below the header's own size, such as 0, could leave `offset` standing still and the
    // loop endless; the second test keeps the protocol byte's read inside the attributes.
    if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > size - offset) return false;
    if (attribute.rta_type == INET_DIAG_PROTOCOL && attribute.rta_len >= RTA_LENGTH(1)) {
      protocol = attributes[offset + RTA_LENGTH(0)];
    }
    // A one-byte attribute has length 5 and takes 8 with padding. Where the last one lacks its
    // padding, the min stops `offset` at `size`; past it, `size - offset` would wrap around.
    offset += std::min<std::size_t>(RTA_ALIGN(attribute.rta_len), size - offset);
  }
  return true;
}

}  // namespace

std::uint32_t destroyGroups() {
  const auto bit = [](unsigned group) { return std::uint32_t{1} << (group - 1); };
  // Groups 1 to 4 give bits 0 to 3, a mask of 15.
  return bit(SKNLGRP_INET_TCP_DESTROY) | bit(SKNLGRP_INET_UDP_DESTROY) |
         bit(SKNLGRP_INET6_TCP_DESTROY) | bit(SKNLGRP_INET6_UDP_DESTROY);
}

bool parseDestroyed(std::span<const std::uint8_t> datagram, std::vector<ClosedSocket>& out) {
  std::size_t offset = 0;
  NetlinkMessage message;
  for (;;) {
    const NextMessage next = nextMessage(datagram, offset, message);
    if (next != NextMessage::message) return next == NextMessage::end;
    if (message.type != SOCK_DIAG_BY_FAMILY) continue;
    SocketRecord record;
    if (!parseInetDiag(message.payload, record)) return false;
    const std::size_t attributesAt = NLMSG_ALIGN(sizeof(inet_diag_msg));
    std::uint8_t protocol = 0;
    // The size test keeps the subtraction from wrapping; without attributes `protocol` stays 0 and
    // the socket is skipped below.
    if (message.payload.size() > attributesAt &&
        !protocolOf(message.payload.data() + attributesAt, message.payload.size() - attributesAt,
                    protocol)) {
      return false;
    }
    const bool inet = record.family == AF_INET || record.family == AF_INET6;
    if (inet && (protocol == IPPROTO_TCP || protocol == IPPROTO_UDP)) {
      ClosedSocket socket;
      socket.protocol = protocol;
      socket.ipVersion = record.family == AF_INET6 ? 6 : 4;
      socket.local = record.local;
      socket.remote = record.remote;
      socket.localPort = record.localPort;
      socket.remotePort = record.remotePort;
      socket.scopeId = record.interface;
      out.push_back(socket);
    }
  }
}

DestroyedTaken takeDestroyed(const ReceiveDatagram& receive, std::span<std::uint8_t> buffer,
                             std::vector<ClosedSocket>& out) {
  DestroyedTaken taken;
  for (;;) {
    const long received = receive(buffer);
    if (received == -EINTR) continue;
    // The kernel drops reports once the receive buffer is full, and says so once.
    if (received == -ENOBUFS) {
      taken.lost = true;
      continue;
    }
    // The normal end, with `error` left at 0.
    if (received == -EAGAIN || received == -EWOULDBLOCK) return taken;
    if (received < 0) {
      taken.error = static_cast<int>(-received);
      return taken;
    }
    // A datagram that does not parse costs only its remaining messages; the take goes on with the
    // next.
    if (!parseDestroyed(buffer.first(static_cast<std::size_t>(received)), out)) taken.lost = true;
  }
}

}  // namespace iphelper::platform::kernel
