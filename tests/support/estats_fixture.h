#pragma once

// One connection's extended TCP statistics as Windows keeps them, in its
// structures and units, for the fake library and the fixture libraries under
// Wine alike. What the module makes of them (tests/process/iphelper):
//   receiveQueue 256, sendQueue 3500, unsentBytes 500,
//   bytesSent 1048576, bytesReceived 4096, segmentsSent 900,
//   segmentsReceived 800, retransmittedSegments 7, smoothedRtt 12000 (12 ms),
//   rttVariance 2900 (FineRtt's, not Path's 3 ms), minimumRtt 11000,
//   congestionWindow 65536, maxSegmentSize 1460, peerReceiveWindow 131072,
//   deliveryRate 10000000 (80 Mbit/s), receiveWindowLimitedTime 25000 (25 ms);
//   no busy time, send buffer limited time or accept queue.

#include <cstdint>
#include <cstring>

#include "platform/iphlpapi_abi.h"

namespace iphelper::testing {

inline void putFixture32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, sizeof v); }
inline void putFixture64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, sizeof v); }

// Fills the RW of `type` (where not null) with its collection on or off, and
// its ROD (where not null) with the fixture's numbers; answers 0, or 87 for a
// type without them. Little-endian hosts only, as Windows is.
inline std::uint32_t fixtureEStats(std::uint32_t type, std::uint8_t* rw, std::uint8_t* rod,
                                   bool on = true) {
  if (rw != nullptr) {
    if (type == abi::estatsBandwidth) {
      putFixture32(rw + abi::EStatsBandwidthRw::enableCollectionOutbound,
                   on ? abi::tcpBoolOptEnabled : abi::tcpBoolOptDisabled);
      putFixture32(rw + abi::EStatsBandwidthRw::enableCollectionInbound, abi::tcpBoolOptDisabled);
    } else {
      rw[abi::EStatsRw::enableCollection] = on ? 1 : 0;
    }
  }
  if (rod == nullptr) return abi::errorSuccess;
  switch (type) {
    case abi::estatsData:
      putFixture64(rod + abi::EStatsDataRod::thruBytesAcked, 1048576);
      putFixture64(rod + abi::EStatsDataRod::thruBytesReceived, 4096);
      putFixture64(rod + abi::EStatsDataRod::segsOut, 900);
      putFixture64(rod + abi::EStatsDataRod::segsIn, 800);
      return abi::errorSuccess;
    case abi::estatsSndCong:
      putFixture32(rod + abi::EStatsSndCongRod::curCwnd, 65536);
      putFixture32(rod + abi::EStatsSndCongRod::sndLimTimeRwin, 25);
      putFixture32(rod + abi::EStatsSndCongRod::sndLimTimeSnd, 99);  // not the send buffer's
      return abi::errorSuccess;
    case abi::estatsPath:
      putFixture32(rod + abi::EStatsPathRod::pktsRetrans, 7);
      putFixture32(rod + abi::EStatsPathRod::smoothedRtt, 12);
      putFixture32(rod + abi::EStatsPathRod::rttVar, 3);
      putFixture32(rod + abi::EStatsPathRod::minRtt, 10);
      putFixture32(rod + abi::EStatsPathRod::curMss, 1460);
      return abi::errorSuccess;
    case abi::estatsSendBuff:
      putFixture64(rod + abi::EStatsSendBuffRod::curRetxQueue, 3000);
      putFixture64(rod + abi::EStatsSendBuffRod::curAppWQueue, 500);
      return abi::errorSuccess;
    case abi::estatsRec: putFixture64(rod + abi::EStatsRecRod::curAppRQueue, 256); return 0;
    case abi::estatsObsRec: putFixture32(rod + abi::EStatsObsRecRod::curRwinRcvd, 131072); return 0;
    case abi::estatsBandwidth:
      putFixture64(rod + abi::EStatsBandwidthRod::outboundBandwidth, 80000000);
      return abi::errorSuccess;
    case abi::estatsFineRtt:
      putFixture32(rod + abi::EStatsFineRttRod::rttVar, 2900);
      putFixture32(rod + abi::EStatsFineRttRod::minRtt, 11000);
      return abi::errorSuccess;
    default: return abi::errorInvalidParameter;
  }
}

}  // namespace iphelper::testing
