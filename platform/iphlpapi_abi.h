#pragma once

// The numbers of the Windows IP Helper interface that this project speaks:
// the four owner-pid row layouts, the table classes, the address families,
// the extended TCP statistics and the Windows codes in use; the TCP states are public, in
// <iphelper/tcp_state.h>. Every reader and writer of a table (the module's decoder and query,
// Linux's own library, the tests' fakes and fixtures, the benchmarks) takes them from here. Pure
// numbers: no OS header.

#include <cstddef>
#include <cstdint>

#include <iphelper/tcp_state.h>

namespace iphelper::abi {

// The entry count in the first four bytes of every table.
inline constexpr std::size_t countSize = 4;

// Byte offsets of the four row layouts behind the entry count. Numbers are
// little-endian; addresses and ports are in network order, a port in the first
// two bytes of its 32-bit field.
struct TcpRow {  // MIB_TCPROW_OWNER_PID
  static constexpr std::size_t size = 24, addressSize = 4, state = 0, localAddr = 4, localPort = 8,
                               remoteAddr = 12, remotePort = 16, owningPid = 20;
};
struct Tcp6Row {  // MIB_TCP6ROW_OWNER_PID
  static constexpr std::size_t size = 56, addressSize = 16, localAddr = 0, localScopeId = 16,
                               localPort = 20, remoteAddr = 24, remoteScopeId = 40, remotePort = 44,
                               state = 48, owningPid = 52;
};
struct UdpRow {  // MIB_UDPROW_OWNER_PID
  static constexpr std::size_t size = 12, addressSize = 4, localAddr = 0, localPort = 4,
                               owningPid = 8;
};
struct Udp6Row {  // MIB_UDP6ROW_OWNER_PID
  static constexpr std::size_t size = 28, addressSize = 16, localAddr = 0, localScopeId = 16,
                               localPort = 20, owningPid = 24;
};

// The project's own UDP rows with the peer of a connected socket (port and
// address 0 for none): Linux's own library gives them for the table class
// udpTableOwnerPidPeer, which Windows refuses; the listing never asks.
struct UdpPeerRow {
  static constexpr std::size_t size = 20, addressSize = 4, localAddr = 0, localPort = 4,
                               owningPid = 8, remoteAddr = 12, remotePort = 16;
};
struct Udp6PeerRow {
  static constexpr std::size_t size = 52, addressSize = 16, localAddr = 0, localScopeId = 16,
                               localPort = 20, owningPid = 24, remoteAddr = 28, remoteScopeId = 44,
                               remotePort = 48;
};

// The project's own record of one socket's numbers, behind each row of the
// statistics table classes below: a 64-bit mask of the numbers given (bit n
// for number n), then every number as a 64-bit value, 0 where it is not
// given. Bytes, bytes per second and microseconds; the public
// iphelper::ConnectionStatistics says what each one is.
struct StatisticsRecord {
  enum Number : std::uint8_t {
    receiveQueue,
    sendQueue,
    unsentBytes,
    acceptQueue,
    acceptQueueLimit,
    bytesSent,
    bytesReceived,
    segmentsSent,
    segmentsReceived,
    retransmittedSegments,
    smoothedRtt,
    rttVariance,
    minimumRtt,
    congestionWindow,
    maxSegmentSize,
    peerReceiveWindow,
    deliveryRate,
    busyTime,
    receiveWindowLimitedTime,
    sendBufferLimitedTime,
    count
  };
  static constexpr std::size_t given = 0;
  [[nodiscard]] static constexpr std::size_t valueAt(unsigned number) { return 8 + 8 * number; }
  static constexpr std::size_t size = 8 + 8 * std::size_t{count};
};
static_assert(StatisticsRecord::count <= 64, "one bit of the mask a number");

// The rows of the project's own statistics table classes: the owner-pid row
// (UDP's with its peer), padded to 8 bytes, then its StatisticsRecord.
struct TcpStatisticsRow : TcpRow {
  static constexpr std::size_t statistics = 24, size = statistics + StatisticsRecord::size;
};
struct Tcp6StatisticsRow : Tcp6Row {
  static constexpr std::size_t statistics = 56, size = statistics + StatisticsRecord::size;
};
struct UdpStatisticsRow : UdpPeerRow {
  static constexpr std::size_t statistics = 24, size = statistics + StatisticsRecord::size;
};
struct Udp6StatisticsRow : Udp6PeerRow {
  static constexpr std::size_t statistics = 56, size = statistics + StatisticsRecord::size;
};
template <class Row, class Base>
constexpr bool recordAfter =
    Row::statistics >= Base::size&& Row::statistics % 8 == 0 && Row::statistics - Base::size < 8;
static_assert(recordAfter<TcpStatisticsRow, TcpRow> && recordAfter<Tcp6StatisticsRow, Tcp6Row> &&
              recordAfter<UdpStatisticsRow, UdpPeerRow> &&
              recordAfter<Udp6StatisticsRow, Udp6PeerRow>);

// Address families of the table calls: Windows' AF_INET and AF_INET6.
inline constexpr std::uint32_t afInet = 2;
inline constexpr std::uint32_t afInet6 = 23;

// Table classes: TCP_TABLE_OWNER_PID_LISTENER, _CONNECTIONS and _ALL;
// UDP_TABLE_OWNER_PID; the project's own classes, far beyond Windows' (0 to
// 8 for TCP, 0 to 2 for UDP): UDP with peers (UdpPeerRow, Udp6PeerRow), and
// every TCP socket and every UDP socket with peers, each row with its
// statistics (TcpStatisticsRow ... Udp6StatisticsRow).
inline constexpr std::uint32_t tcpTableOwnerPidListener = 3;
inline constexpr std::uint32_t tcpTableOwnerPidConnections = 4;
inline constexpr std::uint32_t tcpTableOwnerPidAll = 5;
inline constexpr std::uint32_t udpTableOwnerPid = 1;
inline constexpr std::uint32_t udpTableOwnerPidPeer = 0x69700001;
inline constexpr std::uint32_t tcpTableOwnerPidAllStatistics = 0x69700002;
inline constexpr std::uint32_t udpTableOwnerPidPeerStatistics = 0x69700003;

// Extended TCP statistics: GetPerTcpConnectionEStats and
// SetPerTcpConnectionEStats with their IPv6 twins, each taking the row of one
// connection (MIB_TCPROW, MIB_TCP6ROW: the state first, then the ends, as in
// the tables) and a TCP_ESTATS_TYPE; the version-0 read/write (RW) and
// read-only dynamic (ROD) structures of the types read, at their x86-64
// offsets, with the fields read. The RW of every type but Bandwidth is one
// BOOLEAN, EnableCollection; Bandwidth's holds two TCP_BOOLEAN_OPTIONAL.
struct TcpConnectionRow {  // MIB_TCPROW
  static constexpr std::size_t size = 20, addressSize = 4, state = 0, localAddr = 4, localPort = 8,
                               remoteAddr = 12, remotePort = 16;
};
struct Tcp6ConnectionRow {  // MIB_TCP6ROW
  static constexpr std::size_t size = 52, addressSize = 16, state = 0, localAddr = 4,
                               localScopeId = 20, localPort = 24, remoteAddr = 28,
                               remoteScopeId = 44, remotePort = 48;
};
static_assert(TcpConnectionRow::remotePort + 4 == TcpConnectionRow::size);
static_assert(Tcp6ConnectionRow::remotePort + 4 == Tcp6ConnectionRow::size);

// TCP_ESTATS_TYPE.
inline constexpr std::uint32_t estatsSynOpts = 0;
inline constexpr std::uint32_t estatsData = 1;
inline constexpr std::uint32_t estatsSndCong = 2;
inline constexpr std::uint32_t estatsPath = 3;
inline constexpr std::uint32_t estatsSendBuff = 4;
inline constexpr std::uint32_t estatsRec = 5;
inline constexpr std::uint32_t estatsObsRec = 6;
inline constexpr std::uint32_t estatsBandwidth = 7;
inline constexpr std::uint32_t estatsFineRtt = 8;
inline constexpr std::uint32_t estatsMaximum = 9;

struct EStatsRw {  // TCP_ESTATS_DATA_RW_v0 and the others but Bandwidth's
  static constexpr std::size_t size = 1, enableCollection = 0;
};
struct EStatsBandwidthRw {  // TCP_ESTATS_BANDWIDTH_RW_v0
  static constexpr std::size_t size = 8, enableCollectionOutbound = 0, enableCollectionInbound = 4;
};
// TCP_BOOLEAN_OPTIONAL.
inline constexpr std::uint32_t tcpBoolOptDisabled = 0;
inline constexpr std::uint32_t tcpBoolOptEnabled = 1;
inline constexpr std::uint32_t tcpBoolOptUnchanged = 0xFFFFFFFF;

// 64-bit counters.
struct EStatsDataRod {  // TCP_ESTATS_DATA_ROD_v0
  static constexpr std::size_t size = 96, segsOut = 32, segsIn = 40, thruBytesAcked = 72,
                               thruBytesReceived = 88;
};
// 32-bit: milliseconds and bytes.
struct EStatsSndCongRod {  // TCP_ESTATS_SND_CONG_ROD_v0
  static constexpr std::size_t size = 88, sndLimTimeRwin = 4, sndLimTimeSnd = 36, curCwnd = 60;
};
// 32-bit: segments, milliseconds and bytes.
struct EStatsPathRod {  // TCP_ESTATS_PATH_ROD_v0
  static constexpr std::size_t size = 160, pktsRetrans = 20, smoothedRtt = 108, rttVar = 112,
                               minRtt = 120, curMss = 144;
};
// SIZE_T: 64-bit bytes.
struct EStatsSendBuffRod {  // TCP_ESTATS_SEND_BUFF_ROD_v0
  static constexpr std::size_t size = 32, curRetxQueue = 0, curAppWQueue = 16;
};
struct EStatsRecRod {  // TCP_ESTATS_REC_ROD_v0; CurAppRQueue is a SIZE_T
  static constexpr std::size_t size = 72, curAppRQueue = 48;
};
struct EStatsObsRecRod {  // TCP_ESTATS_OBS_REC_ROD_v0; 32-bit bytes
  static constexpr std::size_t size = 16, curRwinRcvd = 0;
};
struct EStatsBandwidthRod {  // TCP_ESTATS_BANDWIDTH_ROD_v0; 64-bit bits per second
  static constexpr std::size_t size = 40, outboundBandwidth = 0;
};
struct EStatsFineRttRod {  // TCP_ESTATS_FINE_RTT_ROD_v0; 32-bit microseconds
  static constexpr std::size_t size = 16, rttVar = 0, minRtt = 8;
};
// The fields after the last one read fill each ROD to its size, padded to 8
// bytes (tests/process/iphelper/iphelper_windows_test.cpp holds every
// offset here to <tcpestats.h> and <tcpmib.h>).
static_assert(EStatsDataRod::thruBytesReceived + 8 == EStatsDataRod::size);
// CurCwnd and five more, then 4 bytes of padding.
static_assert(EStatsSndCongRod::curCwnd + 28 == EStatsSndCongRod::size);
// CurMss, MaxMss, MinMss, SpuriousRtoDetections.
static_assert(EStatsPathRod::curMss + 16 == EStatsPathRod::size);
static_assert(EStatsSendBuffRod::curAppWQueue + 16 == EStatsSendBuffRod::size);
// CurAppRQueue, MaxAppRQueue, WinScaleSent padded to 8.
static_assert(EStatsRecRod::curAppRQueue + 24 == EStatsRecRod::size);
static_assert(EStatsFineRttRod::minRtt + 8 == EStatsFineRttRod::size);

// Windows codes.
inline constexpr std::uint32_t errorSuccess = 0;
inline constexpr std::uint32_t errorFileNotFound = 2;
inline constexpr std::uint32_t errorAccessDenied = 5;
inline constexpr std::uint32_t errorNotEnoughMemory = 8;
inline constexpr std::uint32_t errorGenFailure = 31;
inline constexpr std::uint32_t errorNotSupported = 50;
inline constexpr std::uint32_t errorInvalidParameter = 87;
inline constexpr std::uint32_t errorInsufficientBuffer = 122;
inline constexpr std::uint32_t errorModNotFound = 126;
inline constexpr std::uint32_t errorProcNotFound = 127;
inline constexpr std::uint32_t errorNotFound = 1168;
inline constexpr std::uint32_t errorInvalidUserBuffer = 1784;
inline constexpr std::uint32_t wsaTooManyOpenFiles = 10024;  // WSAEMFILE
inline constexpr std::uint32_t statusUnsuccessful = 0xC0000001;

// The project's own entry point of Linux's library, which Windows' lacks:
// IphelperWaysTaken(record, size) fills the WaysRecord at `record` (`size`
// bytes, WaysRecord::size or more) with how the process's table calls have
// been made, and answers errorSuccess, or errorInvalidParameter for a null
// record or a smaller size. Numbers are little-endian, a 64-bit count its
// low half first; the reason is UTF-8 text ended by a zero byte.
inline constexpr char waysTakenName[] = "IphelperWaysTaken";
struct WaysRecord {
  static constexpr std::size_t state = 0, serves = 4, tablesByNetlink = 8, tablesByIterators = 16,
                               ownersByScan = 24, ownersByIterators = 32, reason = 40,
                               reasonSize = 216, size = 256;
};
// WaysRecord's states (the module's IteratorState in this order) and the
// bits of what the loaded iterators serve.
inline constexpr std::uint32_t waysOff = 0, waysNotLoaded = 1, waysLoading = 2, waysLoaded = 3,
                               waysRefused = 4;
inline constexpr std::uint32_t servesTcpTables = 1, servesUdpTables = 2, servesOwners = 4;

}  // namespace iphelper::abi
