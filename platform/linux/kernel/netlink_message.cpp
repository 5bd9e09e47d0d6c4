/*
 * Walks a datagram's messages, then decodes the socket record that a payload starts with. The
 * caller begins at offset 0 and passes the same offset back until the answer is end or malformed.
 * A payload is a view into the datagram and lives no longer than its buffer.
 */
#include "platform/linux/kernel/netlink_message.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace iphelper::platform::kernel {
namespace {

bool partialHeader(std::size_t left) { return left < sizeof(nlmsghdr); }

bool lengthFits(const nlmsghdr& header, std::size_t left) {
  // The length counts the header, so the lower bound keeps the payload's size from wrapping.
  return header.nlmsg_len >= NLMSG_HDRLEN && header.nlmsg_len <= left;
}

}  // namespace

NextMessage nextMessage(std::span<const std::uint8_t> datagram, std::size_t& offset,
                        NetlinkMessage& out) {
  const std::size_t left = datagram.size() - offset;
  if (left == 0) return NextMessage::end;
  if (partialHeader(left)) return NextMessage::malformed;
  const std::uint8_t* message = datagram.data() + offset;
  const auto header = readAt<nlmsghdr>(message);
  if (!lengthFits(header, left)) return NextMessage::malformed;
  out.type = header.nlmsg_type;
  out.flags = header.nlmsg_flags;
  out.sequence = header.nlmsg_seq;
  out.portId = header.nlmsg_pid;
  out.payload = std::span(message + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
  // The last message may lack its padding: length 21 with 21 bytes left aligns to 24, and the
  // clamp to 21 lets the next call answer end.
  offset += std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), left);
  return NextMessage::message;
}

bool parseInetDiag(std::span<const std::uint8_t> payload, SocketRecord& out) {
  if (payload.size() < sizeof(inet_diag_msg)) return false;
  const auto msg = readAt<inet_diag_msg>(payload.data());
  out.family = msg.idiag_family;
  // With 4 bytes copied, the other 12 of each address stay as the caller left them.
  const std::size_t addressSize = msg.idiag_family == AF_INET6 ? 16 : 4;
  std::memcpy(out.local.data(), msg.id.idiag_src, addressSize);
  std::memcpy(out.remote.data(), msg.id.idiag_dst, addressSize);
  out.localPort = ntohs(msg.id.idiag_sport);
  out.remotePort = ntohs(msg.id.idiag_dport);
  out.interface = msg.id.idiag_if;
  out.inode = msg.idiag_inode;
  out.state = msg.idiag_state;
  return true;
}

}  // namespace iphelper::platform::kernel
