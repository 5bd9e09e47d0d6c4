/*
 * Checks how addresses and entries turn into text, compare and order, and how raw socket tables
 * decode into lists of connections and listeners. Decoder tests write rows into a TableBuffer, set
 * the row count the table announces, and pass the bytes to the decoder, usually through decode.
 * Results are mostly compared as entry text, because one line shows the pid, both addresses and
 * both ports. Scope ids, state and protocol are not part of that text, so they are checked through
 * the accessors. Expected addresses come from v4, v6 and raw, which do not share code with the row
 * writers.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/pages.h"
#include "process/iphelper/internal.h"
#include "tests/process/iphelper/entry_texts.h"
#include "tests/support/table_buffer.h"

namespace iphelper {
namespace {

// The local array ends with the call, so this builder and the two below rely on ipAddress keeping
// its own copy of the bytes.
ipAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  const std::uint8_t bytes[] = {a, b, c, d};
  return {bytes, 4};
}

// Takes the groups as they read in text and stores each high byte first, the order of an address
// on the wire: 0x2001 in group 0 becomes 0x20 in byte 0 and 0x01 in byte 1.
ipAddress v6(std::array<std::uint16_t, 8> groups) {
  std::uint8_t bytes[16];
  for (std::size_t i = 0; i < 8; ++i) {
    bytes[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(groups[i]);
  }
  return {bytes, 16};
}

// Accepts any length, so tests can build addresses that are neither 4 nor 16 bytes long. An empty
// vector gives a length of 0, which prints like a default ipAddress.
ipAddress raw(std::vector<std::uint8_t> bytes) { return {bytes.data(), bytes.size()}; }

// The longest run of zero groups becomes "::", and of two equal runs the first does, so
// 2001:db8:0:0:1:0:0:1 shortens on the left. A single zero group stays "0". Sixteen bytes with the
// ::ffff prefix print as dotted IPv4, while a near miss such as 0xfffe stays in groups. Lengths
// other than 0, 4 and 16 print as "?" and plain hex, even when 15 bytes begin like a mapped
// address, and no bytes at all print as "<nil>".
TEST(AddressText, FollowsTheTextRules) {
  const struct {
    ipAddress value;
    const char* text;
  } cases[] = {
      {v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1"},
      {v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 0}), "2001:db8:0:0:1::"},
      {v6({0, 0, 1, 0, 0, 0, 0, 0}), "0:0:1::"},
      {v6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1"},
      {v6({0x2001, 0x0db8, 0, 0, 0, 0, 0, 1}), "2001:db8::1"},
      {v6({0, 0, 0, 0, 0, 0, 0xc000, 0x201}), "::c000:201"},
      {v6({0, 0, 0, 0, 0, 0xffff, 0, 0}), "0.0.0.0"},
      {v6({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x201}), "192.0.2.1"},
      {v6({0, 0, 0, 0, 0, 0xfffe, 0xc000, 0x201}), "::fffe:c000:201"},
      {v6({0, 0, 0, 0, 1, 0xffff, 0xc000, 0x201}), "::1:ffff:c000:201"},
      {v6({0xfe80, 0, 0, 0, 0, 0, 0, 0}), "fe80::"},
      {v6({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {v6({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
      {v6({1, 0, 2, 0, 3, 0, 4, 0}), "1:0:2:0:3:0:4:0"},
      {v6({0, 1, 0, 0, 0, 1, 0, 0}), "0:1::1:0:0"},
      {v6({0xabcd, 0x10, 0x100, 0x1000, 0xf, 0xf0, 0xf00, 0xf000}),
       "abcd:10:100:1000:f:f0:f00:f000"},
      {v6({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}),
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {v4(0, 10, 100, 255), "0.10.100.255"},
      {v4(255, 255, 255, 255), "255.255.255.255"},
      {raw({1, 2, 3, 4, 5}), "?0102030405"},
      {raw({0xab}), "?ab"},
      {raw({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3}), "?00000000000000000000ffff010203"},
      {raw({}), "<nil>"},
      {ipAddress(), "<nil>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.value.String(), c.text);
  }
}

// Each sixteen-byte near miss spoils one part of the prefix: 0x100 in group 0 sets byte 0, 1 in
// group 4 sets byte 9, 0x7fff changes byte 10 alone and 0xfffe changes byte 11 alone. The length
// must also be 16, so a real IPv4 address, the bare 12-byte prefix and a 15-byte value all give
// false.
TEST(AddressValue, IsIPv4MappedOnlyInTheSixteenByteForm) {
  const struct {
    ipAddress value;
    bool mapped;
  } cases[] = {
      {v6({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x201}), true},
      {v6({0, 0, 0, 0, 0, 0xffff, 0, 0}), true},
      {v6({0, 0, 0, 0, 0, 0xfffe, 0xc000, 0x201}), false},
      {v6({0, 0, 0, 0, 1, 0xffff, 0xc000, 0x201}), false},
      {v6({0x100, 0, 0, 0, 0, 0xffff, 0xc000, 0x201}), false},
      {v6({0, 0, 0, 0, 0, 0x7fff, 0xc000, 0x201}), false},
      {v6({0, 0, 0, 0, 0, 0, 0xc000, 0x201}), false},
      {v4(192, 0, 2, 1), false},
      {raw({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3}), false},
      {raw({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}), false},
      {ipAddress(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.String());
    EXPECT_EQ(c.value.IsIPv4Mapped(), c.mapped);
  }
}

TEST(EntryText, FollowsTheEntryFormat) {
  const auto fe80local = v6({0xfe80, 0, 0, 0, 0x1c2d, 0x3e4f, 0x5a6b, 0x7c8d});
  const auto loop6 = v6({0, 0, 0, 0, 0, 0, 0, 1});
  const struct {
    connectionEntry entry;
    const char* text;
  } cases[] = {
      {entryAccess::make(640, v4(192, 0, 2, 10), 1030, v4(198, 51, 100, 7), 443),
       "PID=640 192.0.2.10:1030 <> 198.51.100.7:443"},
      {entryAccess::make(4, v4(0, 0, 0, 0), 445, {}, 0), "PID=4 0.0.0.0:445 <> <nil>:0"},
      {entryAccess::make(4, v6({}), 445, {}, 0), "PID=4 :::445 <> <nil>:0"},
      {entryAccess::make(872, loop6, 1030, loop6, 135), "PID=872 ::1:1030 <> ::1:135"},
      {entryAccess::make(872, v4(192, 0, 2, 10), 1030, v4(0, 0, 0, 0), 0),
       "PID=872 192.0.2.10:1030 <> 0.0.0.0:0"},
      {entryAccess::make(0, v4(127, 0, 0, 1), 53, {}, 0), "PID=0 127.0.0.1:53 <> <nil>:0"},
      {entryAccess::make(4294967295, v4(255, 255, 255, 255), 65535, {}, 0),
       "PID=4294967295 255.255.255.255:65535 <> <nil>:0"},
      {entryAccess::make(640, fe80local, 139, v6({0xfe80, 0, 0, 0, 0, 0, 0, 1}), 1030),
       "PID=640 fe80::1c2d:3e4f:5a6b:7c8d:139 <> fe80::1:1030"},
      {entryAccess::make(640, v6({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x201}), 80, {}, 0),
       "PID=640 192.0.2.1:80 <> <nil>:0"},
      {entryAccess::make(-5, raw({1, 2, 3, 4, 5}), 0,
                         v6({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}),
                         65535),
       "PID=-5 ?0102030405:0 <> ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff:65535"},
      {connectionEntry(), "PID=0 <nil>:0 <> <nil>:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.entry.String(), c.text);
  }
}

// Pushes every part of the line to its widest: 20 characters for the pid, 31 for the local address
// ("?" and 15 bytes in hex), 39 for eight full groups, and 5 for each port. With the separators
// that makes 111 characters, none of which may be cut off.
TEST(EntryText, LongestAddressesFit) {
  const auto all = raw(std::vector<std::uint8_t>(16, 0xab));
  const auto hex16 = raw({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
  const auto text = entryAccess::make(INT64_MIN, hex16, 65535, all, 65535).String();
  EXPECT_EQ(text,
            "PID=-9223372036854775808 ?0102030405060708090a0b0c0d0e0f:65535 <> "
            "abab:abab:abab:abab:abab:abab:abab:abab:65535");
}

using testing::Bytes;
using testing::TableBuffer;

// Row addresses: fe80::LAST, 2001:db8::LAST and ::LAST.
Bytes fe80(std::uint8_t last) { return testing::ipv6(0xfe, 0x80, last); }
// testing::ipv6 sets the first two bytes and the last one, so the second group, 0x0db8, is filled
// in here.
Bytes db8(std::uint8_t last) {
  Bytes b = testing::ipv6(0x20, 0x01, last);
  b[2] = 0x0d, b[3] = 0xb8;
  return b;
}
Bytes low(std::uint8_t last) { return testing::ipv6(0, 0, last); }

// Runs the decoder without a progress callback. The buffer is only read, so a test can decode it
// again or overwrite it afterwards.
Tables decode(const TableBuffer& buffer, std::uint8_t protocol, std::uint8_t ipVersion) {
  return decodeTable(protocol, ipVersion, buffer.data());
}

using iphelper::testing::texts;

using Texts = std::vector<std::string>;

TEST(DecodeTable, SplitsTcpRowsByListeningStateInTableOrder) {
  TableBuffer buf;
  buf.count(6);
  buf.tcp4(0, 2, {0, 0, 0, 0}, 445, {10, 1, 2, 3}, 999, 4);  // listening, remote fields set
  buf.tcp4(1, 5, {127, 0, 0, 1}, 1030, {127, 0, 0, 2}, 443, 640);
  buf.tcp4(2, 2, {127, 0, 0, 1}, 80, {0, 0, 0, 0}, 0, 0xFFFFFFFF);
  buf.tcp4(3, 11, {192, 0, 2, 10}, 1031, {0, 0, 0, 0}, 0, 0);
  buf.tcp4(4, 1, {1, 2, 3, 4}, 1, {5, 6, 7, 8}, 2, 7);
  buf.tcp4(5, 12, {1, 2, 3, 4}, 3, {5, 6, 7, 8}, 4, 8);
  const auto [connections, listeners, err] = decode(buf, TCP, IPv4);
  EXPECT_FALSE(err);
  EXPECT_EQ(texts(listeners),
            (Texts{"PID=4 0.0.0.0:445 <> <nil>:0", "PID=4294967295 127.0.0.1:80 <> <nil>:0"}));
  EXPECT_EQ(texts(connections),
            (Texts{"PID=640 127.0.0.1:1030 <> 127.0.0.2:443", "PID=0 192.0.2.10:1031 <> 0.0.0.0:0",
                   "PID=7 1.2.3.4:1 <> 5.6.7.8:2", "PID=8 1.2.3.4:3 <> 5.6.7.8:4"}));
}

// The port field is four bytes wide, but only its first two count, high byte first: 0x01 0xBB is 1
// * 256 + 187 = 443. In the second row the trailing 0xAB 0xCD must not leak into port 80.
TEST(DecodeTable, ReadsPortsFromTheFirstTwoBytesOfTheField) {
  TableBuffer buf;
  buf.count(2);
  buf.udp4(0, {127, 0, 0, 1}, 0, 1);
  // Overwrites the port that udp4 has just written, so this has to follow the row call. The offset
  // skips the count, then any earlier rows, then the fields before the port.
  buf.bytes(abi::countSize + iphelperUdpRow::localPort, {0x01, 0xBB, 0x00, 0x00});
  buf.udp4(1, {127, 0, 0, 1}, 0, 1);
  buf.bytes(abi::countSize + iphelperUdpRow::size + iphelperUdpRow::localPort,
            {0x00, 0x50, 0xAB, 0xCD});
  EXPECT_EQ(texts(decode(buf, UDP, IPv4).listeners),
            (Texts{"PID=1 127.0.0.1:443 <> <nil>:0", "PID=1 127.0.0.1:80 <> <nil>:0"}));
}

// Rows 0 and 1 differ only in scope ids. They must stay two entries with the same text, and the
// ids must still be readable through the accessors.
TEST(DecodeTable, Tcp6ScopeIdsStayOutOfTheText) {
  TableBuffer buf;
  buf.count(4);
  buf.tcp6(0, 5, fe80(1), 3, 139, db8(2), 4, 1030, 640);
  buf.tcp6(1, 5, fe80(1), 99, 139, db8(2), 98, 1030, 640);  // differs only in scope ids
  buf.tcp6(2, 2, fe80(7), 0, 22, db8(8), 0, 5555, 1);
  buf.tcp6(3, 8, fe80(9), 0, 8080, db8(10), 0, 50000, 2);
  const auto [connections, listeners, err] = decode(buf, TCP, IPv6);
  // Stops the test here on a wrong size, since the lines below index into the list.
  ASSERT_EQ(connections.size(), 3u);
  const auto& a = connections[0];
  const auto& b = connections[1];
  EXPECT_EQ(std::make_tuple(a.Pid(), a.LocalIP(), a.LocalPort(), a.RemoteIP(), a.RemotePort()),
            std::make_tuple(b.Pid(), b.LocalIP(), b.LocalPort(), b.RemoteIP(), b.RemotePort()));
  EXPECT_EQ(std::pair(a.LocalScopeId(), a.RemoteScopeId()), std::pair(3u, 4u));
  EXPECT_EQ(std::pair(b.LocalScopeId(), b.RemoteScopeId()), std::pair(99u, 98u));
  EXPECT_EQ(texts(connections), (Texts{"PID=640 fe80::1:139 <> 2001:db8::2:1030",
                                       "PID=640 fe80::1:139 <> 2001:db8::2:1030",
                                       "PID=2 fe80::9:8080 <> 2001:db8::a:50000"}));
  EXPECT_EQ(texts(listeners), (Texts{"PID=1 fe80::7:22 <> <nil>:0"}));
}

// UDP rows carry no state and no peer, so there is nothing to split on: connections stays empty
// and every remote side is "<nil>:0". The scope id 9 in the IPv6 rows must not show in the text.
TEST(DecodeTable, EveryUdpRowIsAListener) {
  TableBuffer buf4;
  buf4.count(2);
  buf4.udp4(0, {0, 0, 0, 0}, 53, 10);
  buf4.udp4(1, {127, 0, 0, 53}, 5353, 11);
  const auto [c4, l4, e4] = decode(buf4, UDP, IPv4);
  EXPECT_TRUE(c4.empty());
  EXPECT_EQ(texts(l4),
            (Texts{"PID=10 0.0.0.0:53 <> <nil>:0", "PID=11 127.0.0.53:5353 <> <nil>:0"}));

  TableBuffer buf6;
  buf6.count(2);
  buf6.udp6(0, low(0), 9, 53, 10);
  buf6.udp6(1, low(1), 9, 546, 0xFFFFFFFF);
  const auto [c6, l6, e6] = decode(buf6, UDP, IPv6);
  EXPECT_TRUE(c6.empty());
  EXPECT_EQ(texts(l6), (Texts{"PID=10 :::53 <> <nil>:0", "PID=4294967295 ::1:546 <> <nil>:0"}));
}

// With a 4-byte count and 12-byte rows, 341 rows take 4 + 341 * 12 = 4096 bytes. A bounds check
// that is off by one would drop the last row.
TEST(DecodeTable, FullUdpTableEndsExactlyAtTheBufferEnd) {
  TableBuffer buf;
  buf.count(341);
  for (std::uint32_t i = 0; i < 341; ++i) {
    buf.udp4(i, {10, 0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)},
             static_cast<std::uint16_t>(i + 1), i);
  }
  const auto listeners = decode(buf, UDP, IPv4).listeners;
  ASSERT_EQ(listeners.size(), 341u);
  EXPECT_EQ(listeners[340].String(), "PID=340 10.0.1.84:341 <> <nil>:0");
}

// The announced count is only an upper limit; the rows that fit whole in the buffer decide. Row
// sizes are 24 and 56 bytes for TCP over IPv4 and IPv6, and 12 and 28 for UDP. So 4096 bytes hold
// (4096 - 4) / 24 = 170 TCP IPv4 rows with half a row left over, and 4 + 23 bytes hold none.
TEST(DecodeTable, CountBeyondTheBufferDecodesOnlyWholeRows) {
  const struct {
    std::uint8_t protocol, ipVersion;
    std::size_t bufferSize, rows;
  } cases[] = {
      {TCP, IPv4, 4096, 170}, {TCP, IPv6, 4096, 73},     {UDP, IPv4, 4096, 341},
      {UDP, IPv6, 4096, 146}, {TCP, IPv4, 4 + 23, 0},    {UDP, IPv6, 4 + 2 * 28 + 27, 2},
      {TCP, IPv4, 4, 0},      {UDP, IPv4, 100000, 8333},
  };
  for (const auto& c : cases) {
    // The leading :: is needed because plain testing means iphelper::testing in this namespace.
    // The int casts make the numbers print as digits, as a uint8_t would stream as a character.
    SCOPED_TRACE(::testing::Message()
                 << int{c.protocol} << "/" << int{c.ipVersion} << " in " << c.bufferSize);
    // Exactly sized, so that a read past the end shows under the sanitizers.
    TableBuffer buf(c.bufferSize);
    // The largest possible count: multiplied by a row size it no longer fits in 32 bits, so a size
    // check done in that width would wrap.
    buf.count(0xFFFFFFFF);
    const auto [connections, listeners, err] = decode(buf, c.protocol, c.ipVersion);
    // Only the number of rows matters here, so the sum is used and it makes no difference which
    // list a blank row falls into.
    EXPECT_EQ(connections.size() + listeners.size(), c.rows);
  }
}

// This layout has remote fields, and they decide the list: a row with a peer address is a
// connection even when the peer port is 0, and a row with neither is a listener. Fields that are
// not written stay zero, which is why row 1 prints "::" and row 2 has pid 0.
TEST(DecodeTable, UdpPeerRowsWithAPeerAreConnections) {
  using R = iphelperUdp6PeerRow;
  testing::TableBuffer table(abi::countSize + 3 * R::size);
  table.count(3);
  const auto at = [](std::size_t row) { return abi::countSize + row * R::size; };
  // A connected socket, one bound alone, and one whose peer has port 0 but an address.
  table.bytes(at(0) + R::localAddr, testing::ipv6(0xfe, 0x80, 1));
  table.le32(at(0) + R::localScopeId, 3);
  table.port(at(0) + R::localPort, 546);
  table.le32(at(0) + R::owningPid, 11);
  table.bytes(at(0) + R::remoteAddr, testing::ipv6(0xfe, 0x80, 2));
  table.le32(at(0) + R::remoteScopeId, 4);
  table.port(at(0) + R::remotePort, 547);
  table.port(at(1) + R::localPort, 5353);
  table.le32(at(1) + R::owningPid, 12);
  table.port(at(2) + R::localPort, 9);
  table.bytes(at(2) + R::remoteAddr, testing::ipv6(0, 0, 1));
  // A fourth row announced, beyond the buffer: not read.
  auto bytes = table.data();
  // Changes the low byte of the little-endian count from 3 to 4 in a copy, while the buffer still
  // ends after three rows.
  bytes[0] = 4;
  const Tables t = decodeUdpPeerTable(IPv6, bytes);
  ASSERT_EQ(t.connections.size(), 2u);
  ASSERT_EQ(t.listeners.size(), 1u);
  EXPECT_EQ(t.connections[0].String(), "PID=11 fe80::1:546 <> fe80::2:547");
  EXPECT_EQ(t.connections[0].LocalScopeId(), 3u);
  EXPECT_EQ(t.connections[0].RemoteScopeId(), 4u);
  EXPECT_EQ(t.connections[0].Protocol(), UDP);
  EXPECT_EQ(t.connections[0].State(), TcpState::None);
  EXPECT_EQ(t.connections[1].String(), "PID=0 :::9 <> ::1:0");
  EXPECT_EQ(t.listeners[0].String(), "PID=12 :::5353 <> <nil>:0");
  // A listener's remote address has no bytes at all; it is not sixteen zero bytes.
  EXPECT_EQ(t.listeners[0].RemoteIP().size(), 0u);
  // Three bytes are too short even for the count, which must give empty lists and not a read past
  // the end.
  EXPECT_TRUE(decodeUdpPeerTable(IPv4, std::vector<std::uint8_t>(3)).listeners.empty());
}

// A zero count and an unknown protocol or IP version all give empty lists, and none of them is
// reported as an error.
TEST(DecodeTable, EmptyOrUnknownTablesGiveEmptyLists) {
  const struct {
    std::uint8_t protocol, ipVersion;
    std::uint32_t count;
  } cases[] = {
      {TCP, IPv4, 0}, {TCP, IPv6, 0}, {UDP, IPv4, 0}, {UDP, IPv6, 0},
      {TCP, 5, 3},    {UDP, 0, 3},    {1, IPv4, 3},   {99, IPv6, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << int{c.protocol} << "/" << int{c.ipVersion});
    TableBuffer buf;
    buf.count(c.count);
    // Puts a well-formed row behind the count, so a decoder that ignored the count or guessed a
    // layout would return an entry and fail the test.
    buf.tcp4(0, 5, {1, 1, 1, 1}, 1, {2, 2, 2, 2}, 2, 3);
    const auto [connections, listeners, err] = decode(buf, c.protocol, c.ipVersion);
    EXPECT_TRUE(connections.empty());
    EXPECT_TRUE(listeners.empty());
    EXPECT_FALSE(err);
  }
  EXPECT_TRUE(decodeTable(TCP, IPv4, std::vector<std::uint8_t>(3, 0xff)).listeners.empty());
}

// Guards against entries that point into the table: a caller may reuse or free its buffer once
// decoding is done.
TEST(DecodeTable, EntriesOwnTheirAddresses) {
  TableBuffer buf;
  buf.count(2);
  buf.tcp6(0, 5, fe80(1), 0, 10, db8(2), 0, 20, 5);
  buf.tcp6(1, 5, fe80(3), 0, 30, db8(4), 0, 40, 6);
  const auto connections = decode(buf, TCP, IPv6).connections;
  // Must come after decoding. Entries that still referred to the buffer would now print as ff
  // bytes.
  std::fill(buf.data().begin(), buf.data().end(), std::uint8_t{0xff});
  buf.count(0);
  EXPECT_EQ(texts(connections),
            (Texts{"PID=5 fe80::1:10 <> 2001:db8::2:20", "PID=6 fe80::3:30 <> 2001:db8::4:40"}));
}

// Every field of every layout, as the accessors give it.
TEST(DecodeTable, AccessorsGiveEveryFieldOfEachLayout) {
  TableBuffer tcp4;
  tcp4.count(2);
  tcp4.tcp4(0, 11, {192, 0, 2, 10}, 1030, {198, 51, 100, 7}, 443, 640);
  tcp4.tcp4(1, 2, {0, 0, 0, 0}, 445, {10, 1, 2, 3}, 999, 4);
  TableBuffer tcp6;
  tcp6.count(1);
  tcp6.tcp6(0, 8, fe80(1), 3, 139, db8(2), 4, 1030, 0xFFFFFFFF);
  TableBuffer udp4;
  udp4.count(1);
  udp4.udp4(0, {127, 0, 0, 53}, 53, 10);
  TableBuffer udp6;
  udp6.count(1);
  udp6.udp6(0, low(1), 9, 546, 11);  // scope id 9

  // The cases below hold references into these four results, so they must stay alive until the
  // loop ends. Reading with at(0) throws on an empty list, where [0] would be undefined.
  const auto c4 = decode(tcp4, TCP, IPv4);
  const auto c6 = decode(tcp6, TCP, IPv6);
  const auto u4 = decode(udp4, UDP, IPv4);
  const auto u6 = decode(udp6, UDP, IPv6);
  // An empty remote stands for a listener without a peer. UDP entries have TcpState::None, and
  // scope ids are 0 wherever the layout has none: the IPv6 UDP row has only a local one.
  const struct {
    const char* name;
    const connectionEntry& entry;
    std::int64_t pid;
    ipAddress local;
    std::uint16_t localPort;
    ipAddress remote;
    std::uint16_t remotePort;
    TcpState state;
    std::uint32_t localScope, remoteScope;
    std::uint8_t protocol;
  } cases[] = {
      {"tcp4 connection", c4.connections.at(0), 640, v4(192, 0, 2, 10), 1030, v4(198, 51, 100, 7),
       443, TcpState::TimeWait, 0, 0, TCP},
      {"tcp4 listener",
       c4.listeners.at(0),
       4,
       v4(0, 0, 0, 0),
       445,
       {},
       0,
       TcpState::Listen,
       0,
       0,
       TCP},
      {"tcp6 connection", c6.connections.at(0), 4294967295, v6({0xfe80, 0, 0, 0, 0, 0, 0, 1}), 139,
       v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 2}), 1030, TcpState::CloseWait, 3, 4, TCP},
      {"udp4", u4.listeners.at(0), 10, v4(127, 0, 0, 53), 53, {}, 0, TcpState::None, 0, 0, UDP},
      {"udp6",
       u6.listeners.at(0),
       11,
       v6({0, 0, 0, 0, 0, 0, 0, 1}),
       546,
       {},
       0,
       TcpState::None,
       9,
       0,
       UDP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.entry.Pid(), c.pid);
    EXPECT_EQ(c.entry.LocalIP(), c.local);
    EXPECT_EQ(c.entry.LocalPort(), c.localPort);
    EXPECT_EQ(c.entry.RemoteIP(), c.remote);
    EXPECT_EQ(c.entry.RemotePort(), c.remotePort);
    EXPECT_EQ(c.entry.State(), c.state);
    EXPECT_EQ(c.entry.LocalScopeId(), c.localScope);
    EXPECT_EQ(c.entry.RemoteScopeId(), c.remoteScope);
    EXPECT_EQ(c.entry.Protocol(), c.protocol);
  }
}

// State numbers outside 1 to 12 are neither rejected nor clamped. Such rows count as connections,
// since they are not state 2, and StateName gives them an empty string.
TEST(DecodeTable, KeepsAStateNumberOutsideTheEnumAsItIs) {
  TableBuffer buf;
  buf.count(2);
  buf.tcp4(0, 0, {1, 1, 1, 1}, 1, {2, 2, 2, 2}, 2, 3);
  buf.tcp4(1, 0xDEAD, {1, 1, 1, 1}, 1, {2, 2, 2, 2}, 2, 3);
  const auto connections = decode(buf, TCP, IPv4).connections;
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(static_cast<std::uint32_t>(connections[0].State()), 0u);
  EXPECT_EQ(static_cast<std::uint32_t>(connections[1].State()), 0xDEADu);
  EXPECT_EQ(StateName(connections[1].State()), "");
}

TEST(StateName, NamesEveryStateWithoutPrefix) {
  const struct {
    std::uint32_t number;
    const char* name;
  } cases[] = {
      {0, ""},
      {1, "CLOSED"},
      {2, "LISTEN"},
      {3, "SYN_SENT"},
      {4, "SYN_RCVD"},
      {5, "ESTABLISHED"},
      {6, "FIN_WAIT1"},
      {7, "FIN_WAIT2"},
      {8, "CLOSE_WAIT"},
      {9, "CLOSING"},
      {10, "LAST_ACK"},
      {11, "TIME_WAIT"},
      {12, "DELETE_TCB"},
      {13, ""},
      {0xFFFFFFFF, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    // Covers both edges of the range, 0 and 13, and the largest 32-bit value, so a lookup by index
    // has to check its bounds at both ends.
    EXPECT_EQ(StateName(TcpState{c.number}), c.name);
  }
  EXPECT_EQ(static_cast<std::uint32_t>(TcpState::DeleteTcb), 12u);
}

TEST(AddressValue, OrdersBySizeThenBytes) {
  const ipAddress ascending[] = {
      {},
      v4(0, 0, 0, 0),
      v4(9, 255, 255, 255),
      v4(10, 0, 0, 1),
      v4(255, 0, 0, 0),
      v6({0, 0, 0, 0, 0, 0, 0, 0}),
      v6({0, 0, 0, 0, 0, 0, 0, 1}),
      v6({0xfe80, 0, 0, 0, 0, 0, 0, 0}),
  };
  // Checks neighbours in both directions, so an ordering that called both sides smaller would fail
  // too.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    SCOPED_TRACE(ascending[i].String());
    EXPECT_LT(ascending[i], ascending[i + 1]);
    EXPECT_FALSE(ascending[i + 1] < ascending[i]);
    EXPECT_NE(ascending[i], ascending[i + 1]);
  }
  EXPECT_EQ(v4(10, 0, 0, 1), v4(10, 0, 0, 1));
  const auto bytes = v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1});
  EXPECT_EQ(bytes.size(), 16u);
  EXPECT_EQ(
      std::vector<std::uint8_t>(bytes.data(), bytes.data() + bytes.size()),
      (std::vector<std::uint8_t>{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
}

// A caller may give back what decoding reports as decoded: the rest of a large
// table still decodes in full.
TEST(DecodeTable, ReportsTheBytesItWillNotReadAgain) {
  // Enough rows for the table to span many pages, so that giving back its front during decoding
  // has something to release.
  constexpr std::uint32_t rows = 20000;
  auto table = TableBuffer::of<iphelperTcp6Row>(rows);
  table.count(rows);
  for (std::uint32_t i = 0; i < rows; ++i) {
    // Every third row listens, so both lists grow over the whole table. The row index serves as
    // scope id, port and pid; the last address byte repeats every 256 rows, but the pid keeps each
    // line of text distinct.
    table.tcp6(i, i % 3 == 0 ? iphelper_TCP_STATE_LISTEN : 5, fe80(static_cast<std::uint8_t>(i)), i,
               static_cast<std::uint16_t>(i), db8(1), 0, 443, i);
  }
  // The decoder reads from this copy, while the original table stays intact for the comparison
  // below.
  platform::Pages pages(table.data().size());
  std::copy(table.data().begin(), table.data().end(), pages.data());
  std::vector<std::size_t> reports;
  // The callback gives back the reported bytes while decoding is still running, so any later read
  // of them would fault or see other data.
  const auto decoded =
      decodeTable(TCP, IPv6, std::span(pages.data(), pages.size()), [&](std::size_t bytes) {
        reports.push_back(bytes);
        pages.releaseFront(bytes);
      });
  ASSERT_FALSE(reports.empty());
  // Each report is a total counted from the start of the table, not the size of a step, so the
  // values must not fall or pass the end.
  EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
  EXPECT_LE(reports.back(), pages.size());
  EXPECT_EQ(texts(decoded), texts(decode(table, TCP, IPv6)));
  // Row 19999 is not a multiple of 3, so it is the last connection, and its scope id shows that
  // decoding reached the end of the table.
  EXPECT_EQ(decoded.connections.back().LocalScopeId(), rows - 1);
}

}  // namespace
}  // namespace iphelper
