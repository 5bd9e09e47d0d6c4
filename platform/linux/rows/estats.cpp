/*
 * Converts both ways between Windows' byte layouts and the kernel's view of a socket, and keeps no
 * state between calls. On the way in, connectionEnds turns a caller's row into a record of the
 * connection's two ends. On the way out, writeEStats spreads the socket's numbers over the
 * structures of one statistics type. It checks no buffer lengths: estatsSizes tells how much room
 * each type takes. The two switches therefore have to cover the same types.
 */
#include "platform/linux/rows/estats.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "platform/byteorder.h"
#include "platform/iphlpapi_abi.h"

namespace iphelper::platform::rows {
namespace {

using kernel::SocketStatistics;
using platform::putLE32;
using platform::putLE64;
using Record = abi::StatisticsRecord;

// The first byte is the high one: 0x01 0xBB gives 1 * 256 + 187 = 443.
std::uint16_t readPort(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// Both row layouts share this code, with Row supplying offsets and address size as constants.
// `row` must reach to the end of the last field read.
template <class Row>
kernel::SocketRecord endsOf(const std::uint8_t* row, std::uint8_t family) {
  kernel::SocketRecord ends;
  ends.family = family;
  // An IPv4 address fills only the front of the array, which has room for an IPv6 one; the rest
  // stays as the record began.
  std::memcpy(ends.local.data(), row + Row::localAddr, Row::addressSize);
  std::memcpy(ends.remote.data(), row + Row::remoteAddr, Row::addressSize);
  ends.localPort = readPort(row + Row::localPort);
  ends.remotePort = readPort(row + Row::remotePort);
  // Decided at compile time, so a row type without a scope id need not declare one.
  if constexpr (requires { Row::localScopeId; })
    ends.interface = platform::readLE32(row + Row::localScopeId);
  return ends;
}

// A number as a 32-bit field holds it.
std::uint32_t field32(std::uint64_t value) {
  // Holds at the maximum instead of wrapping: 5,000,000,000 becomes 4,294,967,295, where a bare
  // cast would leave 705,032,704.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, 0xFFFFFFFF));
}

constexpr std::uint64_t microsecondsPerMillisecond = 1000;
constexpr std::uint64_t bitsPerByte = 8;

}  // namespace

kernel::SocketRecord connectionEnds(bool ipv6, const std::uint8_t* row) {
  return ipv6 ? endsOf<abi::Tcp6ConnectionRow>(row, AF_INET6)
              : endsOf<abi::TcpConnectionRow>(row, AF_INET);
}

EStatsSizes estatsSizes(std::uint32_t type) {
  switch (type) {
    case abi::estatsData: return {abi::EStatsRw::size, abi::EStatsDataRod::size};
    case abi::estatsSndCong: return {abi::EStatsRw::size, abi::EStatsSndCongRod::size};
    case abi::estatsPath: return {abi::EStatsRw::size, abi::EStatsPathRod::size};
    case abi::estatsSendBuff: return {abi::EStatsRw::size, abi::EStatsSendBuffRod::size};
    case abi::estatsRec: return {abi::EStatsRw::size, abi::EStatsRecRod::size};
    case abi::estatsObsRec: return {abi::EStatsRw::size, abi::EStatsObsRecRod::size};
    // Bandwidth has an RW of its own, with a switch for each direction; the other types share one.
    case abi::estatsBandwidth: return {abi::EStatsBandwidthRw::size, abi::EStatsBandwidthRod::size};
    case abi::estatsFineRtt: return {abi::EStatsRw::size, abi::EStatsFineRttRod::size};
    default: return {};
  }
}

// The RW is filled before the ROD's numbers are looked at, so `rw` is already written when the
// answer is not supported. In each case the check for missing numbers precedes the memset, which
// is what keeps `rod` untouched on that answer.
std::uint32_t writeEStats(std::uint32_t type, const SocketStatistics& numbers, std::uint8_t* rw,
                          std::uint8_t* rod) {
  if (rw != nullptr) {
    if (type == abi::estatsBandwidth) {
      // Linux estimates no inbound bandwidth.
      putLE32(rw + abi::EStatsBandwidthRw::enableCollectionOutbound, abi::tcpBoolOptEnabled);
      putLE32(rw + abi::EStatsBandwidthRw::enableCollectionInbound, abi::tcpBoolOptDisabled);
    } else {
      rw[abi::EStatsRw::enableCollection] = 1;
    }
  }
  if (rod == nullptr) return abi::errorSuccess;
  // One missing number refuses the whole ROD, so a caller never takes an absent number for a
  // measured 0.
  const auto given = [&numbers](std::initializer_list<Record::Number> wanted) {
    return std::all_of(wanted.begin(), wanted.end(),
                       [&numbers](Record::Number n) { return numbers.has(n); });
  };
  const auto get = [&numbers](Record::Number n) { return numbers.get(n); };
  switch (type) {
    case abi::estatsData: {
      using R = abi::EStatsDataRod;
      if (!given({Record::bytesSent, Record::bytesReceived, Record::segmentsSent,
                  Record::segmentsReceived}))
        return abi::errorNotSupported;
      std::memset(rod, 0, R::size);
      putLE64(rod + R::thruBytesAcked, get(Record::bytesSent));
      putLE64(rod + R::thruBytesReceived, get(Record::bytesReceived));
      putLE64(rod + R::segsOut, get(Record::segmentsSent));
      putLE64(rod + R::segsIn, get(Record::segmentsReceived));
      return abi::errorSuccess;
    }
    case abi::estatsSndCong: {
      using R = abi::EStatsSndCongRod;
      if (!given({Record::congestionWindow, Record::receiveWindowLimitedTime}))
        return abi::errorNotSupported;
      std::memset(rod, 0, R::size);
      putLE32(rod + R::curCwnd, field32(get(Record::congestionWindow)));
      // Divides before narrowing: 6,000,000,000 microseconds give 6,000,000 ms, where narrowing
      // first would give 4,294,967.
      putLE32(rod + R::sndLimTimeRwin,
              field32(get(Record::receiveWindowLimitedTime) / microsecondsPerMillisecond));
      return abi::errorSuccess;
    }
    case abi::estatsPath: {
      using R = abi::EStatsPathRod;
      if (!given({Record::retransmittedSegments, Record::smoothedRtt, Record::rttVariance,
                  Record::maxSegmentSize}))
        return abi::errorNotSupported;
      std::memset(rod, 0, R::size);
      putLE32(rod + R::pktsRetrans, field32(get(Record::retransmittedSegments)));
      // The division drops the fraction: 25,400 microseconds become 25 ms, and 900 become 0.
      putLE32(rod + R::smoothedRtt, field32(get(Record::smoothedRtt) / microsecondsPerMillisecond));
      putLE32(rod + R::rttVar, field32(get(Record::rttVariance) / microsecondsPerMillisecond));
      putLE32(rod + R::curMss, field32(get(Record::maxSegmentSize)));
      return abi::errorSuccess;
    }
    case abi::estatsSendBuff: {
      using R = abi::EStatsSendBuffRod;
      if (!given({Record::sendQueue, Record::unsentBytes})) return abi::errorNotSupported;
      std::memset(rod, 0, R::size);
      // Capped at the queue, so the unsigned subtraction below cannot wrap. With 3000 queued and
      // 1000 unsent, 2000 count as sent and waiting; with 1000 queued and 1500 unsent, the fields
      // get 0 and 1000.
      const std::uint64_t unsent = std::min(get(Record::unsentBytes), get(Record::sendQueue));
      putLE64(rod + R::curRetxQueue, get(Record::sendQueue) - unsent);
      putLE64(rod + R::curAppWQueue, unsent);
      return abi::errorSuccess;
    }
    case abi::estatsRec: {
      using R = abi::EStatsRecRod;
      if (!given({Record::receiveQueue})) return abi::errorNotSupported;
      std::memset(rod, 0, R::size);
      putLE64(rod + R::curAppRQueue, get(Record::receiveQueue));
      return abi::errorSuccess;
    }
    case abi::estatsObsRec: {
      using R = abi::EStatsObsRecRod;
      if (!given({Record::peerReceiveWindow})) return abi::errorNotSupported;
      std::memset(rod, 0, R::size);
      putLE32(rod + R::curRwinRcvd, field32(get(Record::peerReceiveWindow)));
      return abi::errorSuccess;
    }
    case abi::estatsBandwidth: {
      using R = abi::EStatsBandwidthRod;
      if (!given({Record::deliveryRate})) return abi::errorNotSupported;
      std::memset(rod, 0, R::size);
      // From bytes to bits: 1,250,000 becomes 10,000,000.
      putLE64(rod + R::outboundBandwidth, get(Record::deliveryRate) * bitsPerByte);
      return abi::errorSuccess;
    }
    case abi::estatsFineRtt: {
      using R = abi::EStatsFineRttRod;
      if (!given({Record::rttVariance, Record::minimumRtt})) return abi::errorNotSupported;
      std::memset(rod, 0, R::size);
      // Stays in microseconds, unlike the same variance in the path type: 900 is written as 900
      // here and as 0 there.
      putLE32(rod + R::rttVar, field32(get(Record::rttVariance)));
      putLE32(rod + R::minRtt, field32(get(Record::minimumRtt)));
      return abi::errorSuccess;
    }
    default: return abi::errorNotSupported;
  }
}

}  // namespace iphelper::platform::rows
