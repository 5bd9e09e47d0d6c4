// The writer from socket records to Windows tables, on hand-made records.

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "platform/byteorder.h"
#include "platform/iphlpapi_abi.h"
#include "platform/linux/rows/table_writer.h"

namespace iphelper::platform::rows {
namespace {

using base::OwnerMap;
using kernel::SocketRecord;
using kernel::tcpClose;
using kernel::tcpCloseWait;
using kernel::tcpClosing;
using kernel::tcpEstablished;
using kernel::tcpFinWait1;
using kernel::tcpFinWait2;
using kernel::tcpLastAck;
using kernel::tcpListen;
using kernel::tcpNewSynRecv;
using kernel::tcpSynRecv;
using kernel::tcpSynSent;
using kernel::tcpTimeWait;

// A TCP-like record from 10.0.0.lastByte to 10.0.1.1. Inode 0 stands for a socket without inode,
// and the remote port of 0 by default means that records are not taken for connections unless a
// test names one.
SocketRecord record(std::uint8_t lastByte, std::uint16_t port, std::uint32_t inode,
                    std::uint16_t remotePort = 0, std::uint8_t state = tcpEstablished) {
  SocketRecord s;
  s.local = {10, 0, 0, lastByte};
  s.remote = {10, 0, 1, 1};
  s.localPort = port;
  s.remotePort = remotePort;
  s.inode = inode;
  s.state = state;
  return s;
}

// Only appends: duplicates and order are left as given, so that each test calls dropDuplicates or
// sortAsWindows itself.
Rows rowsOf(const Layout& l, const std::vector<SocketRecord>& records) {
  Rows rows;
  for (const auto& s : records) rows.append(l, s);
  return rows;
}

// The local ports of the rows, in order.
std::vector<std::uint16_t> localPorts(const Layout& l, const Rows& rows) {
  std::vector<std::uint16_t> ports;
  for (std::size_t i = 0; i < rows.count; ++i) {
    const std::uint8_t* port = rows.bytes.data() + i * l.size + l.localPort;
    // The field holds the port in network order, so the first byte is the high one: 0x12 0x34
    // gives 0x1234.
    ports.push_back(static_cast<std::uint16_t>(port[0] << 8 | port[1]));
  }
  return ports;
}

TEST(TableWriter, EveryLinuxTcpStateHasItsWindowsState) {
  // Both tcpSynRecv and tcpNewSynRecv become SynRcvd. The last three entries are values outside
  // the known states, below and above them, which must fall back to Closed and not index past a
  // table.
  constexpr struct {
    std::uint8_t linux;
    TcpState windows;
  } cases[] = {
      {tcpEstablished, TcpState::Established},
      {tcpSynSent, TcpState::SynSent},
      {tcpSynRecv, TcpState::SynRcvd},
      {tcpFinWait1, TcpState::FinWait1},
      {tcpFinWait2, TcpState::FinWait2},
      {tcpTimeWait, TcpState::TimeWait},
      {tcpClose, TcpState::Closed},
      {tcpCloseWait, TcpState::CloseWait},
      {tcpLastAck, TcpState::LastAck},
      {tcpListen, TcpState::Listen},
      {tcpClosing, TcpState::Closing},
      {tcpNewSynRecv, TcpState::SynRcvd},
      {0, TcpState::Closed},
      {tcpNewSynRecv + 1, TcpState::Closed},
      {255, TcpState::Closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.linux));
    EXPECT_EQ(mibTcpState(c.linux), c.windows);
    // And in the state field of both TCP layouts.
    for (const Layout* l : {&tcpLayout, &tcp6Layout}) {
      // The state is read straight from the appended row: it is translated by append, before
      // writeRows is involved.
      const Rows rows = rowsOf(*l, {record(1, 80, 7, 443, c.linux)});
      EXPECT_EQ(readLE32(rows.bytes.data() + l->state), static_cast<std::uint32_t>(c.windows));
    }
  }
}

TEST(TableWriter, WritesEachFieldWhereItsLayoutSaysWithTheOwner) {
  // Each port has two different bytes, so a swapped order cannot go unnoticed.
  SocketRecord s = record(9, 0x1234, 77, 0xabcd);
  // Replaces the local address with fe80::9. The remote one keeps 10 as its first byte, which is
  // checked in the row below.
  s.local = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  // The record has one interface, and it fills both the local and the remote scope id.
  s.interface = 3;
  // Inode 77 belongs to process 4321. Inode 78, used for the UDP row below, has no holder, so its
  // owner is written as 0.
  const OwnerMap owners(OwnerMap::Holders{OwnerMap::Holder{77, 4321}});
  const Rows rows = rowsOf(tcp6Layout, {s});
  std::vector<std::uint8_t> table(tableSize(rows));
  ASSERT_EQ(table.size(), abi::countSize + abi::Tcp6Row::size);
  // Owners come in only here, looked up by each row's inode; the rows were built without them.
  writeRows(tcp6Layout, rows, owners, table.data());
  EXPECT_EQ(readLE32(table.data()), 1u);
  const std::uint8_t* row = table.data() + abi::countSize;
  EXPECT_EQ(row[abi::Tcp6Row::localAddr], 0xfe);
  EXPECT_EQ(row[abi::Tcp6Row::localAddr + 15], 9);
  EXPECT_EQ(readLE32(row + abi::Tcp6Row::localScopeId), 3u);
  EXPECT_EQ(readLE32(row + abi::Tcp6Row::remoteScopeId), 3u);
  // Port 0x1234 lies as the bytes 12 34 00 00, which read as a little-endian number are 0x3412.
  EXPECT_EQ(readLE32(row + abi::Tcp6Row::localPort), 0x3412u);  // network order, then zeros
  EXPECT_EQ(readLE32(row + abi::Tcp6Row::remotePort), 0xcdabu);
  EXPECT_EQ(row[abi::Tcp6Row::remoteAddr], 10);
  EXPECT_EQ(readLE32(row + abi::Tcp6Row::state), static_cast<std::uint32_t>(TcpState::Established));
  EXPECT_EQ(readLE32(row + abi::Tcp6Row::owningPid), 4321u);

  const Rows udp = rowsOf(udpLayout, {record(9, 53, 78)});
  std::vector<std::uint8_t> udpTable(tableSize(udp));
  ASSERT_EQ(udpTable.size(), abi::countSize + abi::UdpRow::size);
  writeRows(udpLayout, udp, owners, udpTable.data());
  EXPECT_EQ(udpTable[abi::countSize + abi::UdpRow::localAddr + 3], 9);
  EXPECT_EQ(readLE32(udpTable.data() + abi::countSize + abi::UdpRow::owningPid), 0u);  // unowned
}

// By inode, by whole row, and a TCP connection by its two ends where one of
// its rows has no inode.
TEST(TableWriter, DropsDuplicatesByInodeWholeRowAndConnectionKeepingTheFirst) {
  // Alike in ends and state and without inodes, so that only the interface can tell the two apart.
  SocketRecord scoped1 = record(1, 20, 0, 80), scoped2 = scoped1;
  scoped1.interface = 1;
  scoped2.interface = 2;
  // Two different inodes always mean two sockets, even with the same ends (5 and 6 both stay).
  // Where one row has no inode, the ends decide: port 20 with inode 5 and then port 20 in
  // TIME_WAIT without one leave only the first. Listeners and UDP sockets are exempt from that
  // rule, since many of them may share the same ends. The first row wins even if it is the one
  // without inode, as with the request.
  const struct {
    const char* name;
    std::vector<SocketRecord> records;
    std::vector<std::uint16_t> ports;
    // Cases that name no layout are TCP over IPv4.
    const Layout* layout = &tcpLayout;
  } cases[] = {
      {"no duplicates", {record(1, 10, 5), record(1, 11, 6), record(1, 12, 0)}, {10, 11, 12}},
      {"one inode twice, its row changed between",
       {record(1, 10, 5), record(1, 11, 6), record(1, 12, 5, 0, tcpCloseWait)},
       {10, 11}},
      {"one inode three times", {record(1, 12, 5), record(1, 10, 5), record(1, 11, 5)}, {12}},
      {"a row without inode twice",
       {record(1, 20, 0, 80), record(1, 21, 0, 80), record(1, 20, 0, 80)},
       {20, 21}},
      {"a connection, then its TIME_WAIT socket",
       {record(1, 20, 5, 80), record(1, 21, 6, 80), record(1, 20, 0, 80, tcpTimeWait)},
       {20, 21}},
      {"one connection in two states, neither with inode",
       {record(1, 30, 5, 80), record(1, 20, 0, 80, tcpFinWait2), record(1, 20, 0, 80, tcpTimeWait)},
       {30, 20}},
      {"a request, then its socket",
       {record(1, 20, 0, 80, tcpNewSynRecv), record(1, 20, 7, 80)},
       {20}},
      {"a TIME_WAIT socket, then a new connection of its ends",
       {record(1, 20, 0, 80, tcpTimeWait), record(1, 21, 6, 80), record(1, 20, 7, 80)},
       {20, 21}},
      {"two sockets of the same ends, each with its inode",
       {record(1, 20, 5, 80), record(1, 20, 6, 80)},
       {20, 20}},
      {"listeners of one port, each its own socket",
       {record(1, 20, 5, 0, tcpListen), record(1, 20, 0, 0, tcpListen)},
       {20, 20}},
      {"UDP sockets connected to the same end, each its own socket",
       {record(1, 20, 5, 80), record(1, 20, 0, 80)},
       {20, 20},
       &udpPeerLayout},
      {"IPv6 connections alike but for their scope",
       {scoped1, scoped2, scoped1},
       {20, 20},
       &tcp6Layout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rows rows = rowsOf(*c.layout, c.records);
    dropDuplicates(*c.layout, rows);
    EXPECT_EQ(rows.count, c.ports.size());
    // The bytes must shrink together with the count, since the size of the table follows from the
    // rows.
    EXPECT_EQ(rows.bytes.size(), c.ports.size() * c.layout->size);
    EXPECT_EQ(localPorts(*c.layout, rows), c.ports);
  }
}

// Among thousands of rows, inodes differing in any of their bytes, in the
// highest alone or in the lowest alone (a sort of them by parts must miss
// none): each inode's first row stays, in the table's order.
TEST(TableWriter, DropsDuplicatesAmongManyRowsKeepingTheFirst) {
  const struct {
    const char* name;
    // A step of 1 << 24 changes the highest byte alone and wraps after 256 rows, so there even the
    // rows meant to be fresh repeat inodes. The large odd step wraps too, but without repeating a
    // value among these rows.
    std::uint32_t step;  // between the inodes of rows one after another
  } cases[] = {{"inodes spread over every byte", 2654435761u},
               {"inodes alike but for the highest byte", 1u << 24},
               {"inodes close together", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SocketRecord> records;
    std::vector<std::uint16_t> firsts;
    std::set<std::uint32_t> seen;
    std::uint32_t inode = 12345;
    for (std::uint16_t i = 0; i < 6000; ++i) {
      // Every third row repeats the inode of a row up to a few hundred before
      // (never one before the first).
      const std::size_t back = std::min<std::size_t>(i % 400, i - 1u);
      // The inode advances for fresh rows only. For i = 5, back is min(5, 4) = 4 and the row
      // repeats row 0; for i = 401, back is 1 and it repeats row 399.
      const std::uint32_t shown = i % 3 == 2 ? records[i - 1u - back].inode : (inode += c.step);
      // Inode 0 would mean a socket without one, so it is replaced by 1. The port is i, which
      // makes each row unique but for its inode and lets the ports name the rows that stay.
      records.push_back(record(1, i, shown == 0 ? 1 : shown));
      // The expected result is worked out separately with a set: a row stays if its inode was not
      // seen before.
      if (seen.insert(records.back().inode).second) firsts.push_back(i);
    }
    Rows rows = rowsOf(tcpLayout, records);
    dropDuplicates(tcpLayout, rows);
    EXPECT_EQ(localPorts(tcpLayout, rows), firsts);
  }
}

TEST(TableWriter, SortsAsWindowsByLocalThenRemoteEnd) {
  auto withRemote = [](std::uint8_t lastByte, std::uint16_t port, std::uint8_t remoteByte,
                       std::uint16_t remotePort, std::uint32_t inode) {
    SocketRecord s = record(lastByte, port, inode, remotePort);
    s.remote[3] = remoteByte;
    return s;
  };
  // 40 sockets on one port (SO_REUSEPORT), inodes in no order: past 16 rows an
  // unstable sort moves equal ones.
  std::vector<SocketRecord> manyEqual;
  std::vector<std::uint32_t> manyEqualInodes;
  for (std::uint32_t i = 0; i < 40; ++i) {
    // 7 and 40 share no factor, so each inode from 1000 to 1039 comes exactly once, in the order
    // 1000, 1007, 1014, 1021, 1028, 1035, 1002 and so on.
    const std::uint32_t inode = 1000 + (i * 7) % 40;
    manyEqual.push_back(record(1, 5, inode));
    manyEqualInodes.push_back(inode);
  }
  const struct {
    const char* name;
    const Layout* layout;
    std::vector<SocketRecord> records;
    std::vector<std::uint32_t> inodes;  // in the order expected
  } cases[] = {
      {"local address first, as a number",
       &tcpLayout,
       {record(20, 1, 1), record(3, 9, 2), record(100, 1, 3)},
       {2, 1, 3}},
      {"then the local port, as a number (256 after 255)",
       &tcpLayout,
       {record(1, 256, 1), record(1, 255, 2), record(1, 1, 3)},
       {3, 2, 1}},
      {"then the remote address and port",
       &tcpLayout,
       {withRemote(1, 80, 9, 1, 1), withRemote(1, 80, 2, 700, 2), withRemote(1, 80, 2, 600, 3)},
       {3, 2, 1}},
      {"equal rows keep their order", &tcpLayout, {record(1, 5, 8), record(1, 5, 7)}, {8, 7}},
      {"40 equal rows keep their order", &tcpLayout, manyEqual, manyEqualInodes},
      {"UDP: local end only", &udpLayout, {record(1, 9, 1), record(1, 8, 2)}, {2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rows rows = rowsOf(*c.layout, c.records);
    sortAsWindows(*c.layout, rows);
    std::vector<std::uint32_t> inodes;
    // The inode is no sort key and only identifies the row, which also shows that it moves along
    // with its row.
    for (std::size_t i = 0; i < rows.count; ++i) inodes.push_back(rows.inode(*c.layout, i));
    EXPECT_EQ(inodes, c.inodes);
  }
}

}  // namespace
}  // namespace iphelper::platform::rows
