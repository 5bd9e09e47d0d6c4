// The Linux library's numbers through a stand-in for sock_diag: the tables
// with statistics, and the extended TCP statistics of one connection.

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "platform/byteorder.h"
#include "platform/iphlpapi_abi.h"
#include "platform/linux/library/iphlpapi.h"
#include "platform/linux/library/statistics.h"
#include "process/iphelper/internal.h"
#include "tests/platform/linux/base/fake_source.h"

namespace iphelper::platform::library {
namespace {

using fakes::socket4;
using kernel::SocketStatistics;
using kernel::tcpEstablished;
using kernel::tcpListen;
using Record = abi::StatisticsRecord;

// Sets one number per pair, so a number that is left out of the list stays not given. That differs
// from one listed with 0: the tests compare sockets without numbers to a default
// ConnectionStatistics, but check a listed 0 as a value.
SocketStatistics numbers(std::initializer_list<std::pair<Record::Number, std::uint64_t>> given) {
  SocketStatistics s;
  for (const auto& [n, v] : given) s.set(n, v);
  return s;
}

// A listener has only its accept queue's numbers and no byte or segment counts. The connection
// tests below rely on this: asking for the data statistics of a socket with these numbers must
// give errorNotSupported.
const SocketStatistics listenerNumbers =
    numbers({{Record::acceptQueue, 3}, {Record::acceptQueueLimit, 2}});
// The values all differ, so a number read from the wrong place does not pass for another. The last
// one is a 0 that is given, which must reach the caller as 0 and not as absent.
const SocketStatistics connectionNumbers = numbers({{Record::receiveQueue, 10},
                                                    {Record::sendQueue, 20},
                                                    {Record::unsentBytes, 5},
                                                    {Record::bytesSent, 1000},
                                                    {Record::bytesReceived, 2000},
                                                    {Record::segmentsSent, 30},
                                                    {Record::segmentsReceived, 40},
                                                    {Record::retransmittedSegments, 1},
                                                    {Record::smoothedRtt, 250},
                                                    {Record::rttVariance, 50},
                                                    {Record::minimumRtt, 200},
                                                    {Record::congestionWindow, 14480},
                                                    {Record::maxSegmentSize, 1448},
                                                    {Record::peerReceiveWindow, 65536},
                                                    {Record::deliveryRate, 125000},
                                                    {Record::busyTime, 9000},
                                                    {Record::receiveWindowLimitedTime, 100},
                                                    {Record::sendBufferLimitedTime, 0}});

// What the module makes of `s`: each number the kernel gave, no other.
ConnectionStatistics publicOf(const SocketStatistics& s) {
  // The expected value takes the same way as a table row: written into a zeroed record, then
  // decoded. Tests that compare against it check which numbers a row carries; their checks of
  // literal values, such as 2000 bytes received, do not depend on this round trip.
  std::array<std::uint8_t, Record::size> record{};
  rows::writeStatistics(s, record.data());
  return decodeStatisticsRecord(record.data());
}

// Each test fills `fake` first and then calls table(), which runs the library's table call and
// decodes the buffer into listeners and connections. The library works on this same `fake`, so a
// test can change it after the library is built and read its dump counter afterwards.
class StatisticsTables : public ::testing::Test {
 protected:
  // A table with statistics as the module asks for it: 4096 bytes first,
  // then the size the library asks for.
  TablesWithStatistics table(std::uint8_t protocol, std::uint32_t* code = nullptr) {
    std::vector<std::uint8_t> buffer(4096);
    // Bounded, so that a library that keeps asking for more room ends the test instead of hanging
    // it. The first call uses 4096 bytes, which leaves two retries.
    for (int call = 0; call < 3; ++call) {
      // The size goes both ways: in as the room there is, out as the room needed. It is therefore
      // taken anew from the buffer on every pass.
      auto size = static_cast<std::uint32_t>(buffer.size());
      const std::uint32_t answer =
          protocol == TCP
              ? library->tcpTable(buffer.data(), &size, 0, abi::afInet,
                                  static_cast<int>(abi::tcpTableOwnerPidAllStatistics), 0)
              : library->udpTable(buffer.data(), &size, 0, abi::afInet,
                                  static_cast<int>(abi::udpTableOwnerPidPeerStatistics), 0);
      // Stored before any return, so the caller sees the last answer even when the tables come
      // back empty.
      if (code != nullptr) *code = answer;
      if (answer == abi::errorInsufficientBuffer) {
        buffer.resize(size);
        continue;
      }
      // A failure gives empty tables with no error set in them, so a test notices it by its row
      // counts or through `code`.
      if (answer != abi::errorSuccess) return {};
      return decodeStatisticsTable(protocol, IPv4, buffer);
    }
    // Reached when all three calls found the buffer too small; `code` then still holds
    // errorInsufficientBuffer.
    return {};
  }

  // Declared before the library, so it is built first and destroyed last. The library is
  // constructed from it and must not outlive it.
  fakes::FakeSource fake;
  std::unique_ptr<KernelLibrary> library = std::make_unique<KernelLibrary>(fake);
};

TEST_F(StatisticsTables, EachRowComesWithTheNumbersOfTheDumpThatGaveIt) {
  // The third argument (11, 12, 13) is the key that ties a socket to its entries in `numbersOf`
  // and `holders`.
  fake.dumped = {socket4(22, tcpListen, 11), socket4(40000, tcpEstablished, 12, 22),
                 socket4(40001, tcpEstablished, 13, 22)};
  // Socket 13 has a holder but no numbers here, so its row must come out complete except for empty
  // statistics.
  fake.numbersOf = {{11, listenerNumbers}, {12, connectionNumbers}};
  fake.holders = {{11, 100, 3}, {12, 100, 4}, {13, 101, 5}};
  const TablesWithStatistics t = table(TCP);
  ASSERT_FALSE(t.err);
  ASSERT_EQ(t.listeners.size(), 1u);
  ASSERT_EQ(t.connections.size(), 2u);
  EXPECT_EQ(t.listeners[0].entry.String(), "PID=100 127.0.0.1:22 <> <nil>:0");
  EXPECT_EQ(t.listeners[0].statistics, publicOf(listenerNumbers));
  EXPECT_EQ(t.listeners[0].statistics.acceptQueue, 3u);
  EXPECT_EQ(t.connections[0].entry.String(), "PID=100 127.0.0.1:40000 <> 127.0.0.2:22");
  EXPECT_EQ(t.connections[0].statistics, publicOf(connectionNumbers));
  EXPECT_EQ(t.connections[0].statistics.bytesReceived, 2000u);
  EXPECT_EQ(t.connections[0].statistics.sendBufferLimitedTime, 0u);  // given, and 0
  EXPECT_EQ(t.connections[1].entry.String(), "PID=101 127.0.0.1:40001 <> 127.0.0.2:22");
  EXPECT_EQ(t.connections[1].statistics, ConnectionStatistics{});
  // Its two dumps asked for the numbers; a table without them asks for none.
  EXPECT_EQ(fake.dumpsWithStatistics, 2);
  std::uint32_t size = 4096;
  std::vector<std::uint8_t> plain(size);
  EXPECT_EQ(library->tcpTable(plain.data(), &size, 0, abi::afInet, abi::tcpTableOwnerPidAll, 0),
            abi::errorSuccess);
  EXPECT_EQ(fake.dumpsWithStatistics, 2);
}

TEST_F(StatisticsTables, TheRetryOfATableTooLargeForItsBufferHasTheNumbersOfTheFirstRead) {
  // Socket i gets port 1000 + i, key 100 + i and i bytes received: the row at index 37 must be
  // port 1037 with 37 bytes. Numbers attached to a neighbouring row would show at once.
  for (std::uint32_t i = 0; i < 100; ++i) {
    fake.dumped.push_back(
        socket4(static_cast<std::uint16_t>(1000 + i), tcpEstablished, 100 + i, 22));
    fake.numbersOf[100 + i] = numbers({{Record::bytesReceived, i}});
  }
  std::uint32_t code = 0;
  const TablesWithStatistics t = table(TCP, &code);
  EXPECT_EQ(code, abi::errorSuccess);
  ASSERT_EQ(t.connections.size(), 100u);
  for (std::uint32_t i = 0; i < 100; ++i) EXPECT_EQ(t.connections[i].statistics.bytesReceived, i);
  EXPECT_EQ(fake.dumpsWithStatistics, 2);  // one read, kept for the retry
}

TEST_F(StatisticsTables, ASocketThatOnlyALaterReadShowedComesWithoutNumbers) {
  fake.dumped = {socket4(22, tcpListen, 11)};
  fake.fromSecondDump = {socket4(23, tcpListen, 14)};
  // Without this mark there would be no reason to read again, and socket 14 exists only from the
  // second dump on.
  fake.inParts = true;  // the first read can have skipped
  // The fake has numbers for socket 14 too, so their absence from its row comes from the read that
  // found it, not from a lack of data.
  fake.numbersOf = {{11, listenerNumbers}, {14, listenerNumbers}};
  const TablesWithStatistics t = table(TCP);
  ASSERT_FALSE(t.err);
  ASSERT_EQ(t.listeners.size(), 2u);
  EXPECT_EQ(t.listeners[0].statistics, publicOf(listenerNumbers));
  EXPECT_EQ(t.listeners[1].entry.LocalPort(), 23);
  EXPECT_EQ(t.listeners[1].statistics, ConnectionStatistics{});
}

TEST_F(StatisticsTables, UdpRowsKeepTheirPeersAndQueues) {
  // The peer decides where a UDP row ends up: this socket, with remote port 5353, is expected
  // among the connections, and the one without a remote end among the listeners.
  auto connected = socket4(53, kernel::tcpEstablished, 21, 5353);
  auto unbound = socket4(54, kernel::tcpClose, 22);
  // Clears the remote end that socket4 filled in, since an unconnected UDP socket has none.
  unbound.remote = {};
  fake.dumped = {connected, unbound};
  const SocketStatistics queues = numbers({{Record::receiveQueue, 2304}, {Record::sendQueue, 0}});
  fake.numbersOf = {{21, queues}, {22, queues}};
  const TablesWithStatistics t = table(UDP);
  ASSERT_FALSE(t.err);
  ASSERT_EQ(t.connections.size(), 1u);
  ASSERT_EQ(t.listeners.size(), 1u);
  // The test sets no holders, so the row has PID 0.
  EXPECT_EQ(t.connections[0].entry.String(), "PID=0 127.0.0.1:53 <> 127.0.0.2:5353");
  EXPECT_EQ(t.connections[0].statistics.receiveQueue, 2304u);
  EXPECT_EQ(t.listeners[0].statistics.receiveQueue, 2304u);
  // Only the two queues were given, so the byte count must stay absent and not turn into a number.
  EXPECT_FALSE(t.listeners[0].statistics.bytesSent);
}

TEST_F(StatisticsTables, ProcNetGivesTheRowsWithoutNumbers) {
  // The dump fails, so the rows can come only from `procNetSockets`. `numbersOf` still has an
  // entry for socket 11, which shows that rows found this way do not pick up numbers.
  fake.dumpError = EPERM;
  fake.refused = true;
  fake.procNetSockets = {socket4(22, tcpListen, 11)};
  fake.numbersOf = {{11, listenerNumbers}};
  // Starts at a value other than success, so the check below passes only if table() stored an
  // answer.
  std::uint32_t code = 1;
  const TablesWithStatistics t = table(TCP, &code);
  EXPECT_EQ(code, abi::errorSuccess);
  ASSERT_EQ(t.listeners.size(), 1u);
  EXPECT_EQ(t.listeners[0].statistics, ConnectionStatistics{});
}

// The row of a connection, as the module writes one.
std::array<std::uint8_t, abi::TcpConnectionRow::size> row4(std::uint16_t localPort,
                                                           std::uint16_t remotePort) {
  std::array<std::uint8_t, abi::TcpConnectionRow::size> row{};
  using R = abi::TcpConnectionRow;
  putLE32(row.data() + R::state, 5);
  row[R::localAddr] = 127;
  row[R::localAddr + 3] = 1;
  // Ports are in network order, high byte first: 40000 is 0x9c40 and is stored as 0x9c, 0x40.
  row[R::localPort] = static_cast<std::uint8_t>(localPort >> 8);
  row[R::localPort + 1] = static_cast<std::uint8_t>(localPort);
  row[R::remoteAddr] = 127;
  row[R::remoteAddr + 3] = 2;
  row[R::remotePort] = static_cast<std::uint8_t>(remotePort >> 8);
  row[R::remotePort + 1] = static_cast<std::uint8_t>(remotePort);
  return row;
}

TEST(ConnectionStatistics, AnswersAsWindowsDoesForEachFault) {
  const auto row = row4(40000, 22);
  std::array<std::uint8_t, 8> rw{};
  std::array<std::uint8_t, 256> rod{}, ros{};
  // A correct call that each faulty case starts from. It points into `rw` and `rod`, so all cases
  // share these buffers and the loop has to reset them.
  const auto data = [&] {
    return EStatsCall{row.data(),
                      abi::estatsData,
                      rw.data(),
                      0,
                      abi::EStatsRw::size,
                      nullptr,
                      0,
                      0,
                      rod.data(),
                      0,
                      abi::EStatsDataRod::size};
  };
  // Changes one thing in a copy of the correct call, so a case's answer can be put down to that
  // change alone.
  const auto with = [&](auto change) {
    EStatsCall call = data();
    change(call);
    return call;
  };
  // The last member is the look-up's errno: 0 here, while ENOENT and EACCES below must turn into
  // errorNotFound and errorAccessDenied.
  const kernel::FoundConnection there{socket4(40000, tcpEstablished, 12, 22), connectionNumbers, 0};
  const kernel::FoundConnection listener{socket4(40000, tcpListen, 12), listenerNumbers, 0};
  const kernel::FoundConnection gone{{}, {}, ENOENT};
  const kernel::FoundConnection refused{{}, {}, EACCES};
  const struct {
    const char* name;
    EStatsCall call;
    kernel::FoundConnection found;
    std::uint32_t code;
  } cases[] = {
      {"the numbers", data(), there, abi::errorSuccess},
      {"the collection's state alone", with([](EStatsCall& c) { c.rod = nullptr; }), listener,
       abi::errorSuccess},
      {"no row", with([](EStatsCall& c) { c.row = nullptr; }), there, abi::errorInvalidParameter},
      {"SynOpts", with([](EStatsCall& c) { c.type = abi::estatsSynOpts; }), there,
       abi::errorInvalidParameter},
      {"beyond the types", with([](EStatsCall& c) { c.type = abi::estatsMaximum; }), there,
       abi::errorInvalidParameter},
      {"a RW of another version", with([](EStatsCall& c) { c.rwVersion = 1; }), there,
       abi::errorNotSupported},
      {"a ROD of another version", with([](EStatsCall& c) { c.rodVersion = 1; }), there,
       abi::errorNotSupported},
      {"a ROS", with([&](EStatsCall& c) { c.ros = ros.data(), c.rosSize = 8; }), there,
       abi::errorNotSupported},
      {"a short RW", with([](EStatsCall& c) { c.rwSize = 0; }), there, abi::errorInvalidUserBuffer},
      {"a short ROD", with([](EStatsCall& c) { c.rodSize = abi::EStatsDataRod::size - 1; }), there,
       abi::errorInvalidUserBuffer},
      {"no such connection", data(), gone, abi::errorNotFound},
      {"the look-up refused", data(), refused, abi::errorAccessDenied},
      {"a listener: no such numbers", data(), listener, abi::errorNotSupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeSource fake;
    fake.found = c.found;
    rw.fill(0);
    // Filled with a pattern other than zero, so that the bytes checked below must have been
    // written by this call and are not left from an earlier case.
    rod.fill(0xaa);
    EXPECT_EQ(connectionStatistics(fake, false, c.call), c.code);
    // The case that asks only for the collection's state succeeds without a ROD, so there are no
    // numbers to read.
    if (c.code == abi::errorSuccess && c.call.rod != nullptr) {
      EXPECT_EQ(rw[abi::EStatsRw::enableCollection], 1);
      EXPECT_EQ(readLE32(rod.data() + abi::EStatsDataRod::thruBytesReceived), 2000u);
    }
  }
  // The look-up asks for the row's ends.
  fakes::FakeSource fake;
  fake.found = there;
  EXPECT_EQ(connectionStatistics(fake, false, data()), abi::errorSuccess);
  ASSERT_EQ(fake.lookedUp.size(), 1u);
  EXPECT_EQ(fake.lookedUp[0].family, AF_INET);
  // The port is expected in host order although the row holds it high byte first, so the look-up
  // must have converted it.
  EXPECT_EQ(fake.lookedUp[0].localPort, 40000);
  EXPECT_EQ(fake.lookedUp[0].remotePort, 22);
  EXPECT_EQ(fake.lookedUp[0].remote[3], 2);
}

TEST(ConnectionStatistics, CollectionIsOnAlwaysAndCannotBeSwitchedOff) {
  const auto row = row4(40000, 22);
  const std::array<std::uint8_t, 1> on{1}, off{0};
  // The bandwidth RW holds two 32-bit settings, at offsets 0 and 4. Enabling one and leaving the
  // other unchanged asks for nothing to be switched off, so it is accepted.
  std::array<std::uint8_t, abi::EStatsBandwidthRw::size> bandwidthOn{};
  putLE32(bandwidthOn.data(), abi::tcpBoolOptEnabled);
  putLE32(bandwidthOn.data() + 4, abi::tcpBoolOptUnchanged);
  fakes::FakeSource fake;
  fake.found = {socket4(40000, tcpEstablished, 12, 22), connectionNumbers, 0};
  EXPECT_EQ(collectStatistics(fake, false, row.data(), abi::estatsData, on.data(), 0, 1, 0),
            abi::errorSuccess);
  EXPECT_EQ(collectStatistics(fake, false, row.data(), abi::estatsBandwidth, bandwidthOn.data(), 0,
                              abi::EStatsBandwidthRw::size, 0),
            abi::errorSuccess);
  EXPECT_EQ(collectStatistics(fake, false, row.data(), abi::estatsPath, off.data(), 0, 1, 0),
            abi::errorNotSupported);
  // The first setting says unchanged, while the second stays 0 from the initialiser; that second
  // setting is what gets refused.
  std::array<std::uint8_t, abi::EStatsBandwidthRw::size> inboundOff{};
  putLE32(inboundOff.data(), abi::tcpBoolOptUnchanged);
  EXPECT_EQ(collectStatistics(fake, false, row.data(), abi::estatsBandwidth, inboundOff.data(), 0,
                              abi::EStatsBandwidthRw::size, 0),
            abi::errorNotSupported);
  EXPECT_EQ(collectStatistics(fake, false, row.data(), abi::estatsPath, nullptr, 0, 1, 0),
            abi::errorInvalidParameter);
  // The last argument is 4 where the other calls pass 0, and that alone makes the call invalid.
  EXPECT_EQ(collectStatistics(fake, false, row.data(), abi::estatsPath, on.data(), 0, 1, 4),
            abi::errorInvalidParameter);
  // A size of 1 is enough for the data and path types above, but is shorter than the bandwidth RW.
  EXPECT_EQ(
      collectStatistics(fake, false, row.data(), abi::estatsBandwidth, bandwidthOn.data(), 0, 1, 0),
      abi::errorInvalidUserBuffer);
  // Replaced only now, because the successful calls above need the connection to be found. The
  // request itself is the one that succeeded first, so the answer comes from the look-up.
  fake.found = {{}, {}, ENOENT};
  EXPECT_EQ(collectStatistics(fake, false, row.data(), abi::estatsData, on.data(), 0, 1, 0),
            abi::errorNotFound);
}

}  // namespace
}  // namespace iphelper::platform::library
