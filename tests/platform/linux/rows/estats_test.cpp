// A socket's numbers in rows: the statistics layouts' records beside their
// rows, and Windows' extended TCP statistics filled from them.

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "platform/byteorder.h"
#include "platform/iphlpapi_abi.h"
#include "platform/linux/rows/estats.h"
#include "platform/linux/rows/table_writer.h"

namespace iphelper::platform::rows {
namespace {

using kernel::SocketRecord;
using kernel::SocketStatistics;
using Record = abi::StatisticsRecord;
using platform::readLE32;
using platform::readLE64;

// Builds a SocketStatistics from pairs of number and value. A number listed with the value 0 still
// counts as given: the sendQueue of 0 in the first test below must have its bit set in the record.
SocketStatistics numbers(std::initializer_list<std::pair<Record::Number, std::uint64_t>> given) {
  SocketStatistics s;
  for (const auto& [n, v] : given) s.set(n, v);
  return s;
}

// Every number a connection can have.
const SocketStatistics connection = numbers({
    {Record::receiveQueue, 4000},
    {Record::sendQueue, 9000},
    {Record::unsentBytes, 1000},
    {Record::bytesSent, 5000000000},
    {Record::bytesReceived, 123456},
    {Record::segmentsSent, 700},
    {Record::segmentsReceived, 600},
    {Record::retransmittedSegments, 5},
    {Record::smoothedRtt, 12345},
    {Record::rttVariance, 2500},
    {Record::minimumRtt, 9000},
    {Record::congestionWindow, 14480},
    {Record::maxSegmentSize, 1448},
    {Record::peerReceiveWindow, 262144},
    {Record::deliveryRate, 1250000},
    {Record::busyTime, 90000},
    {Record::receiveWindowLimitedTime, 7600},
    {Record::sendBufferLimitedTime, 100},
});

TEST(StatisticsRows, EachRowCarriesItsSocketsNumbersAndIsNamedWithoutThem) {
  SocketRecord udp;
  udp.family = AF_INET;
  udp.local = {127, 0, 0, 1};
  udp.localPort = 53;
  udp.state = kernel::tcpClose;
  // Two sightings of one socket without inode, with other numbers: one row.
  Rows rows;
  // Both sightings have the same ends and no inode, and only receiveQueue differs. If the numbers
  // took part in the comparison, 768 against 1536 would leave two rows for one socket.
  const SocketStatistics first = numbers({{Record::receiveQueue, 768}, {Record::sendQueue, 0}});
  const SocketStatistics later = numbers({{Record::receiveQueue, 1536}, {Record::sendQueue, 0}});
  rows.append(udpStatisticsLayout, udp, &first);
  rows.append(udpStatisticsLayout, udp, &later);
  // Another port makes this a row of its own, so it must survive dropDuplicates beside the one for
  // port 53.
  udp.localPort = 54;
  rows.append(udpStatisticsLayout, udp);  // a socket that came without numbers
  // append merges nothing: all three rows are there until dropDuplicates runs.
  ASSERT_EQ(rows.bytes.size(), 3 * abi::UdpStatisticsRow::size);
  dropDuplicates(udpStatisticsLayout, rows);
  ASSERT_EQ(rows.count, 2u);
  const std::uint8_t* record = rows.bytes.data() + abi::UdpStatisticsRow::statistics;
  EXPECT_EQ(readLE64(record + Record::given),
            (std::uint64_t{1} << Record::receiveQueue) | (std::uint64_t{1} << Record::sendQueue));
  // 768 and not 1536: the first sighting stays, with its own numbers, and those of the dropped row
  // are not carried over.
  EXPECT_EQ(readLE64(record + Record::valueAt(Record::receiveQueue)), 768u);
  // One whole row further on from the first row's record is the second row's record.
  const std::uint8_t* none = record + abi::UdpStatisticsRow::size;
  // The mask of given numbers is part of these bytes, so a row without numbers says that none were
  // given, not that they were measured as 0.
  for (std::size_t i = 0; i < Record::size; ++i) EXPECT_EQ(none[i], 0) << i;
  // The padding between the row and its record is 0.
  EXPECT_EQ(readLE32(rows.bytes.data() + abi::UdpPeerRow::size), 0u);
}

TEST(StatisticsRows, WriteStatisticsPutsEachNumberAtItsPlace) {
  std::array<std::uint8_t, Record::size> out{};
  writeStatistics(connection, out.data());
  EXPECT_EQ(readLE64(out.data() + Record::given), connection.given);
  // Larger than 32 bits can hold: cut to 32 bits, 5000000000 would read back as 705032704.
  EXPECT_EQ(readLE64(out.data() + Record::valueAt(Record::bytesSent)), 5000000000u);
  EXPECT_EQ(readLE64(out.data() + Record::valueAt(Record::sendBufferLimitedTime)), 100u);
  // connection has no acceptQueue. Its place reads 0, and only the missing bit in given tells this
  // from a real 0.
  EXPECT_EQ(readLE64(out.data() + Record::valueAt(Record::acceptQueue)), 0u);
}

TEST(EStats, TheRowNamesTheConnectionsEnds) {
  std::array<std::uint8_t, abi::Tcp6ConnectionRow::size> row{};
  using R6 = abi::Tcp6ConnectionRow;
  putLE32(row.data() + R6::state, 5);
  // Bytes 0, 1 and 15 alone are set, which makes fe80::7. The checks on both ends of the address
  // catch a copy that is too short or shifted.
  row[R6::localAddr] = 0xfe;
  row[R6::localAddr + 1] = 0x80;
  row[R6::localAddr + 15] = 7;
  // The scope id is a little-endian number, unlike the ports, and comes back as the record's
  // interface.
  putLE32(row.data() + R6::localScopeId, 3);
  // Ports lie in network order, high byte first: 0x01 0xbb is 1 * 256 + 187 = 443. The remote port
  // below, 0xc3 0x50, is 195 * 256 + 80 = 50000.
  row[R6::localPort] = 0x01;
  row[R6::localPort + 1] = 0xbb;
  row[R6::remoteAddr] = 0xfe;
  row[R6::remoteAddr + 15] = 9;
  row[R6::remotePort] = 0xc3;
  row[R6::remotePort + 1] = 0x50;
  const SocketRecord ends6 = connectionEnds(true, row.data());
  EXPECT_EQ(ends6.family, AF_INET6);
  EXPECT_EQ(ends6.local[1], 0x80);
  EXPECT_EQ(ends6.local[15], 7);
  EXPECT_EQ(ends6.remote[15], 9);
  EXPECT_EQ(ends6.localPort, 443);
  EXPECT_EQ(ends6.remotePort, 50000);
  EXPECT_EQ(ends6.interface, 3u);

  std::array<std::uint8_t, abi::TcpConnectionRow::size> row4{};
  using R4 = abi::TcpConnectionRow;
  row4[R4::localAddr] = 127;
  row4[R4::localAddr + 3] = 1;
  // The high byte stays 0, so the port is 22; read in the wrong order it would be 5632.
  row4[R4::localPort + 1] = 22;
  row4[R4::remoteAddr] = 10;
  row4[R4::remotePort] = 0xff;
  row4[R4::remotePort + 1] = 0xfe;
  row4[R4::remotePort + 2] = 0xee;  // beyond the port: not read
  const SocketRecord ends4 = connectionEnds(false, row4.data());
  EXPECT_EQ(ends4.family, AF_INET);
  EXPECT_EQ(ends4.local[0], 127);
  EXPECT_EQ(ends4.local[3], 1);
  EXPECT_EQ(ends4.remote[0], 10);
  EXPECT_EQ(ends4.localPort, 22);
  EXPECT_EQ(ends4.remotePort, 65534);
  // The IPv4 row has no scope field to take an interface from.
  EXPECT_EQ(ends4.interface, 0u);
}

// A field of a ROD: where, how wide, and what it holds.
struct Field {
  // Offset in bytes from the start of the ROD.
  std::size_t at;
  int width;  // 4 or 8 bytes
  // In the unit the ROD uses, after conversion from the one in connection.
  std::uint64_t value;
};

TEST(EStats, EachTypesRodHoldsTheNumbersInWindowsUnits) {
  // The expected values follow from connection. Times in milliseconds are cut, not rounded: 12345
  // microseconds give 12, 2500 give 2 and 7600 give 7. curRetxQueue is what was sent but still
  // queued, 9000 - 1000 = 8000. The delivery rate of 1250000 bytes per second becomes 10000000
  // bits. FineRtt alone keeps microseconds.
  const struct {
    const char* name;
    std::uint32_t type;
    std::vector<Field> fields;
  } cases[] = {
      {"Data",
       abi::estatsData,
       {{abi::EStatsDataRod::thruBytesAcked, 8, 5000000000},
        {abi::EStatsDataRod::thruBytesReceived, 8, 123456},
        {abi::EStatsDataRod::segsOut, 8, 700},
        {abi::EStatsDataRod::segsIn, 8, 600}}},
      {"SndCong: bytes, and milliseconds",
       abi::estatsSndCong,
       {{abi::EStatsSndCongRod::curCwnd, 4, 14480}, {abi::EStatsSndCongRod::sndLimTimeRwin, 4, 7}}},
      {"Path: milliseconds",
       abi::estatsPath,
       {{abi::EStatsPathRod::pktsRetrans, 4, 5},
        {abi::EStatsPathRod::smoothedRtt, 4, 12},
        {abi::EStatsPathRod::rttVar, 4, 2},
        {abi::EStatsPathRod::curMss, 4, 1448}}},
      {"SendBuff: sent and unsent",
       abi::estatsSendBuff,
       {{abi::EStatsSendBuffRod::curRetxQueue, 8, 8000},
        {abi::EStatsSendBuffRod::curAppWQueue, 8, 1000}}},
      {"Rec", abi::estatsRec, {{abi::EStatsRecRod::curAppRQueue, 8, 4000}}},
      {"ObsRec", abi::estatsObsRec, {{abi::EStatsObsRecRod::curRwinRcvd, 4, 262144}}},
      {"Bandwidth: bits per second",
       abi::estatsBandwidth,
       {{abi::EStatsBandwidthRod::outboundBandwidth, 8, 10000000}}},
      {"FineRtt: microseconds",
       abi::estatsFineRtt,
       {{abi::EStatsFineRttRod::rttVar, 4, 2500}, {abi::EStatsFineRttRod::minRtt, 4, 9000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EStatsSizes sizes = estatsSizes(c.type);
    // A ROD size of 0 marks a type that is not supported, as the end of this test shows, so there
    // would be nothing to check.
    ASSERT_NE(sizes.rod, 0u);
    // Filled with 0xaa, so that a byte writeEStats leaves untouched shows up as neither a value
    // nor 0.
    std::vector<std::uint8_t> rw(sizes.rw, 0xaa), rod(sizes.rod, 0xaa);
    ASSERT_EQ(writeEStats(c.type, connection, rw.data(), rod.data()), abi::errorSuccess);
    // Marks the bytes that belong to an expected field; the loop after it demands 0 of the others.
    std::vector<bool> read(rod.size());
    for (const auto& f : c.fields) {
      EXPECT_EQ(f.width == 8 ? readLE64(rod.data() + f.at) : readLE32(rod.data() + f.at), f.value)
          << "at " << f.at;
      for (int i = 0; i < f.width; ++i) read[f.at + i] = true;
    }
    // The fields this library does not keep are 0, never another's bytes.
    for (std::size_t i = 0; i < rod.size(); ++i) {
      EXPECT_TRUE(read[i] || rod[i] == 0) << "at " << i;
    }
    // Bandwidth has a 32-bit setting for each direction where the other types have a one-byte
    // flag. Only outbound is on, since the delivery rate says nothing about receiving.
    if (c.type == abi::estatsBandwidth) {
      EXPECT_EQ(readLE32(rw.data() + abi::EStatsBandwidthRw::enableCollectionOutbound),
                abi::tcpBoolOptEnabled);
      EXPECT_EQ(readLE32(rw.data() + abi::EStatsBandwidthRw::enableCollectionInbound),
                abi::tcpBoolOptDisabled);
    } else {
      EXPECT_EQ(rw[abi::EStatsRw::enableCollection], 1);
    }
  }
  EXPECT_EQ(estatsSizes(abi::estatsSynOpts).rod, 0u);
  EXPECT_EQ(estatsSizes(abi::estatsMaximum).rw, 0u);
}

TEST(EStats, ATypeWhoseNumbersTheKernelDidNotGiveIsNotSupported) {
  // An older kernel's socket: no peer window, no limited times, no delivery
  // rate; a listener's: only its accept queue.
  SocketStatistics older = connection;
  // Only the bits in given are cleared and the values stay in place, so writeEStats must decide by
  // the bit and not by whether a value is 0.
  for (const auto n : {Record::peerReceiveWindow, Record::deliveryRate,
                       Record::receiveWindowLimitedTime, Record::busyTime}) {
    older.given &= ~(std::uint64_t{1} << n);
  }
  const SocketStatistics listener =
      numbers({{Record::acceptQueue, 1}, {Record::acceptQueueLimit, 5}});
  const struct {
    std::uint32_t type;
    // A type succeeds only with all the numbers it needs. SndCong fails for the older socket
    // although its congestion window is still given, because the limited times are not.
    std::uint32_t older, listener;
  } cases[] = {
      {abi::estatsData, abi::errorSuccess, abi::errorNotSupported},
      {abi::estatsSndCong, abi::errorNotSupported, abi::errorNotSupported},
      {abi::estatsPath, abi::errorSuccess, abi::errorNotSupported},
      {abi::estatsSendBuff, abi::errorSuccess, abi::errorNotSupported},
      {abi::estatsRec, abi::errorSuccess, abi::errorNotSupported},
      {abi::estatsObsRec, abi::errorNotSupported, abi::errorNotSupported},
      {abi::estatsBandwidth, abi::errorNotSupported, abi::errorNotSupported},
      {abi::estatsFineRtt, abi::errorSuccess, abi::errorNotSupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    std::vector<std::uint8_t> rod(estatsSizes(c.type).rod, 0xaa);
    // A null RW asks for the ROD alone; the last call of this loop does the reverse.
    EXPECT_EQ(writeEStats(c.type, older, nullptr, rod.data()), c.older);
    EXPECT_EQ(writeEStats(c.type, listener, nullptr, rod.data()), c.listener);
    if (c.older != abi::errorSuccess) {
      // Both calls have failed by now, so the fill byte shows that a refusal is decided before the
      // ROD is touched.
      EXPECT_EQ(rod[0], 0xaa);  // left as it was
    }
    // Only the RW asked for: the collection is on, whatever the numbers.
    std::vector<std::uint8_t> rw(estatsSizes(c.type).rw);
    // The listener was refused every ROD above, yet the RW succeeds, because it needs none of the
    // socket's numbers.
    EXPECT_EQ(writeEStats(c.type, listener, rw.data(), nullptr), abi::errorSuccess);
  }
}

}  // namespace
}  // namespace iphelper::platform::rows
