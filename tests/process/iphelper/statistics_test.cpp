// Each endpoint's numbers through a fake system library: the Linux library's
// statistics classes, and Windows' extended TCP statistics one connection at
// a time, with their missing entry points, collection switched off and
// refused.

#include <iphelper/statistics.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/byteorder.h"
#include "platform/syslib.h"
#include "process/iphelper/internal.h"
#include "tests/process/iphelper/fake_library.h"
#include "tests/support/estats_fixture.h"
#include "tests/support/table_buffer.h"

namespace iphelper {
namespace {

using fakes::EStatsCallWords;
using fakes::FakeLibrary;
using Record = abi::StatisticsRecord;
using testing::TableBuffer;

// Drives the statistics calls through a FakeLibrary whose callbacks answer with byte tables built
// by hand, then compares both the numbers returned and the calls the fake recorded. In the
// WindowsStatistics tests the TCP table callback refuses the statistics classes, so the numbers
// have to come from one estats call per kind and connection. The LibraryStatistics tests accept
// the statistics class instead, and the numbers travel inside the rows. A test may swap a callback
// after the handle is open; the next call then goes to the new one.
constexpr auto established = static_cast<std::uint32_t>(TcpState::Established);

// The error text for an entry point that the library lacks. The last part is asked of the platform
// at run time, so the expectation holds whatever wording the system gives that error.
std::string missingText(const std::string& name) {
  return "could find proc " + name + ": Failed to find " + name +
         " procedure in iphlpapi.dll: " + platform::systemErrorText(abi::errorProcNotFound);
}

// What the module makes of the fixture's numbers (tests/support/estats_fixture.h).
ConnectionStatistics fixtureNumbers() {
  // Fields not set here keep their default, so comparing whole structs also shows that the module
  // fills in nothing the fixture did not supply.
  ConnectionStatistics s;
  s.receiveQueue = 256;
  s.sendQueue = 3500;
  s.unsentBytes = 500;
  s.bytesSent = 1048576;
  s.bytesReceived = 4096;
  s.segmentsSent = 900;
  s.segmentsReceived = 800;
  s.retransmittedSegments = 7;
  s.smoothedRtt = 12000;
  s.rttVariance = 2900;
  s.minimumRtt = 11000;
  s.congestionWindow = 65536;
  s.maxSegmentSize = 1460;
  s.peerReceiveWindow = 131072;
  s.deliveryRate = 10000000;
  s.receiveWindowLimitedTime = 25000;
  return s;
}

// A Windows library: its TCP table call refuses the project's own classes,
// and answers the others with one connection of each family and a listener.
class WindowsStatistics : public ::testing::Test {
 protected:
  // The TCP table call of a Windows library `lib`.
  static platform::Word windowsTcp(const FakeLibrary& lib, std::uint8_t* buffer,
                                   std::uint32_t* size, int call) {
    // Calls are numbered from 1 and recorded before the callback runs, so call 1 finds its own
    // words at index 0.
    const auto& words = lib.tcpCalls[static_cast<std::size_t>(call) - 1];
    // This refusal is what sends the module back to ask for a class that Windows knows, and from
    // there to the calls for each connection.
    if (words.tableClass > abi::tcpTableOwnerPidAll) return abi::errorInvalidParameter;
    if (words.family == abi::afInet) {
      // The listener sits between the two connections, so the module has to sort rows by state,
      // not by position. Both connections share addresses and remote port; only the local ports
      // 1030 and 1031 tell them apart, and the tests rely on that.
      auto table = TableBuffer::of<abi::TcpRow>(3);
      table.count(3);
      table.tcp4(0, established, {192, 0, 2, 10}, 1030, {198, 51, 100, 7}, 443, 640);
      table.tcp4(1, iphelper_TCP_STATE_LISTEN, {0, 0, 0, 0}, 445, {}, 0, 4);
      table.tcp4(2, established, {192, 0, 2, 10}, 1031, {198, 51, 100, 7}, 443, 641);
      return table.answer(buffer, size);
    }
    // Reached for a family other than afInet. The scope ids 7 and 9 differ from each other so that
    // a swap of the local and remote ends would show.
    auto table = TableBuffer::of<abi::Tcp6Row>(1);
    table.count(1);
    table.tcp6(0, established, testing::ipv6(0xfe, 0x80, 1), 7, 139, testing::ipv6(0xfe, 0x80, 2),
               9, 50000, 640);
    return table.answer(buffer, size);
  }

  void SetUp() override {
    // windowsTcp is static and takes the library as an argument because it reads that library's
    // recorded calls; a test with a second FakeLibrary can then reuse it.
    fake.tcp = [this](std::uint8_t* buffer, std::uint32_t* size, int call) {
      return windowsTcp(fake, buffer, size, call);
    };
    fake.estats = [](const EStatsCallWords& call, std::uint8_t* rw, std::uint8_t* rod) {
      return testing::fixtureEStats(call.type, rw, rod);
    };
    auto opened = newWithLoader(fake);
    // A fatal failure in SetUp keeps the test body from running, so the tests can dereference iph
    // without a check.
    ASSERT_FALSE(opened.err) << opened.err.text();
    iph = std::move(opened.iph);
  }

  // The local port of a call's row.
  static std::uint16_t localPortOf(const EStatsCallWords& call) {
    // The row keeps the port in network byte order, high byte first: 1030 is stored as 4, 6 and
    // comes back as 4 * 256 + 6. The offset depends on the family because the IPv6 row is laid out
    // differently.
    const std::size_t at =
        call.ipv6 ? abi::Tcp6ConnectionRow::localPort : abi::TcpConnectionRow::localPort;
    return static_cast<std::uint16_t>(call.row[at] << 8 | call.row[at + 1]);
  }

  // Declared before iph, so it is destroyed after it: the handle never outlives the library it was
  // opened on.
  FakeLibrary fake;
  std::unique_ptr<IPHelper> iph;
};

TEST_F(WindowsStatistics, EachConnectionHasItsNumbersFromOneCallOfEachKind) {
  const TablesWithStatistics t = GetTablesWithStatistics(*iph, TCP, IPv4);
  ASSERT_FALSE(t.err) << t.err.text();
  EXPECT_FALSE(t.statisticsErr) << t.statisticsErr.text();
  ASSERT_EQ(t.connections.size(), 2u);
  ASSERT_EQ(t.listeners.size(), 1u);
  EXPECT_EQ(t.connections[0].entry.String(), "PID=640 192.0.2.10:1030 <> 198.51.100.7:443");
  EXPECT_EQ(t.connections[0].statistics, fixtureNumbers());
  EXPECT_EQ(t.connections[1].statistics, fixtureNumbers());
  // Windows keeps none for a listener, and is not asked.
  EXPECT_EQ(t.listeners[0].statistics, ConnectionStatistics{});
  // Two connections times eight kinds; a call for the listener would make it more.
  ASSERT_EQ(fake.estatsCalls.size(), 2u * 8);
  // The order matters, since call i is compared with types[i % 8]: call 10 is the second
  // connection's estatsPath.
  const std::uint32_t types[] = {abi::estatsData,      abi::estatsSndCong, abi::estatsPath,
                                 abi::estatsSendBuff,  abi::estatsRec,     abi::estatsObsRec,
                                 abi::estatsBandwidth, abi::estatsFineRtt};
  for (std::size_t i = 0; i < fake.estatsCalls.size(); ++i) {
    SCOPED_TRACE(i);
    const EStatsCallWords& call = fake.estatsCalls[i];
    EXPECT_FALSE(call.ipv6);
    EXPECT_EQ(localPortOf(call), i < 8 ? 1030 : 1031);
    EXPECT_EQ(platform::readLE32(call.row.data() + abi::TcpConnectionRow::state), established);
    EXPECT_EQ(call.row[abi::TcpConnectionRow::remoteAddr + 3], 7);
    EXPECT_EQ(call.type, types[i % 8]);
    // The bandwidth settings are two 32-bit words, those of the other kinds a single byte.
    EXPECT_EQ(call.rwSize, call.type == abi::estatsBandwidth ? 8u : 1u);
    EXPECT_EQ(call.ros, 0u);
    EXPECT_EQ(call.rwVersion + call.rosVersion + call.rodVersion, 0u);
  }
  // Calls 0 and 2 are Data and Path in the order above; the size passed must be that of the
  // matching structure.
  EXPECT_EQ(fake.estatsCalls[0].rodSize, abi::EStatsDataRod::size);
  EXPECT_EQ(fake.estatsCalls[2].rodSize, abi::EStatsPathRod::size);

  // IPv6 over GetPerTcp6ConnectionEStats, with both scope ids.
  fake.estatsCalls.clear();
  const TablesWithStatistics t6 = GetTablesWithStatistics(*iph, TCP, IPv6);
  ASSERT_EQ(t6.connections.size(), 1u);
  EXPECT_EQ(t6.connections[0].statistics, fixtureNumbers());
  ASSERT_EQ(fake.estatsCalls.size(), 8u);
  const EStatsCallWords& call = fake.estatsCalls[0];
  EXPECT_TRUE(call.ipv6);
  EXPECT_EQ(localPortOf(call), 139);
  // Unlike the port, the scope ids are read as little-endian words.
  EXPECT_EQ(platform::readLE32(call.row.data() + abi::Tcp6ConnectionRow::localScopeId), 7u);
  EXPECT_EQ(platform::readLE32(call.row.data() + abi::Tcp6ConnectionRow::remoteScopeId), 9u);
  EXPECT_EQ(call.row[abi::Tcp6ConnectionRow::remoteAddr + 15], 2);
}

TEST_F(WindowsStatistics, UdpHasNoNumbersAndNeedsNoCall) {
  fake.udp = [](std::uint8_t* buffer, std::uint32_t* size, int) -> platform::Word {
    auto table = TableBuffer::of<abi::UdpRow>(1);
    table.count(1);
    table.udp4(0, {127, 0, 0, 1}, 53, 0);
    return table.answer(buffer, size);
  };
  // A copy of the callback above, which answers with the table. The next callback hands over to
  // this copy; if it called fake.udp it would call itself without end.
  const auto refuseOwnClasses = fake.udp;
  fake.udp = [&](std::uint8_t* buffer, std::uint32_t* size, int call) -> platform::Word {
    if (fake.udpCalls[static_cast<std::size_t>(call) - 1].tableClass != abi::udpTableOwnerPid)
      return abi::errorInvalidParameter;
    return refuseOwnClasses(buffer, size, call);
  };
  const TablesWithStatistics t = GetTablesWithStatistics(*iph, UDP, IPv4);
  ASSERT_FALSE(t.err) << t.err.text();
  // Having no numbers for UDP is the normal result, not an error.
  EXPECT_FALSE(t.statisticsErr);
  ASSERT_EQ(t.listeners.size(), 1u);
  EXPECT_EQ(t.listeners[0].statistics, ConnectionStatistics{});
  EXPECT_TRUE(fake.estatsCalls.empty());
}

TEST_F(WindowsStatistics, NewNeedsNoStatisticsAndTheirLackIsAnErrorOfTheNumbersAlone) {
  // A library of its own, because the fixture's handle was already opened on one that has every
  // entry point.
  FakeLibrary without;
  without.tcp = [&without](std::uint8_t* buffer, std::uint32_t* size, int call) {
    return windowsTcp(without, buffer, size, call);
  };
  without.missing = {"GetPerTcpConnectionEStats", "GetPerTcp6ConnectionEStats",
                     "SetPerTcpConnectionEStats", "SetPerTcp6ConnectionEStats"};
  auto [handle, err] = newWithLoader(without);
  ASSERT_FALSE(err) << err.text();
  // New looked up its six and no more.
  EXPECT_EQ(without.looked.size(), 6u);
  EXPECT_FALSE(handle->GetTables(TCP, IPv4).err);
  const TablesWithStatistics t = GetTablesWithStatistics(*handle, TCP, IPv4);
  EXPECT_FALSE(t.err);
  // The rows still arrive and t.err stays clear; only statisticsErr names the missing entry point.
  EXPECT_EQ(t.statisticsErr.text(), missingText("GetPerTcpConnectionEStats"));
  ASSERT_EQ(t.connections.size(), 2u);
  EXPECT_EQ(t.connections[0].entry.String(), "PID=640 192.0.2.10:1030 <> 198.51.100.7:443");
  EXPECT_EQ(t.connections[0].statistics, ConnectionStatistics{});
  // Each family reports its own entry point, although all four are missing.
  EXPECT_EQ(GetTablesWithStatistics(*handle, TCP, IPv6).statisticsErr.text(),
            missingText("GetPerTcp6ConnectionEStats"));
  const connectionEntry& connection = t.connections[0].entry;
  EXPECT_EQ(StatisticsOf(*handle, connection).err.text(), missingText("GetPerTcpConnectionEStats"));
  EXPECT_EQ(CollectStatistics(*handle, connection).text(),
            missingText("SetPerTcpConnectionEStats"));
}

TEST_F(WindowsStatistics, CollectionSwitchedOffGivesNoNumbersAndSaysSo) {
  // The first connection collects all but Data and Path; the second all.
  fake.estats = [](const EStatsCallWords& call, std::uint8_t* rw, std::uint8_t* rod) {
    // Two kinds are off for the connection on port 1030, yet the message below counts it once: 1
    // of 2 connections.
    const bool off =
        localPortOf(call) == 1030 && (call.type == abi::estatsData || call.type == abi::estatsPath);
    return testing::fixtureEStats(call.type, rw, rod, !off);
  };
  const TablesWithStatistics t = GetTablesWithStatistics(*iph, TCP, IPv4);
  EXPECT_EQ(t.statisticsErr.text(), "statistics collection is off for 1 of 2 connections");
  ConnectionStatistics partial = fixtureNumbers();
  // These seven fields are the ones that depend on Data and Path. rttVariance and minimumRtt stay,
  // as they come from another kind.
  partial.bytesSent = partial.bytesReceived = partial.segmentsSent = partial.segmentsReceived = {};
  partial.retransmittedSegments = partial.smoothedRtt = partial.maxSegmentSize = {};
  EXPECT_EQ(t.connections[0].statistics, partial);
  EXPECT_EQ(t.connections[1].statistics, fixtureNumbers());
  // Asked about a single connection, the module words the error differently but still returns the
  // numbers it could read.
  const FoundStatistics one = StatisticsOf(*iph, t.connections[0].entry);
  EXPECT_EQ(one.err.text(), "statistics collection is off for this connection");
  EXPECT_EQ(one.statistics, partial);
  const FoundStatistics other = StatisticsOf(*iph, t.connections[1].entry);
  EXPECT_FALSE(other.err);
  EXPECT_EQ(other.statistics, fixtureNumbers());
}

TEST_F(WindowsStatistics, ACallThatFailsOrAConnectionThatClosedMeanwhile) {
  const struct {
    const char* name;
    std::uint32_t answer;  // for the first connection's Rec
    bool wholeRest;        // its other numbers are there
    // tableError is expected from the whole table's query, oneError from StatisticsOf on the first
    // connection. A closed connection is an error only for the latter, and a kind that is not kept
    // is an error for neither.
    std::string tableError, oneError;
  } cases[] = {
      {"closed meanwhile", abi::errorNotFound, false, "", "no such connection"},
      {"a kind the system does not keep", abi::errorNotSupported, true, "", ""},
      {"a failure", abi::errorGenFailure, true,
       "unexpected error: " + platform::systemErrorText(abi::errorGenFailure),
       "unexpected error: " + platform::systemErrorText(abi::errorGenFailure)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.estats = [&](const EStatsCallWords& call, std::uint8_t* rw, std::uint8_t* rod) {
      // Rec is the fifth of the eight kinds, so numbers have already been read when the call
      // fails. For a closed connection they must be dropped again, not returned in part. Both
      // returns spell out platform::Word because the lambda's return type is deduced from them.
      if (localPortOf(call) == 1030 && call.type == abi::estatsRec) return platform::Word{c.answer};
      return platform::Word{testing::fixtureEStats(call.type, rw, rod)};
    };
    const TablesWithStatistics t = GetTablesWithStatistics(*iph, TCP, IPv4);
    EXPECT_EQ(t.statisticsErr.text(), c.tableError);
    ConnectionStatistics rest = fixtureNumbers();
    // receiveQueue is the only field lost when Rec fails.
    rest.receiveQueue = {};
    EXPECT_EQ(t.connections[0].statistics, c.wholeRest ? rest : ConnectionStatistics{});
    EXPECT_EQ(t.connections[1].statistics, fixtureNumbers());
    EXPECT_EQ(StatisticsOf(*iph, t.connections[0].entry).err.text(), c.oneError);
  }
}

TEST_F(WindowsStatistics, CollectStatisticsSwitchesEveryKindOnOrSaysWhyNot) {
  const Tables tables = iph->GetTables(TCP, IPv4);
  // at() throws on an empty list, so a missing row fails the test instead of reading past the end.
  const connectionEntry& connection = tables.connections.at(0);
  EXPECT_FALSE(CollectStatistics(*iph, connection));
  ASSERT_EQ(fake.collectCalls.size(), 8u);
  for (const EStatsCallWords& call : fake.collectCalls) {
    SCOPED_TRACE(call.type);
    EXPECT_EQ(localPortOf(call), 1030);
    EXPECT_EQ(call.offset, 0u);
    EXPECT_EQ(call.rwVersion, 0u);
    if (call.type == abi::estatsBandwidth) {
      // Must be fatal: the two reads below need all eight bytes.
      ASSERT_EQ(call.rw.size(), abi::EStatsBandwidthRw::size);
      EXPECT_EQ(platform::readLE32(call.rw.data()), abi::tcpBoolOptEnabled);
      EXPECT_EQ(platform::readLE32(call.rw.data() + 4), abi::tcpBoolOptEnabled);
    } else {
      EXPECT_EQ(call.rw, std::vector<std::uint8_t>{1});
    }
  }
  // The refusal of a caller that is no administrator; a connection gone.
  fake.collect = [](const EStatsCallWords&) { return platform::Word{abi::errorAccessDenied}; };
  EXPECT_EQ(CollectStatistics(*iph, connection).text(),
            "statistics collection refused: " + platform::systemErrorText(abi::errorAccessDenied));
  fake.collect = [](const EStatsCallWords&) { return platform::Word{abi::errorNotFound}; };
  EXPECT_EQ(CollectStatistics(*iph, connection).text(), "no such connection");
  // Neither a listener nor a UDP endpoint, nor a handle that is not valid.
  fake.collectCalls.clear();
  // One message covers every endpoint without statistics, for both functions.
  const std::string onlyTcp = "statistics are kept for TCP connections only";
  EXPECT_EQ(CollectStatistics(*iph, tables.listeners.at(0)).text(), onlyTcp);
  EXPECT_EQ(StatisticsOf(*iph, tables.listeners.at(0)).err.text(), onlyTcp);
  // Built by hand, since the fixture's library supplies only TCP rows.
  const connectionEntry udp =
      entryAccess::make(1, ipAddress(), 53, ipAddress(), 0, UDP, TcpState::None, 0, 0);
  EXPECT_EQ(CollectStatistics(*iph, udp).text(), onlyTcp);
  // The endpoints were turned away before any call reached the library.
  EXPECT_TRUE(fake.collectCalls.empty());
  const IPHelper invalid;
  EXPECT_EQ(CollectStatistics(invalid, connection).text(), invalidHandleError().text());
  EXPECT_EQ(StatisticsOf(invalid, connection).err, invalidHandleError());
  EXPECT_EQ(GetTablesWithStatistics(invalid, TCP, IPv4).err, invalidHandleError());
}

TEST_F(WindowsStatistics, ArgumentsAreCheckedAsGetTablesChecksThem) {
  EXPECT_EQ(GetTablesWithStatistics(*iph, TCP, 5).err.text(), "invalid protocol");
  // An unknown protocol gives empty lists without an error, whereas the unknown family above is
  // refused.
  const TablesWithStatistics other = GetTablesWithStatistics(*iph, 99, IPv4);
  EXPECT_FALSE(other.err);
  EXPECT_TRUE(other.connections.empty() && other.listeners.empty());
  // A table call that fails otherwise than by refusing the class fails the query.
  fake.tcp = [](std::uint8_t*, std::uint32_t*, int) {
    return platform::Word{abi::errorAccessDenied};
  };
  const TablesWithStatistics failed = GetTablesWithStatistics(*iph, TCP, IPv4);
  EXPECT_EQ(failed.err.text(),
            "unexpected error: " + platform::systemErrorText(abi::errorAccessDenied));
  // One call means that this error, unlike errorInvalidParameter, does not lead to a second try
  // with another class. Nothing clears the record in this test, so it also shows that the two
  // queries above never reached the library.
  EXPECT_EQ(fake.tcpCalls.size(), 1u);
}

// The Linux library's own class: the rows with the records of their numbers.
TEST(LibraryStatistics, RowsOfTheOwnClassCarryTheirNumbers) {
  using Row = abi::TcpStatisticsRow;
  FakeLibrary fake;
  fake.tcp = [&fake](std::uint8_t* buffer, std::uint32_t* size, int call) -> platform::Word {
    EXPECT_EQ(fake.tcpCalls[static_cast<std::size_t>(call) - 1].tableClass,
              abi::tcpTableOwnerPidAllStatistics);
    auto table = TableBuffer::of<Row>(3);
    table.count(3);
    table.tcp4<Row>(0, iphelper_TCP_STATE_LISTEN, {127, 0, 0, 1}, 22, {}, 0, 7);
    table.tcp4<Row>(1, established, {127, 0, 0, 1}, 22, {127, 0, 0, 1}, 40000, 8);
    table.tcp4<Row>(2, established, {127, 0, 0, 1}, 40000, {127, 0, 0, 1}, 22, 9);
    // Values and the mask of those given are separate: a value counts only when the bit at its
    // index is set. The 55 below has no bit, so the listener's bytesSent must stay unset.
    std::array<std::uint64_t, Record::count> values{};
    values[Record::acceptQueue] = 1;
    values[Record::acceptQueueLimit] = 128;
    values[Record::bytesSent] = 55;  // not given: its bit is clear
    table.statistics<Row>(0, (1u << Record::acceptQueue) | (1u << Record::acceptQueueLimit),
                          values);
    // Cleared so that nothing of the listener's record carries over into the next row.
    values = {};
    values[Record::receiveQueue] = 0;  // given, and 0
    values[Record::bytesReceived] = 1u << 20;
    values[Record::sendBufferLimitedTime] = 12;
    // The last bit is shifted as a 64-bit value, since shifting a 32-bit one by 32 or more is
    // undefined. Row 2 gets no record at all and must come back with no numbers.
    table.statistics<Row>(1,
                          (1u << Record::receiveQueue) | (1u << Record::bytesReceived) |
                              (std::uint64_t{1} << Record::sendBufferLimitedTime),
                          values);
    return table.answer(buffer, size);
  };
  auto [iph, err] = newWithLoader(fake);
  ASSERT_FALSE(err);
  const TablesWithStatistics t = GetTablesWithStatistics(*iph, TCP, IPv4);
  ASSERT_FALSE(t.err) << t.err.text();
  EXPECT_FALSE(t.statisticsErr);
  ASSERT_EQ(t.listeners.size(), 1u);
  ASSERT_EQ(t.connections.size(), 2u);
  ConnectionStatistics listener;
  listener.acceptQueue = 1;
  listener.acceptQueueLimit = 128;
  EXPECT_EQ(t.listeners[0].entry.String(), "PID=7 127.0.0.1:22 <> <nil>:0");
  EXPECT_EQ(t.listeners[0].statistics, listener);
  ConnectionStatistics first;
  // A given 0 is set explicitly, because it must stay distinct from a number that was not given.
  first.receiveQueue = 0;
  first.bytesReceived = 1u << 20;
  first.sendBufferLimitedTime = 12;
  EXPECT_EQ(t.connections[0].entry.String(), "PID=8 127.0.0.1:22 <> 127.0.0.1:40000");
  EXPECT_EQ(t.connections[0].statistics, first);
  EXPECT_EQ(t.connections[1].statistics, ConnectionStatistics{});
  // The numbers came with the rows: no call of each connection's.
  EXPECT_TRUE(fake.estatsCalls.empty());
  EXPECT_EQ(fake.tcpCalls.size(), 1u);
}

TEST(LibraryStatistics, AStatisticsTableThatAnnouncesMoreRowsThanItHoldsIsAnError) {
  FakeLibrary fake;
  fake.tcp = [](std::uint8_t* buffer, std::uint32_t* size, int) -> platform::Word {
    auto table = TableBuffer::of<abi::TcpStatisticsRow>(1);
    // The count is only a word in the table's header. The module has to check it against the
    // buffer's size before it walks the rows, or it would read far past the end.
    table.count(100000);
    return table.answer(buffer, size);
  };
  auto [iph, err] = newWithLoader(fake);
  ASSERT_FALSE(err);
  const TablesWithStatistics t = GetTablesWithStatistics(*iph, TCP, IPv4);
  EXPECT_EQ(t.err.text(),
            "unexpected error: the table announces 100000 rows, more than its 4096 bytes hold");
  // Not even the one row that does fit is returned.
  EXPECT_TRUE(t.connections.empty() && t.listeners.empty());
}

}  // namespace
}  // namespace iphelper
