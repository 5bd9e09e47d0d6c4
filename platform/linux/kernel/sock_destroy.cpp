#include "platform/linux/kernel/sock_destroy.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace iphelper::platform::kernel {
namespace {

template <class T>
T readAt(const std::uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// The protocol attribute of a message's attributes, 0 where there is none;
// false where an attribute runs past them.
bool protocolOf(const std::uint8_t* attributes, std::size_t size, std::uint8_t& protocol) {
  protocol = 0;
  std::size_t offset = 0;
  while (size - offset >= sizeof(rtattr)) {
    const auto attribute = readAt<rtattr>(attributes + offset);
    if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > size - offset) return false;
    if (attribute.rta_type == INET_DIAG_PROTOCOL && attribute.rta_len >= RTA_LENGTH(1)) {
      protocol = attributes[offset + RTA_LENGTH(0)];
    }
    offset += std::min<std::size_t>(RTA_ALIGN(attribute.rta_len), size - offset);
  }
  return true;
}

}  // namespace

std::uint32_t destroyGroups() {
  const auto bit = [](unsigned group) { return std::uint32_t{1} << (group - 1); };
  return bit(SKNLGRP_INET_TCP_DESTROY) | bit(SKNLGRP_INET_UDP_DESTROY) |
         bit(SKNLGRP_INET6_TCP_DESTROY) | bit(SKNLGRP_INET6_UDP_DESTROY);
}

bool parseDestroyed(std::span<const std::uint8_t> datagram, std::vector<ClosedSocket>& out) {
  std::size_t offset = 0;
  while (datagram.size() - offset >= sizeof(nlmsghdr)) {
    const std::uint8_t* message = datagram.data() + offset;
    const auto header = readAt<nlmsghdr>(message);
    if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > datagram.size() - offset) {
      return false;
    }
    const std::size_t payloadSize = header.nlmsg_len - NLMSG_HDRLEN;
    const std::uint8_t* payload = message + NLMSG_HDRLEN;
    if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY) {
      if (payloadSize < sizeof(inet_diag_msg)) return false;
      const auto msg = readAt<inet_diag_msg>(payload);
      const std::size_t attributesAt = NLMSG_ALIGN(sizeof(inet_diag_msg));
      std::uint8_t protocol = 0;
      if (payloadSize > attributesAt &&
          !protocolOf(payload + attributesAt, payloadSize - attributesAt, protocol)) {
        return false;
      }
      const bool inet = msg.idiag_family == AF_INET || msg.idiag_family == AF_INET6;
      if (inet && (protocol == IPPROTO_TCP || protocol == IPPROTO_UDP)) {
        ClosedSocket socket;
        socket.protocol = protocol;
        socket.ipVersion = msg.idiag_family == AF_INET6 ? 6 : 4;
        const std::size_t addressSize = msg.idiag_family == AF_INET6 ? 16 : 4;
        std::memcpy(socket.local.data(), msg.id.idiag_src, addressSize);
        std::memcpy(socket.remote.data(), msg.id.idiag_dst, addressSize);
        socket.localPort = ntohs(msg.id.idiag_sport);
        socket.remotePort = ntohs(msg.id.idiag_dport);
        socket.scopeId = msg.id.idiag_if;
        out.push_back(socket);
      }
    }
    offset += std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), datagram.size() - offset);
  }
  return offset == datagram.size();
}

}  // namespace iphelper::platform::kernel
