/*
 * Turns the payload of a sock_diag message into a SocketStatistics, and looks up one TCP
 * connection by its ends. parseStatistics takes the queues from the fixed record, then walks the
 * attributes and hands tcp_info to parseTcpInfo, which reads it by a table of offsets.
 * findConnection sends what connectionRequest builds through netlinkDump and lets
 * parseConnectionReply judge each datagram. The parsers only set numbers and never clear them, so
 * a reused SocketStatistics has to be emptied first.
 */
#include "platform/linux/kernel/socket_statistics.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/linux/kernel/netlink_dump.h"
#include "platform/linux/kernel/netlink_message.h"

namespace iphelper::platform::kernel {
namespace {

using Number = SocketStatistics::Number;
using Record = abi::StatisticsRecord;

// A field of tcp_info: where it lies and how long it is.
struct InfoField {
  std::size_t at = 0, size = 0;
  // The field must fit whole: one of 4 bytes at offset 100 needs an info of at least 104 bytes.
  [[nodiscard]] bool within(std::span<const std::uint8_t> info) const {
    return at + size <= info.size();
  }
  // Call only after within(). A size other than 8 is read as 4 bytes, so a narrower field in the
  // table would pick up its neighbours' bytes.
  [[nodiscard]] std::uint64_t read(std::span<const std::uint8_t> info) const {
    if (size == 8) return readAt<std::uint64_t>(info.data() + at);
    return readAt<std::uint32_t>(info.data() + at);
  }
};

#define IPHELPER_TCP_INFO_FIELD(name) \
  InfoField { offsetof(tcp_info, name), sizeof(tcp_info::name) }

// The numbers that are one field of tcp_info each.
constexpr struct {
  Number number;
  InfoField field;
} plainFields[] = {
    {Record::unsentBytes, IPHELPER_TCP_INFO_FIELD(tcpi_notsent_bytes)},
    {Record::bytesSent, IPHELPER_TCP_INFO_FIELD(tcpi_bytes_acked)},
    {Record::bytesReceived, IPHELPER_TCP_INFO_FIELD(tcpi_bytes_received)},
    {Record::segmentsSent, IPHELPER_TCP_INFO_FIELD(tcpi_segs_out)},
    {Record::segmentsReceived, IPHELPER_TCP_INFO_FIELD(tcpi_segs_in)},
    {Record::retransmittedSegments, IPHELPER_TCP_INFO_FIELD(tcpi_total_retrans)},
    {Record::smoothedRtt, IPHELPER_TCP_INFO_FIELD(tcpi_rtt)},
    {Record::rttVariance, IPHELPER_TCP_INFO_FIELD(tcpi_rttvar)},
    {Record::maxSegmentSize, IPHELPER_TCP_INFO_FIELD(tcpi_snd_mss)},
    {Record::peerReceiveWindow, IPHELPER_TCP_INFO_FIELD(tcpi_snd_wnd)},
    {Record::deliveryRate, IPHELPER_TCP_INFO_FIELD(tcpi_delivery_rate)},
    {Record::busyTime, IPHELPER_TCP_INFO_FIELD(tcpi_busy_time)},
    {Record::receiveWindowLimitedTime, IPHELPER_TCP_INFO_FIELD(tcpi_rwnd_limited)},
    {Record::sendBufferLimitedTime, IPHELPER_TCP_INFO_FIELD(tcpi_sndbuf_limited)},
};
// Kept out of plainFields because one of its values means that there is no measurement.
constexpr InfoField minRttField = IPHELPER_TCP_INFO_FIELD(tcpi_min_rtt);
constexpr InfoField cwndField = IPHELPER_TCP_INFO_FIELD(tcpi_snd_cwnd);
constexpr InfoField mssField = IPHELPER_TCP_INFO_FIELD(tcpi_snd_mss);

#undef IPHELPER_TCP_INFO_FIELD

// The kernel's minimum RTT before its first measurement (minmax_reset to ~0U).
constexpr std::uint64_t noMinimumRtt = 0xFFFFFFFF;

}  // namespace

void parseTcpInfo(std::span<const std::uint8_t> info, std::uint8_t state, SocketStatistics& out) {
  // A listener's tcp_info holds its accept queue in fields of other names,
  // and zeros for the rest; the queues of its record say the same.
  if (state == tcpListen) return;
  for (const auto& [number, field] : plainFields) {
    if (field.within(info)) out.set(number, field.read(info));
  }
  if (minRttField.within(info)) {
    if (const std::uint64_t rtt = minRttField.read(info); rtt != noMinimumRtt)
      out.set(Record::minimumRtt, rtt);
  }
  // The kernel counts this window in segments, so the product gives bytes: 10 segments of 1460
  // bytes make 14600. Both factors are widened to 64 bits before the multiplication, which
  // therefore cannot overflow.
  if (cwndField.within(info) && mssField.within(info))
    out.set(Record::congestionWindow, cwndField.read(info) * mssField.read(info));
}

void setQueues(std::uint8_t state, std::uint32_t rqueue, std::uint32_t wqueue,
               SocketStatistics& out) {
  switch (state) {
    case tcpListen:
      out.set(Record::acceptQueue, rqueue);
      out.set(Record::acceptQueueLimit, wqueue);
      break;
    // Neither queue is set, so has() stays false for both instead of a 0 being reported as given.
    case tcpTimeWait:
    case tcpNewSynRecv: break;
    default: out.set(Record::receiveQueue, rqueue); out.set(Record::sendQueue, wqueue);
  }
}

// On false, `out` may already hold the queues and the numbers of earlier attributes.
bool parseStatistics(std::span<const std::uint8_t> payload, SocketStatistics& out) {
  if (payload.size() < sizeof(inet_diag_msg)) return false;
  const auto msg = readAt<inet_diag_msg>(payload.data());
  setQueues(msg.idiag_state, msg.idiag_rqueue, msg.idiag_wqueue, out);
  // The attributes, each length checked against the bytes left.
  for (std::size_t at = NLMSG_ALIGN(sizeof(inet_diag_msg)); at < payload.size();) {
    // The loop condition keeps `at` below the size, so this cannot wrap.
    const std::size_t left = payload.size() - at;
    if (left < NLA_HDRLEN) return false;
    const auto attribute = readAt<nlattr>(payload.data() + at);
    // A length below the header's 4 bytes would wrap the subtraction for the subspan, and a length
    // of 0 would keep the loop at the same place for ever.
    if (attribute.nla_len < NLA_HDRLEN || attribute.nla_len > left) return false;
    // The mask takes off the flag bits that netlink keeps at the top of the type.
    if ((attribute.nla_type & NLA_TYPE_MASK) == INET_DIAG_INFO) {
      parseTcpInfo(payload.subspan(at + NLA_HDRLEN, attribute.nla_len - NLA_HDRLEN),
                   msg.idiag_state, out);
    }
    // Steps to the next multiple of 4: a length of 5 moves 8 bytes on. Where the last attribute
    // comes without its padding, `at` passes the end and the loop stops.
    at += NLA_ALIGN(attribute.nla_len);
  }
  return true;
}

std::vector<std::uint8_t> connectionRequest(const SocketRecord& ends, std::uint32_t sequence) {
  inet_diag_req_v2 one{};
  one.sdiag_family = ends.family;
  one.sdiag_protocol = IPPROTO_TCP;
  // Extension n is asked for with bit n - 1; INET_DIAG_INFO is 2, so the mask is 2.
  one.idiag_ext = 1u << (INET_DIAG_INFO - 1);
  one.idiag_states = ~0u;
  // An IPv4 address fills only the first 4 of the 16 bytes; the rest stay zero from the
  // initialisation.
  const std::size_t addressSize = ends.family == AF_INET6 ? 16 : 4;
  // The record holds ports in host order and the request wants network order; the addresses are in
  // network order already.
  one.id.idiag_sport = htons(ends.localPort);
  one.id.idiag_dport = htons(ends.remotePort);
  std::memcpy(one.id.idiag_src, ends.local.data(), addressSize);
  std::memcpy(one.id.idiag_dst, ends.remote.data(), addressSize);
  one.id.idiag_if = ends.interface;
  // No cookie is known, so the kernel matches by the ends alone.
  one.id.idiag_cookie[0] = one.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  nlmsghdr header{};
  header.nlmsg_len = NLMSG_LENGTH(sizeof one);
  header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  header.nlmsg_flags = NLM_F_REQUEST;  // the one socket, not a dump
  header.nlmsg_seq = sequence;
  std::vector<std::uint8_t> bytes(header.nlmsg_len);
  std::memcpy(bytes.data(), &header, sizeof header);
  std::memcpy(bytes.data() + NLMSG_HDRLEN, &one, sizeof one);
  return bytes;
}

DumpProgress parseConnectionReply(std::span<const std::uint8_t> datagram, std::uint32_t sequence,
                                  std::uint32_t portId, FoundConnection& out) {
  // Sets the error in `out` and in the progress together, so that the two agree.
  auto end = [&out](int error) {
    out.error = error;
    return DumpProgress{true, error, false};
  };
  std::size_t offset = 0;
  NetlinkMessage message;
  for (;;) {
    const NextMessage next = nextMessage(datagram, offset, message);
    // Nothing in this datagram settled the look-up, so the progress is not done.
    if (next == NextMessage::end) return {};
    if (next == NextMessage::malformed) return end(EPROTO);
    if (message.sequence != sequence) return end(EPROTO);
    if (message.portId != 0 && portId != 0 && message.portId != portId) return end(EPROTO);
    if (message.type == NLMSG_ERROR) {
      if (message.payload.size() < sizeof(nlmsgerr)) return end(EPROTO);
      const int error = readAt<nlmsgerr>(message.payload.data()).error;
      // The kernel sends a negated errno: -2 becomes 2 (ENOENT). A 0, which is a bare
      // acknowledgement, or a value outside the errno range is no answer here and becomes EPROTO.
      return end(error < 0 && error > -4096 ? -error : EPROTO);
    }
    // An end without a socket before it means that none was found.
    if (message.type == NLMSG_DONE) return end(ENOENT);
    if (message.type != SOCK_DIAG_BY_FAMILY) continue;
    // Drops what an earlier datagram or caller left, since parseStatistics only adds.
    out.statistics = {};
    if (!parseInetDiag(message.payload, out.socket) ||
        !parseStatistics(message.payload, out.statistics) ||
        (out.socket.family != AF_INET && out.socket.family != AF_INET6)) {
      return end(EPROTO);
    }
    return end(0);
  }
}

FoundConnection findConnection(const SocketRecord& ends) {
  // The request and the check of its reply share this number.
  constexpr std::uint32_t sequence = 1;
  const auto message = connectionRequest(ends, sequence);
  FoundConnection found;
  const DumpEnd end = netlinkDump(
      {NETLINK_SOCK_DIAG, message, 0, 0, {}},
      [&](std::span<const std::uint8_t> datagram, std::uint32_t portId) {
        const auto progress = parseConnectionReply(datagram, sequence, portId, found);
        return DatagramRead{progress.done, progress.error, progress.done && found.error == 0};
      });
  // Returns empty records with the error, so that a partly parsed socket is not passed on.
  if (end.error != 0) return {{}, {}, end.error};
  return found;
}

}  // namespace iphelper::platform::kernel
