#include "platform/linux/kernel/sockdiag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <cerrno>
#include <cstring>

#include "platform/linux/kernel/netlink_dump.h"
#include "platform/linux/kernel/netlink_message.h"
#include "platform/linux/kernel/socket_statistics.h"

namespace iphelper::platform::kernel {
namespace {

// The states of the listening and established tables that `sockets` takes,
// of LinuxTcpState 1 to 12. TCP_BOUND_INACTIVE (13, Linux 6.8) stays out: a
// socket that is bound but neither listens nor connects is in neither table,
// /proc/net/tcp does not show it, and asking for it makes every dump walk the
// bind table as well.
constexpr std::uint32_t tableStates(Sockets sockets) {
  std::uint32_t states = 0;
  for (std::uint8_t state = tcpEstablished; state <= tcpNewSynRecv; ++state) {
    if (takes(sockets, state)) states |= 1u << state;
  }
  return states;
}

static_assert(smallestSocketBytes == NLMSG_SPACE(sizeof(inet_diag_msg)));

// Every dump has a netlink socket of its own, so one sequence number tells
// its replies from anything else.
constexpr std::uint32_t dumpSequence = 1;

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
                                          std::uint32_t sequence, PortRange ports, Sockets sockets,
                                          bool statistics) {
  inet_diag_req_v2 one{};
  one.sdiag_family = family;
  one.sdiag_protocol = protocol;
  one.idiag_states = tableStates(sockets);
  if (statistics) one.idiag_ext = 1u << (INET_DIAG_INFO - 1);
  return dumpRequest(SOCK_DIAG_BY_FAMILY, sequence, one, ports);
}

DumpProgress parseSockDiag(std::span<const std::uint8_t> datagram, std::uint32_t sequence,
                           std::uint32_t portId, SocketRecords& out,
                           std::vector<SocketStatistics>* statistics) {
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
    if (message.type == SOCK_DIAG_BY_FAMILY) {
      SocketRecord record;
      if (!parseInetDiag(message.payload, record)) return fail(EPROTO);
      if (record.family != AF_INET && record.family != AF_INET6) return fail(EPROTO);
      if (statistics != nullptr && !parseStatistics(message.payload, statistics->emplace_back())) {
        statistics->pop_back();
        return fail(EPROTO);
      }
      out.push_back(record);
    }
  }
}

namespace {

// A dump of the sockets of `message`, handing `each` the place of each in its
// datagram's batch (and in `statistics`, where given).
DumpResult dumpBatches(std::span<const std::uint8_t> message, std::size_t batchBytes,
                       const BeforeFill& beforeFill, std::vector<SocketStatistics>* statistics,
                       const std::function<void(const SocketRecord&, std::size_t)>& each) {
  DumpResult result;
  bool anySockets = false;
  SocketRecords batch;
  const DumpEnd end = netlinkDump(
      {NETLINK_SOCK_DIAG, message, batchBytes, smallestSocketBytes, beforeFill},
      [&](std::span<const std::uint8_t> datagram, std::uint32_t portId) {
        batch.clear();
        if (statistics != nullptr) statistics->clear();
        const auto progress = parseSockDiag(datagram, dumpSequence, portId, batch, statistics);
        if (progress.error != 0) return DatagramRead{true, progress.error, batch.size()};
        result.interrupted = result.interrupted || progress.interrupted;
        if (!batch.empty()) {
          // Where the dump did not end in it, a datagram that may
          // have been full ends where the walk stopped.
          const bool mayBeFull =
              !progress.done &&
              datagram.size() >= (statistics != nullptr ? mayBeFullWithInfoBytes : mayBeFullBytes);
          result.resumed = result.resumed || anySockets || mayBeFull;
          anySockets = true;
        }
        for (std::size_t i = 0; i < batch.size(); ++i) each(batch[i], i);
        return DatagramRead{progress.done, 0, batch.size()};
      });
  if (end.error != 0) return {end.error, end.refused, false};
  return result;
}

}  // namespace

DumpResult dumpSockets(std::uint8_t family, std::uint8_t protocol, Sockets sockets,
                       const std::function<void(const SocketRecord&)>& each, std::size_t batchBytes,
                       PortRange ports, const BeforeFill& beforeFill) {
  const auto message = sockDiagRequest(family, protocol, dumpSequence, ports, sockets);
  return dumpBatches(message, batchBytes, beforeFill, nullptr,
                     [&each](const SocketRecord& s, std::size_t) { each(s); });
}

DumpResult dumpSocketsWithStatistics(std::uint8_t family, std::uint8_t protocol, Sockets sockets,
                                     const EachWithStatistics& each) {
  const auto message = sockDiagRequest(family, protocol, dumpSequence, {}, sockets, true);
  std::vector<SocketStatistics> statistics;
  return dumpBatches(message, defaultBatchBytes, {}, &statistics,
                     [&](const SocketRecord& s, std::size_t i) { each(s, statistics[i]); });
}

}  // namespace iphelper::platform::kernel
