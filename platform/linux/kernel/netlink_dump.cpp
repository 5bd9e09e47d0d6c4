#include "platform/linux/kernel/netlink_dump.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/linux/kernel/descriptor.h"
#include "platform/linux/kernel/netlink_message.h"

namespace iphelper::platform::kernel {

bool fromKernel(const sockaddr_nl& sender, std::size_t senderSize) {
  return senderSize == sizeof sender && sender.nl_family == AF_NETLINK && sender.nl_pid == 0;
}

namespace {

// Large enough for the kernel's biggest dump datagrams, so one receive takes
// a whole datagram and a truncated one is a fault.
constexpr std::size_t receiveSize = std::size_t{64} * 1024;

// Receives one datagram from the kernel into `buffer`: its size, or -errno.
// `beforeReceive` is called before each receive it makes.
ssize_t receiveFromKernel(int socket, std::vector<std::uint8_t>& buffer,
                          const std::function<void()>& beforeReceive = {}) {
  for (;;) {
    if (beforeReceive) beforeReceive();
    iovec io{buffer.data(), buffer.size()};
    sockaddr_nl sender{};
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof sender;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    const ssize_t received = ::recvmsg(socket, &message, 0);
    if (received < 0 && errno == EINTR) continue;
    if (received < 0) return -errno;
    if (!fromKernel(sender, message.msg_namelen)) continue;  // not the kernel's: not the dump
    if ((message.msg_flags & MSG_TRUNC) != 0) return -EMSGSIZE;
    return received;
  }
}

bool sendToKernel(int socket, std::span<const std::uint8_t> message) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  return ::sendto(socket, message.data(), message.size(), 0,
                  reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) >= 0;
}

// The kernel fills each datagram of a dump up to the largest receive that the
// socket has made, but the first one before any receive, at its own small
// size: one acknowledged no-op, received with `batchBytes`, sizes them all.
// Its sequence number is one the dump's request does not have.
int primeBatchSize(int socket, std::vector<std::uint8_t>& buffer, std::uint32_t sequence) {
  nlmsghdr noop{};
  noop.nlmsg_len = sizeof noop;
  noop.nlmsg_type = NLMSG_NOOP;
  noop.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  noop.nlmsg_seq = sequence;
  if (!sendToKernel(socket, {reinterpret_cast<const std::uint8_t*>(&noop), sizeof noop})) {
    return errno;
  }
  const ssize_t received = receiveFromKernel(socket, buffer);
  if (received < 0) return static_cast<int>(-received);
  if (static_cast<std::size_t>(received) < sizeof(nlmsghdr)) return EPROTO;
  const auto header = readAt<nlmsghdr>(buffer.data());
  return header.nlmsg_type == NLMSG_ERROR && header.nlmsg_seq == sequence ? 0 : EPROTO;
}

DumpEnd refusedOr(int error) { return {error, error == EPERM || error == EACCES}; }

}  // namespace

DumpEnd netlinkDump(const DumpRequest& request, const DatagramReader& read) {
  if (request.message.size() < sizeof(nlmsghdr)) return {EINVAL};
  const Descriptor socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, request.protocol));
  if (socket.get() < 0) return refusedOr(errno);
  std::vector<std::uint8_t> buffer(request.batchBytes == 0 ? receiveSize : request.batchBytes);
  if (request.batchBytes != 0) {
    const std::uint32_t own = readAt<nlmsghdr>(request.message.data()).nlmsg_seq;
    if (const int e = primeBatchSize(socket.get(), buffer, own + 1); e != 0) return {e};
  }
  // The kernel fills a datagram when the request comes and at each receive,
  // one at a time: a receive takes one filled before and may fill the next.
  const std::size_t mostPerDatagram =
      request.smallestItem == 0
          ? 0
          : std::min(buffer.size(), largestDumpDatagram) / request.smallestItem;
  std::size_t fills = 0, datagrams = 0, handed = 0;
  auto beforeFill = [&] {
    if (request.beforeFill)
      request.beforeFill(fillReach(handed, fills, datagrams, mostPerDatagram));
    ++fills;
  };
  beforeFill();
  // A sandbox that refuses the request refuses netlink as surely as one that
  // refuses the socket.
  if (!sendToKernel(socket.get(), request.message)) return refusedOr(errno);
  // The port id that the kernel bound the socket to when it sent.
  sockaddr_nl own{};
  socklen_t ownSize = sizeof own;
  const std::uint32_t portId =
      ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&own), &ownSize) == 0 ? own.nl_pid
                                                                                    : 0;
  for (;;) {
    const ssize_t received = receiveFromKernel(socket.get(), buffer, beforeFill);
    if (received < 0) return {static_cast<int>(-received)};
    if (received == 0) return {EPROTO};  // the kernel ended the dump without saying so
    ++datagrams;
    const DatagramRead got =
        read(std::span(buffer.data(), static_cast<std::size_t>(received)), portId);
    handed += got.items;
    if (got.error != 0) return {got.error};
    if (got.done) return {};
  }
}

}  // namespace iphelper::platform::kernel
