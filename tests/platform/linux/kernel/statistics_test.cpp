// Each socket's numbers from hand-made sock_diag messages: the queues of the
// record, tcp_info of every length an older kernel gives, and the look-up of
// one connection.

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "platform/iphlpapi_abi.h"
#include "platform/linux/kernel/sockdiag.h"
#include "platform/linux/kernel/socket_statistics.h"

namespace iphelper::platform::kernel {
namespace {

using Record = abi::StatisticsRecord;
using Bytes = std::vector<std::uint8_t>;
using Numbers = std::map<Record::Number, std::uint64_t>;

// The numbers given, by number.
Numbers givenOf(const SocketStatistics& s) {
  Numbers given;
  // Walking 0 to Record::count visits every number by its index, so one that a parser gives
  // unexpectedly shows up in the map and fails the comparison.
  for (unsigned n = 0; n < Record::count; ++n) {
    const auto number = static_cast<Record::Number>(n);
    // A number that is given as zero stays in the map while one not given is absent. The cases
    // rely on this: a CLOSE_WAIT socket must give sendQueue 0, a TIME_WAIT socket no sendQueue at
    // all.
    if (s.has(number)) given[number] = s.get(number);
  }
  return given;
}

// A tcp_info of a connection, each field a number of its own.
tcp_info busyConnection() {
  tcp_info info{};
  info.tcpi_state = tcpEstablished;
  // The congestion window is expected in bytes, but tcp_info counts it in segments: 10 segments of
  // 1448 bytes give the 14480 in busyNumbers. Change either field and that number must follow.
  info.tcpi_snd_mss = 1448;
  info.tcpi_rtt = 2500;
  info.tcpi_rttvar = 800;
  info.tcpi_snd_cwnd = 10;
  info.tcpi_total_retrans = 3;
  // Larger than 32 bits can hold, so a parser that narrows the 64-bit counter fails the
  // comparison.
  info.tcpi_bytes_acked = 123456789012;
  info.tcpi_bytes_received = 98765;
  info.tcpi_segs_out = 4000;
  info.tcpi_segs_in = 3000;
  info.tcpi_notsent_bytes = 640;
  info.tcpi_min_rtt = 1900;
  info.tcpi_delivery_rate = 12500000;
  info.tcpi_busy_time = 700000;
  info.tcpi_rwnd_limited = 1200;
  info.tcpi_sndbuf_limited = 300;
  info.tcpi_snd_wnd = 65535;
  return info;
}

// The numbers of busyConnection(), all of them.
const Numbers busyNumbers = {
    {Record::unsentBytes, 640},
    {Record::bytesSent, 123456789012},
    {Record::bytesReceived, 98765},
    {Record::segmentsSent, 4000},
    {Record::segmentsReceived, 3000},
    {Record::retransmittedSegments, 3},
    {Record::smoothedRtt, 2500},
    {Record::rttVariance, 800},
    {Record::minimumRtt, 1900},
    {Record::congestionWindow, 14480},
    {Record::maxSegmentSize, 1448},
    {Record::peerReceiveWindow, 65535},
    {Record::deliveryRate, 12500000},
    {Record::busyTime, 700000},
    {Record::receiveWindowLimitedTime, 1200},
    {Record::sendBufferLimitedTime, 300},
};

// Takes the map by value and erases from that copy, so the shared busyNumbers stays whole for the
// other cases. Erasing a number that is not there does nothing.
Numbers without(Numbers numbers, std::initializer_list<Record::Number> gone) {
  for (const auto n : gone) numbers.erase(n);
  return numbers;
}

Bytes bytesOf(const tcp_info& info, std::size_t length) {
  Bytes bytes(length);
  // The copy stops at the end of the struct, so with a length of sizeof info + 40 the last 40
  // bytes stay zero, as unknown fields of a newer kernel. A length of 0 skips the copy because an
  // empty vector's data() may be null.
  if (length > 0) std::memcpy(bytes.data(), &info, std::min(length, sizeof info));
  return bytes;
}

// The tcp_info that kernels of each age give: shorter ones end before the
// fields added since, and a field cut in two is not given.
TEST(TcpInfo, EachNumberIsGivenWhereTheKernelsStructHoldsIt) {
  // A length of offsetof(field) ends the bytes just before that field, which takes away that field
  // and all that follow it. The cut at tcpi_delivery_rate + 4 leaves four of the field's eight
  // bytes, and the number must then be missing, not read from half a value.
  const struct {
    const char* name;
    std::size_t length;
    Numbers numbers;
  } cases[] = {
      {"as long as this header's", sizeof(tcp_info), busyNumbers},
      {"longer than this header's (a newer kernel)", sizeof(tcp_info) + 40, busyNumbers},
      {"without the peer's window (an older kernel's)", offsetof(tcp_info, tcpi_snd_wnd),
       without(busyNumbers, {Record::peerReceiveWindow})},
      {"without the limited times (4.9's)", offsetof(tcp_info, tcpi_busy_time),
       without(busyNumbers, {Record::peerReceiveWindow, Record::busyTime,
                             Record::receiveWindowLimitedTime, Record::sendBufferLimitedTime})},
      {"the delivery rate cut in two", offsetof(tcp_info, tcpi_delivery_rate) + 4,
       without(busyNumbers,
               {Record::peerReceiveWindow, Record::busyTime, Record::receiveWindowLimitedTime,
                Record::sendBufferLimitedTime, Record::deliveryRate})},
      {"without segments (4.1's)",
       offsetof(tcp_info, tcpi_segs_out),
       {{Record::bytesSent, 123456789012},
        {Record::bytesReceived, 98765},
        {Record::retransmittedSegments, 3},
        {Record::smoothedRtt, 2500},
        {Record::rttVariance, 800},
        {Record::congestionWindow, 14480},
        {Record::maxSegmentSize, 1448}}},
      {"without bytes (3.x)",
       offsetof(tcp_info, tcpi_pacing_rate),
       {{Record::retransmittedSegments, 3},
        {Record::smoothedRtt, 2500},
        {Record::rttVariance, 800},
        {Record::congestionWindow, 14480},
        {Record::maxSegmentSize, 1448}}},
      {"the window's segments without their size", offsetof(tcp_info, tcpi_snd_mss), {}},
      {"empty", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so numbers set by a longer tcp_info cannot linger and hide a
    // missing one in a shorter.
    SocketStatistics s;
    parseTcpInfo(bytesOf(busyConnection(), c.length), tcpEstablished, s);
    EXPECT_EQ(givenOf(s), c.numbers);
  }
}

TEST(TcpInfo, AListenerAndAnUnmeasuredRttGiveNothingInTheirPlace) {
  SocketStatistics listener;
  // The bytes still say tcpEstablished in tcpi_state; the state passed as an argument is what
  // makes this a listener and leaves every number out.
  parseTcpInfo(bytesOf(busyConnection(), sizeof(tcp_info)), tcpListen, listener);
  EXPECT_EQ(givenOf(listener), Numbers{});

  tcp_info fresh = busyConnection();
  fresh.tcpi_min_rtt = ~0u;  // the kernel's "none yet"
  SocketStatistics s;
  // Only the minimum is dropped. The other numbers are still expected in SYN_SENT, so the state
  // alone withholds nothing here.
  parseTcpInfo(bytesOf(fresh, sizeof fresh), tcpSynSent, s);
  EXPECT_EQ(givenOf(s), without(busyNumbers, {Record::minimumRtt}));
}

// The payload of a SOCK_DIAG_BY_FAMILY message: the record, then attributes.
class Payload {
 public:
  // Lays down the fixed record that starts each payload, with the two queue fields raw. What they
  // mean depends on the state, which the parser has to work out.
  Payload(std::uint8_t state, std::uint32_t rqueue, std::uint32_t wqueue) {
    inet_diag_msg msg{};
    msg.idiag_family = AF_INET;
    msg.idiag_state = state;
    msg.idiag_rqueue = rqueue;
    msg.idiag_wqueue = wqueue;
    // The look-up test expects this inode back, as proof that the record was read along with the
    // numbers.
    msg.idiag_inode = 77;
    bytes.resize(sizeof msg);
    std::memcpy(bytes.data(), &msg, sizeof msg);
  }
  // Appends one attribute and returns the payload, so calls chain in the order the attributes will
  // lie in the message.
  Payload& attribute(std::uint16_t type, const Bytes& value) {
    // nla_len counts the header and the value but not the padding. A one-byte value gives 4 + 1 =
    // 5, while the attribute takes up 8 bytes and the next one starts after those.
    nlattr header{static_cast<std::uint16_t>(NLA_HDRLEN + value.size()), type};
    const std::size_t at = bytes.size();
    // Growing the vector may move its storage, so the place is kept as an offset and the pointers
    // are taken afterwards. The padding bytes come out zero.
    bytes.resize(at + NLA_ALIGN(header.nla_len));
    std::memcpy(bytes.data() + at, &header, sizeof header);
    std::memcpy(bytes.data() + at + NLA_HDRLEN, value.data(), value.size());
    return *this;
  }
  Payload& info(std::size_t length) {
    return attribute(INET_DIAG_INFO, bytesOf(busyConnection(), length));
  }
  Bytes bytes;
};

TEST(SocketStatistics, TheQueuesAreWhatTheStateMakesThem) {
  const auto infoLength = sizeof(tcp_info);
  const struct {
    const char* name;
    Payload payload;
    Numbers numbers;
  } cases[] = {
      {"a connection with its tcp_info after another attribute",
       Payload(tcpEstablished, 500, 1200).attribute(INET_DIAG_SHUTDOWN, {0}).info(infoLength),
       [] {
         // The queues are added to the numbers of tcp_info and replace none of them: unsentBytes
         // stays 640 beside a sendQueue of 1200.
         Numbers n = busyNumbers;
         n[Record::receiveQueue] = 500;
         n[Record::sendQueue] = 1200;
         return n;
       }()},
      {"a connection without tcp_info",
       Payload(tcpCloseWait, 7, 0),
       {{Record::receiveQueue, 7}, {Record::sendQueue, 0}}},
      {"a listener: its accept queue and limit",
       Payload(tcpListen, 129, 128).info(infoLength),
       {{Record::acceptQueue, 129}, {Record::acceptQueueLimit, 128}}},
      {"TIME_WAIT", Payload(tcpTimeWait, 0, 0), {}},
      {"a connection request", Payload(tcpNewSynRecv, 0, 0), {}},
      {"a UDP socket",
       Payload(tcpClose, 2304, 0),
       {{Record::receiveQueue, 2304}, {Record::sendQueue, 0}}},
      {"tcp_info with the flags of a nested attribute",
       Payload(tcpEstablished, 1, 2)
           .attribute(INET_DIAG_INFO | NLA_F_NESTED, bytesOf(busyConnection(), infoLength)),
       [] {
         // The same numbers as for a plain INET_DIAG_INFO are expected, so the flag bits have to
         // be masked off the type before it is compared.
         Numbers n = busyNumbers;
         n[Record::receiveQueue] = 1;
         n[Record::sendQueue] = 2;
         return n;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketStatistics s;
    // A fatal check: if the payload is refused, the test ends here and the numbers of a failed
    // parse are not compared.
    ASSERT_TRUE(parseStatistics(c.payload.bytes, s));
    EXPECT_EQ(givenOf(s), c.numbers);
  }
}

TEST(SocketStatistics, AnAttributeThatBreaksItsLengthIsRefused) {
  const Bytes good = Payload(tcpEstablished, 1, 2).info(sizeof(tcp_info)).bytes;
  // Where the first attribute starts. Its header begins with the 16-bit nla_len, so withLength, by
  // writing two bytes here, changes the length and leaves the type and value alone.
  const std::size_t at = NLMSG_ALIGN(sizeof(inet_diag_msg));
  const auto withLength = [&](std::uint16_t length) {
    Bytes bytes = good;
    std::memcpy(bytes.data() + at, &length, sizeof length);
    return bytes;
  };
  // Each case breaks a different bound. A length of 2 is less than the 4-byte header, and
  // good.size() counts from the attribute's start, so it runs past the end by the size of the
  // record before it. Cutting 8 bytes off the end leaves the length right but the value short.
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"a record cut short", Bytes(good.begin(), good.begin() + 40)},
      {"an attribute's header cut short", Bytes(good.begin(), good.begin() + at + 2)},
      {"a length shorter than its header", withLength(2)},
      {"a length past the payload", withLength(static_cast<std::uint16_t>(good.size()))},
      {"the payload cut inside the attribute", Bytes(good.begin(), good.end() - 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketStatistics s;
    EXPECT_FALSE(parseStatistics(c.bytes, s));
  }
}

// A datagram of one message.
Bytes datagram(std::uint16_t type, std::uint32_t sequence, const Bytes& payload,
               std::uint32_t portId = 0) {
  nlmsghdr header{};
  // The length without trailing padding, whereas the buffer below is sized with NLMSG_SPACE, which
  // rounds up to the alignment. That lets datagrams be joined end to end with the next header
  // where a reader looks for it.
  header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(payload.size()));
  header.nlmsg_type = type;
  header.nlmsg_flags = NLM_F_MULTI;
  header.nlmsg_seq = sequence;
  header.nlmsg_pid = portId;
  Bytes bytes(NLMSG_SPACE(payload.size()));
  std::memcpy(bytes.data(), &header, sizeof header);
  std::memcpy(bytes.data() + NLMSG_HDRLEN, payload.data(), payload.size());
  return bytes;
}

TEST(SocketStatistics, ADumpHandsEachSocketItsOwnNumbers) {
  Bytes two = datagram(SOCK_DIAG_BY_FAMILY, 5, Payload(tcpListen, 3, 4).bytes);
  const Bytes second = datagram(SOCK_DIAG_BY_FAMILY, 5,
                                Payload(tcpEstablished, 10, 20).info(sizeof(tcp_info)).bytes);
  // Both messages now lie in one buffer, as when the kernel packs several sockets into one
  // datagram.
  two.insert(two.end(), second.begin(), second.end());
  SocketRecords records;
  std::vector<SocketStatistics> numbers;
  const DumpProgress progress = parseSockDiag(two, 5, 0, records, &numbers);
  EXPECT_EQ(progress.error, 0);
  // The sizes are checked fatally before the elements are used. The two lists run in parallel:
  // numbers[i] belongs to records[i].
  ASSERT_EQ(records.size(), 2u);
  ASSERT_EQ(numbers.size(), 2u);
  EXPECT_EQ(givenOf(numbers[0]),
            (Numbers{{Record::acceptQueue, 3}, {Record::acceptQueueLimit, 4}}));
  EXPECT_EQ(numbers[1].get(Record::receiveQueue), 10u);
  EXPECT_EQ(numbers[1].get(Record::bytesSent), 123456789012u);

  // A broken attribute breaks the dump, which a dump without numbers reads past.
  Payload broken(tcpEstablished, 1, 1);
  // Room for just one attribute header, zero at first. Its length then becomes 200 with only 4
  // bytes left in the payload.
  broken.bytes.resize(broken.bytes.size() + 4);
  const std::uint16_t tooLong = 200;
  std::memcpy(broken.bytes.data() + sizeof(inet_diag_msg), &tooLong, sizeof tooLong);
  const Bytes bad = datagram(SOCK_DIAG_BY_FAMILY, 5, broken.bytes);
  records.clear();
  numbers.clear();
  EXPECT_EQ(parseSockDiag(bad, 5, 0, records, &numbers).error, EPROTO);
  // Even when the parse fails, the lists must stay the same length, or later numbers would be
  // paired with the wrong sockets.
  EXPECT_EQ(records.size(), numbers.size());
  records.clear();
  EXPECT_EQ(parseSockDiag(bad, 5, 0, records).error, 0);
  EXPECT_EQ(records.size(), 1u);
}

TEST(SocketStatistics, RequestsAskForTcpInfoOnlyWithStatistics) {
  // Copies the body out of the bytes before reading it, since a byte vector holds no
  // inet_diag_req_v2 object to point at.
  const auto extOf = [](const Bytes& request) {
    inet_diag_req_v2 body;
    std::memcpy(&body, request.data() + NLMSG_HDRLEN, sizeof body);
    return body.idiag_ext;
  };
  EXPECT_EQ(extOf(sockDiagRequest(AF_INET, IPPROTO_TCP, 1)), 0);
  // An attribute of type n is asked for by bit n - 1 of idiag_ext. INET_DIAG_INFO is 2, so the
  // mask is 1 << 1 = 2.
  EXPECT_EQ(extOf(sockDiagRequest(AF_INET, IPPROTO_TCP, 1, {}, Sockets::all, true)),
            1u << (INET_DIAG_INFO - 1));
}

TEST(ConnectionLookUp, AsksForTheOneSocketWithItsEnds) {
  SocketRecord ends;
  ends.family = AF_INET6;
  // Link-local addresses (fe80::/10) mean something only together with an interface, so the
  // request has to carry the interface as well as both ends.
  ends.local = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  ends.remote = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  ends.localPort = 443;
  ends.remotePort = 50123;
  ends.interface = 4;
  const Bytes request = connectionRequest(ends, 12);
  nlmsghdr header;
  inet_diag_req_v2 body;
  // Fatal, because the copies below would read past the end of a shorter request.
  ASSERT_EQ(request.size(), NLMSG_HDRLEN + sizeof body);
  std::memcpy(&header, request.data(), sizeof header);
  std::memcpy(&body, request.data() + NLMSG_HDRLEN, sizeof body);
  EXPECT_EQ(header.nlmsg_len, request.size());
  EXPECT_EQ(header.nlmsg_type, SOCK_DIAG_BY_FAMILY);
  EXPECT_EQ(header.nlmsg_flags, NLM_F_REQUEST);  // not a dump
  EXPECT_EQ(header.nlmsg_seq, 12u);
  EXPECT_EQ(body.sdiag_family, AF_INET6);
  EXPECT_EQ(body.sdiag_protocol, IPPROTO_TCP);
  EXPECT_EQ(body.idiag_ext, 1u << (INET_DIAG_INFO - 1));
  // The ports are given in host order and travel in network order, so they are turned back before
  // comparing.
  EXPECT_EQ(ntohs(body.id.idiag_sport), 443);
  EXPECT_EQ(ntohs(body.id.idiag_dport), 50123);
  EXPECT_EQ(std::memcmp(body.id.idiag_src, ends.local.data(), 16), 0);
  EXPECT_EQ(std::memcmp(body.id.idiag_dst, ends.remote.data(), 16), 0);
  EXPECT_EQ(body.id.idiag_if, 4u);
  // With both halves set to this value the kernel finds the socket by its ends alone and does not
  // compare a cookie.
  EXPECT_EQ(body.id.idiag_cookie[0], INET_DIAG_NOCOOKIE);
  EXPECT_EQ(body.id.idiag_cookie[1], INET_DIAG_NOCOOKIE);
}

TEST(ConnectionLookUp, ReadsTheAnswerOrTheKernelsError) {
  nlmsgerr notThere{};
  // Netlink carries errors as negative errno values; the look-up is expected to report the
  // positive ENOENT.
  notThere.error = -ENOENT;
  Bytes error(sizeof notThere);
  std::memcpy(error.data(), &notThere, sizeof notThere);
  const Bytes found =
      datagram(SOCK_DIAG_BY_FAMILY, 3, Payload(tcpEstablished, 5, 6).info(sizeof(tcp_info)).bytes);
  const struct {
    const char* name;
    Bytes bytes;
    int error;
  } cases[] = {
      {"the socket", found, 0},
      {"none with those ends", datagram(NLMSG_ERROR, 3, error), ENOENT},
      {"another sequence", datagram(SOCK_DIAG_BY_FAMILY, 4, Payload(tcpEstablished, 5, 6).bytes),
       EPROTO},
      {"another port", datagram(SOCK_DIAG_BY_FAMILY, 3, Payload(tcpEstablished, 5, 6).bytes, 99),
       EPROTO},
      {"a record cut short", datagram(SOCK_DIAG_BY_FAMILY, 3, Bytes(20)), EPROTO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FoundConnection out;
    const DumpProgress progress = parseConnectionReply(c.bytes, 3, 42, out);
    // The look-up has one answer, so every reply ends it, a refused one included, and although
    // datagram() sets NLM_F_MULTI on each message. Otherwise a caller would wait for more that
    // never comes.
    EXPECT_TRUE(progress.done);
    EXPECT_EQ(out.error, c.error);
    if (c.error == 0) {
      EXPECT_EQ(out.socket.inode, 77u);
      EXPECT_EQ(out.statistics.get(Record::receiveQueue), 5u);
      EXPECT_EQ(out.statistics.get(Record::bytesReceived), 98765u);
    }
  }
}

}  // namespace
}  // namespace iphelper::platform::kernel
