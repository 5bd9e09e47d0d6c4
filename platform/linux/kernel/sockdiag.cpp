#include "platform/linux/kernel/sockdiag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/linux/kernel/descriptor.h"
#include "platform/linux/kernel/netlink_message.h"

namespace iphelper::platform::kernel {
namespace {

// Every state of the listening and established tables, LinuxTcpState 1 to
// 12. TCP_BOUND_INACTIVE (13, Linux 6.8) stays out: a socket that is bound
// but neither listens nor connects is in neither table, /proc/net/tcp does not
// show it, and asking for it makes every dump walk the bind table as well.
constexpr std::uint32_t tableStates = ((1u << (tcpNewSynRecv + 1)) - 1) & ~1u;

// Large enough for the kernel's biggest dump datagrams, so one receive takes
// a whole datagram and a truncated one is a fault.
constexpr std::size_t receiveSize = std::size_t{64} * 1024;

static_assert(smallestSocketBytes == NLMSG_SPACE(sizeof(inet_diag_msg)));

// The most sockets a datagram received into `bufferSize` bytes holds.
constexpr std::size_t mostSocketsIn(std::size_t bufferSize) {
  return std::min(bufferSize / smallestSocketBytes, mostSocketsPerDatagram);
}

// Every dump has a netlink socket of its own, so one sequence number tells
// its replies from anything else.
constexpr std::uint32_t dumpSequence = 1;
constexpr std::uint32_t primerSequence = 2;

// The bytecode that takes the sockets whose local port is in `ports`: two
// comparisons, each an operation and one that holds the port in its `no`;
// a test that fails jumps 4 bytes past the end, which rejects the socket,
// and running off the end takes it.
std::vector<std::uint8_t> portRangeFilter(PortRange ports) {
  constexpr std::uint8_t step = 2 * sizeof(inet_diag_bc_op);
  const inet_diag_bc_op program[] = {
      {INET_DIAG_BC_S_GE, step, 2 * step + 4},
      {0, 0, ports.low},
      {INET_DIAG_BC_S_LE, step, step + 4},
      {0, 0, ports.high},
  };
  std::vector<std::uint8_t> bytes(sizeof program);
  std::memcpy(bytes.data(), program, sizeof program);
  return bytes;
}

// A dump request: a netlink header of `type` and `sequence`, then `body`,
// then for a range other than every port its filter as an attribute.
template <class Body>
std::vector<std::uint8_t> dumpRequest(std::uint16_t type, std::uint32_t sequence, const Body& body,
                                      PortRange ports) {
  std::vector<std::uint8_t> filter;
  if (ports != PortRange{}) filter = portRangeFilter(ports);
  const std::size_t attributeSize = filter.empty() ? 0 : NLA_HDRLEN + filter.size();
  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof body) +
                                                NLA_ALIGN(attributeSize));
  header.nlmsg_type = type;
  header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  header.nlmsg_seq = sequence;
  std::vector<std::uint8_t> bytes(header.nlmsg_len);
  std::memcpy(bytes.data(), &header, sizeof header);
  std::memcpy(bytes.data() + NLMSG_HDRLEN, &body, sizeof body);
  if (!filter.empty()) {
    nlattr attribute{};
    attribute.nla_len = static_cast<std::uint16_t>(attributeSize);
    attribute.nla_type = INET_DIAG_REQ_BYTECODE;
    std::uint8_t* at = bytes.data() + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof body);
    std::memcpy(at, &attribute, sizeof attribute);
    std::memcpy(at + NLA_HDRLEN, filter.data(), filter.size());
  }
  return bytes;
}

}  // namespace

std::vector<std::uint8_t> sockDiagRequest(std::uint8_t family, std::uint8_t protocol,
                                          std::uint32_t sequence, PortRange ports) {
  if (family == AF_UNSPEC && protocol == IPPROTO_TCP) {
    // The older request, which names no family: the kernel answers it with
    // the sockets of both, in one walk of its hash tables.
    inet_diag_req both{};
    both.idiag_states = tableStates;
    return dumpRequest(TCPDIAG_GETSOCK, sequence, both, ports);
  }
  inet_diag_req_v2 one{};
  one.sdiag_family = family;
  one.sdiag_protocol = protocol;
  one.idiag_states = tableStates;
  return dumpRequest(SOCK_DIAG_BY_FAMILY, sequence, one, ports);
}

DumpProgress parseSockDiag(std::span<const std::uint8_t> datagram, std::uint32_t sequence,
                           std::uint32_t portId, SocketRecords& out) {
  DumpProgress progress;
  auto fail = [&progress](int error) {
    progress.done = true;
    progress.error = error;
    return progress;
  };
  std::size_t offset = 0;
  NetlinkMessage message;
  for (;;) {
    const NextMessage next = nextMessage(datagram, offset, message);
    if (next == NextMessage::end) return progress;
    if (next == NextMessage::malformed) return fail(EPROTO);
    if (message.sequence != sequence) return fail(EPROTO);
    // As libmnl: a message for another port is none of this dump's.
    if (message.portId != 0 && portId != 0 && message.portId != portId) return fail(EPROTO);
    if ((message.flags & NLM_F_DUMP_INTR) != 0) progress.interrupted = true;
    if (message.type == NLMSG_DONE) {
      progress.done = true;
      return progress;
    }
    if (message.type == NLMSG_ERROR) {
      if (message.payload.size() < sizeof(nlmsgerr)) return fail(EPROTO);
      // The kernel sends a negative errno; anything else is no error it could mean.
      const int error = readAt<nlmsgerr>(message.payload.data()).error;
      return fail(error < 0 && error > -4096 ? -error : EPROTO);
    }
    // Sockets come in messages of the request's own type.
    if (message.type == SOCK_DIAG_BY_FAMILY || message.type == TCPDIAG_GETSOCK) {
      SocketRecord record;
      if (!parseInetDiag(message.payload, record)) return fail(EPROTO);
      if (record.family != AF_INET && record.family != AF_INET6) return fail(EPROTO);
      out.push_back(record);
    }
  }
}

bool fromKernel(const sockaddr_nl& sender, std::size_t senderSize) {
  return senderSize == sizeof sender && sender.nl_family == AF_NETLINK && sender.nl_pid == 0;
}

namespace {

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

// The kernel fills each datagram of a dump up to the largest receive that the
// socket has made, but the first one before any receive, at its own small
// size: one acknowledged no-op, received with `batchBytes`, sizes them all.
int primeBatchSize(int socket, std::vector<std::uint8_t>& buffer) {
  nlmsghdr noop{};
  noop.nlmsg_len = sizeof noop;
  noop.nlmsg_type = NLMSG_NOOP;
  noop.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  noop.nlmsg_seq = primerSequence;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(socket, &noop, sizeof noop, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return errno;
  }
  const ssize_t received = receiveFromKernel(socket, buffer);
  if (received < 0) return static_cast<int>(-received);
  if (static_cast<std::size_t>(received) < sizeof(nlmsghdr)) return EPROTO;
  const auto header = readAt<nlmsghdr>(buffer.data());
  return header.nlmsg_type == NLMSG_ERROR && header.nlmsg_seq == primerSequence ? 0 : EPROTO;
}

}  // namespace

DumpResult dumpSockets(std::uint8_t family, std::uint8_t protocol,
                       const std::function<void(const SocketRecord&)>& each, std::size_t batchBytes,
                       PortRange ports, const BeforeFill& beforeFill) {
  const Descriptor socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (socket.get() < 0) {
    const int e = errno;
    return {e, e == EPERM || e == EACCES, false};
  }
  std::vector<std::uint8_t> buffer(batchBytes == defaultBatchBytes ? receiveSize : batchBytes);
  if (batchBytes != defaultBatchBytes) {
    if (const int e = primeBatchSize(socket.get(), buffer); e != 0) return {e};
  }
  const auto request = sockDiagRequest(family, protocol, dumpSequence, ports);
  // The kernel fills a datagram when the request comes and at each receive,
  // one at a time: a receive takes one filled before and fills the next.
  const std::size_t mostPerDatagram = mostSocketsIn(buffer.size());
  std::size_t fills = 0, datagrams = 0, handed = 0;
  auto beforeReceive = [&] {
    if (beforeFill) beforeFill(handed + (fills - datagrams + 1) * mostPerDatagram + 1);
    ++fills;
  };
  if (beforeFill) beforeFill(mostPerDatagram + 1);
  ++fills;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(socket.get(), request.data(), request.size(), 0,
               reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    // A sandbox that refuses the request refuses netlink as surely as one
    // that refuses the socket.
    const int e = errno;
    return {e, e == EPERM || e == EACCES, false};
  }
  // The port id that the kernel bound the socket to when it sent.
  sockaddr_nl own{};
  socklen_t ownSize = sizeof own;
  const std::uint32_t portId =
      ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&own), &ownSize) == 0 ? own.nl_pid
                                                                                    : 0;
  SocketRecords batch;
  DumpResult result;
  bool anySockets = false;
  for (;;) {
    const ssize_t received = receiveFromKernel(socket.get(), buffer, beforeReceive);
    if (received < 0) return {static_cast<int>(-received)};
    if (received == 0) return {EPROTO};  // the kernel ended the dump without saying so
    ++datagrams;
    batch.clear();
    const auto progress = parseSockDiag(
        std::span(buffer.data(), static_cast<std::size_t>(received)), dumpSequence, portId, batch);
    if (progress.error != 0) return {progress.error};
    result.interrupted = result.interrupted || progress.interrupted;
    if (!batch.empty()) {
      result.resumed = result.resumed || anySockets;
      anySockets = true;
    }
    handed += batch.size();
    for (const auto& record : batch) each(record);
    if (progress.done) return result;
  }
}

}  // namespace iphelper::platform::kernel
