// The kernel's replies and texts parsed from hand-made bytes.

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/owners.h"
#include "platform/linux/procnet.h"
#include "platform/linux/sockdiag.h"

namespace iphelper::platform::kernel {
namespace {

// A datagram of netlink messages built by hand.
class Datagram {
 public:
  // Appends one socket as an inet_diag_msg and returns the datagram, so that calls chain. `src`
  // holds 4 bytes for IPv4 or 16 for IPv6 and may not be longer, since it is copied unchecked into
  // the 16 bytes of idiag_src; an IPv4 address leaves the other 12 zero. Remote port 80 and
  // interface 3 are fixed here, and the tests expect them back.
  Datagram& socket(std::uint32_t seq, std::uint8_t family, std::uint8_t state,
                   std::vector<std::uint8_t> src, std::uint16_t sport, std::uint32_t inode) {
    inet_diag_msg msg{};
    msg.idiag_family = family;
    msg.idiag_state = state;
    std::memcpy(msg.id.idiag_src, src.data(), src.size());
    // Ports travel in network byte order, unlike the interface and the inode, which are stored as
    // they are.
    msg.id.idiag_sport = htons(sport);
    msg.id.idiag_dport = htons(80);
    msg.id.idiag_if = 3;
    msg.idiag_inode = inode;
    return message(SOCK_DIAG_BY_FAMILY, seq, &msg, sizeof msg);
  }
  Datagram& done(std::uint32_t seq) {
    int zero = 0;
    return message(NLMSG_DONE, seq, &zero, sizeof zero);
  }
  // Takes a positive errno and stores it negated, as the kernel does: ENOENT goes in as -2, and
  // the parser is expected to hand back 2.
  Datagram& error(std::uint32_t seq, int error) {
    nlmsgerr err{};
    err.error = -error;
    return message(NLMSG_ERROR, seq, &err, sizeof err);
  }
  // Appends one message of any type. nlmsg_len counts header and payload without padding, while
  // the buffer grows by the padded NLMSG_SPACE, so that the next message begins on a 4-byte
  // boundary.
  Datagram& message(std::uint16_t type, std::uint32_t seq, const void* payload, std::size_t size) {
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(size));
    header.nlmsg_type = type;
    header.nlmsg_seq = seq;
    // The offset is kept rather than a pointer, because the resize may move the bytes.
    const std::size_t at = bytes.size();
    bytes.resize(at + NLMSG_SPACE(size));
    std::memcpy(bytes.data() + at, &header, sizeof header);
    std::memcpy(bytes.data() + at + NLMSG_HDRLEN, payload, size);
    return *this;
  }
  std::vector<std::uint8_t> bytes;
};

// One dump spread over two datagrams: the records gather in `out` across the calls, and only the
// closing message sets `done`.
TEST(SockDiag, ParsesSocketsUntilDone) {
  Datagram d;
  d.socket(7, AF_INET, 10, {127, 0, 0, 1}, 22, 1001)
      .socket(7, AF_INET6, 1, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 443, 1002);
  SocketRecords out;
  auto progress = parseSockDiag(d.bytes, 7, out);
  // Without an NLMSG_DONE the dump goes on, even though the datagram was parsed to its end.
  EXPECT_FALSE(progress.done);
  EXPECT_EQ(progress.error, 0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].local[0], 127);
  EXPECT_EQ(out[0].local[3], 1);
  EXPECT_EQ(out[0].localPort, 22);
  EXPECT_EQ(out[0].remotePort, 80);
  EXPECT_EQ(out[0].state, 10);
  EXPECT_EQ(out[0].inode, 1001u);
  EXPECT_EQ(out[1].local[0], 0xfe);
  EXPECT_EQ(out[1].local[15], 1);
  EXPECT_EQ(out[1].interface, 3u);

  Datagram end;
  end.done(7);
  progress = parseSockDiag(end.bytes, 7, out);
  EXPECT_TRUE(progress.done);
  EXPECT_EQ(progress.error, 0);
  EXPECT_EQ(out.size(), 2u);
}

// Each bad datagram must end the dump with an error. The sequence number expected is 1 throughout,
// so the message numbered 2 is refused although it is well formed.
TEST(SockDiag, RejectsMalformedDatagrams) {
  Datagram good;
  good.socket(1, AF_INET, 10, {127, 0, 0, 1}, 22, 1);
  // The good datagram has 88 bytes, a header of 16 and a record of 72. Keeping 10 cuts the header
  // itself; dropping the last 8 leaves a message that claims 88 bytes where 80 remain.
  const auto cut = [&](std::size_t keep) {
    return std::vector<std::uint8_t>(good.bytes.data(), good.bytes.data() + keep);
  };
  // nlmsg_len is the first field of the header, so overwriting the first 4 bytes changes the
  // claimed length and nothing else.
  auto withLength = [&](std::uint32_t length) {
    auto bytes = good.bytes;
    std::memcpy(bytes.data(), &length, 4);
    return bytes;
  };
  Datagram shortPayload;
  // Four bytes of payload are too few for either record, yet nlmsg_len is honest about them, so
  // only a check of the payload against its record's size can catch these two.
  int tiny = 0;
  shortPayload.message(SOCK_DIAG_BY_FAMILY, 1, &tiny, sizeof tiny);
  Datagram shortError;
  shortError.message(NLMSG_ERROR, 1, &tiny, sizeof tiny);
  // An NLMSG_ERROR carrying 0 is netlink's acknowledgement; the dump request does not set
  // NLM_F_ACK, so here it counts as a protocol error and not as success.
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    int error;
  } cases[] = {
      {"header cut short", cut(10), EPROTO},
      {"message runs past the datagram", cut(good.bytes.size() - 8), EPROTO},
      {"length below the header", withLength(8), EPROTO},
      {"length beyond the datagram", withLength(100000), EPROTO},
      {"payload shorter than its record", shortPayload.bytes, EPROTO},
      {"error without its record", shortError.bytes, EPROTO},
      {"wrong sequence number", Datagram().socket(2, AF_INET, 10, {1, 2, 3, 4}, 1, 1).bytes,
       EPROTO},
      {"kernel error", Datagram().error(1, ENOENT).bytes, ENOENT},
      {"error that says nothing", Datagram().error(1, 0).bytes, EPROTO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketRecords out;
    const auto progress = parseSockDiag(c.bytes, 1, out);
    EXPECT_TRUE(progress.done);
    EXPECT_EQ(progress.error, c.error);
  }
}

TEST(SockDiag, RequestAsksForEveryState) {
  const auto bytes = sockDiagRequest(AF_INET6, IPPROTO_UDP, 9);
  nlmsghdr header;
  inet_diag_req_v2 request;
  // Checked fatally, because the copies below would read past the end of a shorter request.
  ASSERT_EQ(bytes.size(), sizeof header + sizeof request);
  std::memcpy(&header, bytes.data(), sizeof header);
  std::memcpy(&request, bytes.data() + sizeof header, sizeof request);
  EXPECT_EQ(header.nlmsg_len, bytes.size());
  EXPECT_EQ(header.nlmsg_type, SOCK_DIAG_BY_FAMILY);
  EXPECT_EQ(header.nlmsg_flags, NLM_F_REQUEST | NLM_F_DUMP);
  EXPECT_EQ(header.nlmsg_seq, 9u);
  EXPECT_EQ(request.sdiag_family, AF_INET6);
  EXPECT_EQ(request.sdiag_protocol, IPPROTO_UDP);
  // The field is a mask with one bit for each state, so all bits set leaves no state out;
  // listeners, state 10, are bit 10.
  EXPECT_EQ(request.idiag_states, ~0u);
}

constexpr const char* tcpHeading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n";

TEST(ProcNet, ParsesIPv4AndIPv6Tables) {
  // An address is printed as a 32-bit word in the machine's order, here little-endian: 0100007F is
  // the bytes 7F 00 00 01, or 127.0.0.1. Ports are plain hexadecimal: 0016 is 22 and 9C40 is
  // 40000.
  const std::string tcp =
      std::string(tcpHeading) +
      "   0: 0100007F:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
      "0 12345 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:9C40 0200007F:01BB 01 00000000:00000000 00:00000000 00000000  1000        "
      "0 0 1 0000000000000000 20 4 30 10 -1\n";
  SocketRecords out;
  ASSERT_TRUE(parseProcNet(tcp, false, out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ((std::vector<int>(out[0].local.begin(), out[0].local.begin() + 4)),
            (std::vector<int>{127, 0, 0, 1}));
  EXPECT_EQ(out[0].localPort, 22);
  EXPECT_EQ(out[0].state, 10);
  EXPECT_EQ(out[0].inode, 12345u);
  EXPECT_EQ(out[1].remote[0], 127);
  EXPECT_EQ(out[1].remote[3], 2);
  EXPECT_EQ(out[1].localPort, 40000);
  EXPECT_EQ(out[1].remotePort, 443);
  // A socket without an inode still yields a record.
  EXPECT_EQ(out[1].inode, 0u);

  // An IPv6 address is four such words, each reversed by itself. The last, 01000000, becomes 00 00
  // 00 01, which puts the 1 in byte 15; copied unreversed it would land in byte 12.
  const std::string udp6 =
      std::string(tcpHeading) +
      "  5: 00000000000000000000000001000000:0035 00000000000000000000000000000000:0000 07 "
      "00000000:00000000 00:00000000 00000000     0        0 777 2 0000000000000000 0\n";
  out.clear();
  ASSERT_TRUE(parseProcNet(udp6, true, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].local[15], 1);  // ::1
  EXPECT_EQ(out[0].local[12], 0);
  EXPECT_EQ(out[0].localPort, 53);
  EXPECT_EQ(out[0].inode, 777u);
  EXPECT_TRUE(parseProcNet(tcpHeading, false, out));  // an empty table
}

TEST(ProcNet, RejectsMalformedTextsWhole) {
  const std::string good =
      "   0: 0100007F:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
      "0 12345 1\n";
  // Most cases break one field of an otherwise readable line: 100007F has seven digits instead of
  // eight, the minus sign keeps the port four characters wide, and 99999999999 exceeds 4294967295.
  // The cut at 40 characters ends the line before its inode.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"no heading line", ""},
      {"last line cut", std::string(tcpHeading) + good.substr(0, 40)},
      {"address too short",
       std::string(tcpHeading) + "   0: 100007F:0016 00000000:0000 0A 0:0 0:0 0 0 0 1 1\n"},
      {"not hexadecimal",
       std::string(tcpHeading) + "   0: 0100007G:0016 00000000:0000 0A 0:0 0:0 0 0 0 1 1\n"},
      {"signed port",
       std::string(tcpHeading) + "   0: 0100007F:-016 00000000:0000 0A 0:0 0:0 0 0 0 1 1\n"},
      {"inode not a number",
       std::string(tcpHeading) + "   0: 0100007F:0016 00000000:0000 0A 0:0 0:0 0 0 0 12x 1\n"},
      {"inode beyond 32 bits",
       std::string(tcpHeading) +
           "   0: 0100007F:0016 00000000:0000 0A 0:0 0:0 0 0 0 99999999999 1\n"},
      {"too few fields", std::string(tcpHeading) + "   0: 0100007F:0016 00000000:0000 0A\n"},
      {"IPv6 width in an IPv4 table",
       std::string(tcpHeading) +
           "  5: 00000000000000000000000001000000:0035 00000000000000000000000000000000:0000 07 "
           "0:0 0:0 0 0 0 777 2\n"},
      {"good line, then a bad one", std::string(tcpHeading) + good + "garbage\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketRecords out;
    EXPECT_FALSE(parseProcNet(c.text, false, out));
    // A failure leaves no records behind, not even those of good lines before the bad one.
    EXPECT_TRUE(out.empty());
  }
}

// Pairs are inode, then pid, in no particular order: 500 is held by 30, 12 and 99, so 12 owns it.
// An inode that nobody holds gives 0.
TEST(OwnerMap, TakesTheLowestPidOfEachInode) {
  const OwnerMap map({{500, 30}, {400, 7}, {500, 12}, {500, 99}, {600, 1}});
  EXPECT_EQ(map.owner(500), 12u);
  EXPECT_EQ(map.owner(400), 7u);
  EXPECT_EQ(map.owner(600), 1u);
  EXPECT_EQ(map.owner(401), 0u);
  EXPECT_EQ(map.owner(0), 0u);
}

// A socket's kind comes from whichever holder found it, its owner is still
// the lowest pid, and only held sockets of the kind asked for that a table
// did not show are unseen.
TEST(OwnerMap, KeepsTheKindThatAnyHolderFound) {
  using enum SocketKind;
  // Pid 12 owns 500 but found only `other`; the kind tcp4 comes from pid 30, so 500 must still
  // count as a TCP socket below.
  const OwnerMap map({OwnerMap::holder(500, 30, tcp4), OwnerMap::holder(500, 12, other),
                      OwnerMap::holder(400, 7, udp4), OwnerMap::holder(600, 9, tcp4),
                      OwnerMap::holder(700, 3, tcp6)});
  EXPECT_EQ(map.owner(500), 12u);
  EXPECT_EQ(map.owner(600), 9u);
  const std::vector<std::uint32_t> shown = {600};
  EXPECT_EQ(map.unseen(tcp4, shown), (std::vector<std::uint32_t>{500}));
  EXPECT_EQ(map.unseen(udp4, shown), (std::vector<std::uint32_t>{400}));
  // The tcp6 socket 700 does not answer for udp6: both protocol and family must match.
  EXPECT_EQ(map.unseen(udp6, shown), (std::vector<std::uint32_t>{}));
}

}  // namespace
}  // namespace iphelper::platform::kernel
