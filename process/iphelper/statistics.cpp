// Each endpoint's numbers: the statistics table classes of the project's own
// library, and Windows' extended TCP statistics, one connection at a time.

#include <iphelper/statistics.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "platform/byteorder.h"
#include "platform/syslib.h"
#include "process/iphelper/internal.h"

namespace iphelper {

// Reads connection tables together with numbers for each endpoint. GetTablesWithStatistics first
// asks for a table class whose rows carry the numbers; if the library refuses that class, it reads
// the plain table and asks for each TCP connection separately, with one call for each kind of
// statistics. StatisticsOf does the same for a single connection, and CollectStatistics switches
// on the collection that those separate calls depend on. The three share the handle check, the row
// that names a connection and the table of kinds. A number that was not obtained stays an empty
// optional, so it cannot be mistaken for a measured zero.
struct statisticsAccess {
  // The library of a valid handle; null for one that is not.
  static const IPHelper::Library* library(const IPHelper& iph) {
    const IPHelper::Library* lib = iph.library_.get();
    // The flag is looked at only after the null check, and a value other than 1 counts as invalid.
    // The pointer returned is borrowed from the handle and must not outlive it.
    if (lib == nullptr || lib->valid.load(std::memory_order_seq_cst) != 1) return nullptr;
    return lib;
  }
};

namespace {

using Record = abi::StatisticsRecord;
using Number = std::optional<std::uint64_t> ConnectionStatistics::*;

// Each number of the record, where ConnectionStatistics keeps it.
constexpr std::array<Number, Record::count> recordNumbers = [] {
  // Starts with null members, so that an index left out below is still null at the second
  // assertion and stops the build.
  std::array<Number, Record::count> n{};
  n[Record::receiveQueue] = &ConnectionStatistics::receiveQueue;
  n[Record::sendQueue] = &ConnectionStatistics::sendQueue;
  n[Record::unsentBytes] = &ConnectionStatistics::unsentBytes;
  n[Record::acceptQueue] = &ConnectionStatistics::acceptQueue;
  n[Record::acceptQueueLimit] = &ConnectionStatistics::acceptQueueLimit;
  n[Record::bytesSent] = &ConnectionStatistics::bytesSent;
  n[Record::bytesReceived] = &ConnectionStatistics::bytesReceived;
  n[Record::segmentsSent] = &ConnectionStatistics::segmentsSent;
  n[Record::segmentsReceived] = &ConnectionStatistics::segmentsReceived;
  n[Record::retransmittedSegments] = &ConnectionStatistics::retransmittedSegments;
  n[Record::smoothedRtt] = &ConnectionStatistics::smoothedRtt;
  n[Record::rttVariance] = &ConnectionStatistics::rttVariance;
  n[Record::minimumRtt] = &ConnectionStatistics::minimumRtt;
  n[Record::congestionWindow] = &ConnectionStatistics::congestionWindow;
  n[Record::maxSegmentSize] = &ConnectionStatistics::maxSegmentSize;
  n[Record::peerReceiveWindow] = &ConnectionStatistics::peerReceiveWindow;
  n[Record::deliveryRate] = &ConnectionStatistics::deliveryRate;
  n[Record::busyTime] = &ConnectionStatistics::busyTime;
  n[Record::receiveWindowLimitedTime] = &ConnectionStatistics::receiveWindowLimitedTime;
  n[Record::sendBufferLimitedTime] = &ConnectionStatistics::sendBufferLimitedTime;
  return n;
}();
// Holds only while ConnectionStatistics consists of nothing but these optionals: a field added
// there without a place in the record changes the size and stops the build.
static_assert(sizeof(ConnectionStatistics) == Record::count * sizeof(std::optional<std::uint64_t>),
              "every number of ConnectionStatistics has its place in the record");
static_assert(std::ranges::none_of(recordNumbers, [](Number n) { return n == nullptr; }),
              "every number of the record has its place in ConnectionStatistics");

using platform::readLE32;
using platform::readLE64;

// The times in ConnectionStatistics are in microseconds, while Windows gives these ones in
// milliseconds: 25 becomes 25000.
constexpr std::uint64_t microsecondsPerMillisecond = 1000;
constexpr std::uint64_t bitsPerByte = 8;

// One kind of Windows' extended statistics: its type, the sizes of its RW and
// ROD structures, and the numbers its ROD gives.
struct Kind {
  std::uint32_t type;
  std::size_t rwSize, rodSize;
  // Called only after the system's call succeeded and the RW said that collection is on. It writes
  // just its own numbers, so that the kinds add up in one ConnectionStatistics.
  void (*take)(const std::uint8_t* rod, ConnectionStatistics& s);
};

// In this order: FineRtt's variance, in microseconds, takes the place of Path's.
constexpr Kind kinds[] = {
    {abi::estatsData, abi::EStatsRw::size, abi::EStatsDataRod::size,
     [](const std::uint8_t* rod, ConnectionStatistics& s) {
       using R = abi::EStatsDataRod;
       // Counts the bytes that the peer has acknowledged, so data still in flight is not in it
       // yet.
       s.bytesSent = readLE64(rod + R::thruBytesAcked);
       s.bytesReceived = readLE64(rod + R::thruBytesReceived);
       s.segmentsSent = readLE64(rod + R::segsOut);
       s.segmentsReceived = readLE64(rod + R::segsIn);
     }},
    {abi::estatsSndCong, abi::EStatsRw::size, abi::EStatsSndCongRod::size,
     [](const std::uint8_t* rod, ConnectionStatistics& s) {
       using R = abi::EStatsSndCongRod;
       s.congestionWindow = readLE32(rod + R::curCwnd);
       // The constant has 64 bits, so the product does too: 5000000 milliseconds give 5000000000
       // microseconds, which 32 bits could not hold.
       s.receiveWindowLimitedTime = readLE32(rod + R::sndLimTimeRwin) * microsecondsPerMillisecond;
     }},
    {abi::estatsPath, abi::EStatsRw::size, abi::EStatsPathRod::size,
     [](const std::uint8_t* rod, ConnectionStatistics& s) {
       using R = abi::EStatsPathRod;
       s.retransmittedSegments = readLE32(rod + R::pktsRetrans);
       s.smoothedRtt = readLE32(rod + R::smoothedRtt) * microsecondsPerMillisecond;
       // Remains the answer only where FineRtt gives nothing, because its collection is off, it is
       // not supported or its call failed.
       s.rttVariance = readLE32(rod + R::rttVar) * microsecondsPerMillisecond;
       s.maxSegmentSize = readLE32(rod + R::curMss);
     }},
    {abi::estatsSendBuff, abi::EStatsRw::size, abi::EStatsSendBuffRod::size,
     [](const std::uint8_t* rod, ConnectionStatistics& s) {
       using R = abi::EStatsSendBuffRod;
       const std::uint64_t unsent = readLE64(rod + R::curAppWQueue);
       // The queue is what was sent but not acknowledged plus what was not sent yet: 3000 and 2000
       // bytes give a sendQueue of 5000, of which unsentBytes is 2000.
       s.sendQueue = readLE64(rod + R::curRetxQueue) + unsent;
       s.unsentBytes = unsent;
     }},
    {abi::estatsRec, abi::EStatsRw::size, abi::EStatsRecRod::size,
     [](const std::uint8_t* rod, ConnectionStatistics& s) {
       s.receiveQueue = readLE64(rod + abi::EStatsRecRod::curAppRQueue);
     }},
    {abi::estatsObsRec, abi::EStatsRw::size, abi::EStatsObsRecRod::size,
     [](const std::uint8_t* rod, ConnectionStatistics& s) {
       s.peerReceiveWindow = readLE32(rod + abi::EStatsObsRecRod::curRwinRcvd);
     }},
    {abi::estatsBandwidth, abi::EStatsBandwidthRw::size, abi::EStatsBandwidthRod::size,
     [](const std::uint8_t* rod, ConnectionStatistics& s) {
       // Windows estimates bandwidth in bits per second and the rate is kept in bytes: 1000000
       // becomes 125000. A remainder is dropped.
       s.deliveryRate = readLE64(rod + abi::EStatsBandwidthRod::outboundBandwidth) / bitsPerByte;
     }},
    {abi::estatsFineRtt, abi::EStatsRw::size, abi::EStatsFineRttRod::size,
     [](const std::uint8_t* rod, ConnectionStatistics& s) {
       using R = abi::EStatsFineRttRod;
       s.rttVariance = readLE32(rod + R::rttVar);
       const std::uint32_t least = readLE32(rod + R::minRtt);
       // A connection without a measurement yet has the largest number.
       if (least != 0xFFFFFFFF) s.minimumRtt = least;
     }},
};

// These two sizes must cover each entry of kinds, because askEachKind hands buffers of this size
// to the system together with the entry's own rwSize and rodSize. A new kind with a larger
// structure needs them raised, or the system would write past the buffers.
constexpr std::size_t largestRw = abi::EStatsBandwidthRw::size;
constexpr std::size_t largestRod = abi::EStatsPathRod::size;

// Whether the RW of `kind` says that its collection is on.
bool collecting(const Kind& kind, const std::uint8_t* rw) {
  // Bandwidth has a 32-bit setting for each direction where the other kinds have a single byte.
  // Only the outbound one matters here, since the kind's take reads nothing inbound.
  if (kind.type == abi::estatsBandwidth)
    return readLE32(rw + abi::EStatsBandwidthRw::enableCollectionOutbound) ==
           abi::tcpBoolOptEnabled;
  return rw[abi::EStatsRw::enableCollection] != 0;
}

// The row that names a TCP connection to the extended statistics: MIB_TCPROW
// for a connection over IPv4, MIB_TCP6ROW over IPv6.
struct ConnectionRow {
  // Sized for the IPv6 layout, with the IPv4 row at the front, and zeroed so that bytes putEnds
  // does not write are defined. The alignment lets the system read it as a structure.
  alignas(8) std::array<std::uint8_t, abi::Tcp6ConnectionRow::size> bytes{};
  bool ipv6 = false;
};

template <class Row>
void putEnds(const connectionEntry& e, std::uint8_t* row) {
  // The port goes in network byte order into the first two bytes of its field, and the rest stays
  // zero: 443 is 0x01BB and is stored as 01 BB.
  const auto putPort = [](std::uint8_t* p, std::uint16_t port) {
    p[0] = static_cast<std::uint8_t>(port >> 8);
    p[1] = static_cast<std::uint8_t>(port);
  };
  platform::putLE32(row + Row::state, static_cast<std::uint32_t>(e.State()));
  // Copies a fixed number of bytes for the layout, whatever the entry holds, so the caller must
  // pick the layout that matches the size of the addresses.
  std::memcpy(row + Row::localAddr, e.LocalIP().data(), Row::addressSize);
  putPort(row + Row::localPort, e.LocalPort());
  std::memcpy(row + Row::remoteAddr, e.RemoteIP().data(), Row::addressSize);
  putPort(row + Row::remotePort, e.RemotePort());
  // Chosen at compile time: a layout without scope fields skips this block, so the same template
  // serves both families.
  if constexpr (requires { Row::localScopeId; }) {
    platform::putLE32(row + Row::localScopeId, e.LocalScopeId());
    platform::putLE32(row + Row::remoteScopeId, e.RemoteScopeId());
  }
}

// The row of a TCP connection whose addresses have `ipv6`'s size.
ConnectionRow rowOf(const connectionEntry& e, bool ipv6) {
  ConnectionRow row;
  row.ipv6 = ipv6;
  if (ipv6) {
    putEnds<abi::Tcp6ConnectionRow>(e, row.bytes.data());
  } else {
    putEnds<abi::TcpConnectionRow>(e, row.bytes.data());
  }
  return row;
}

// What the calls for one connection gave.
struct OneConnection {
  ConnectionStatistics statistics;
  bool gone = false;          // no such connection: it closed
  bool off = false;           // a kind's collection is off
  std::uint32_t failure = 0;  // the first code of a call that failed otherwise
};

// One call of each kind for the connection of `row`.
OneConnection askEachKind(const platform::Procedure& get, const ConnectionRow& row) {
  OneConnection one;
  for (const Kind& kind : kinds) {
    // Fresh zeroed buffers for each kind, so that nothing left by the kind before can be taken for
    // an answer.
    std::array<std::uint8_t, largestRw> rw{};
    alignas(8) std::array<std::uint8_t, largestRod> rod{};
    using W = platform::Word;
    // The null pointer and the two zeros after the RW's size say that the static part is not
    // wanted; the RW tells whether collection is on and the ROD brings the numbers.
    const auto answer = static_cast<std::uint32_t>(
        get.call(reinterpret_cast<W>(row.bytes.data()), kind.type, reinterpret_cast<W>(rw.data()),
                 0, kind.rwSize, 0, 0, 0, reinterpret_cast<W>(rod.data()), 0, kind.rodSize)
            .result);
    // Ends the loop and drops what earlier kinds gave, since a connection that closed halfway
    // would leave an incomplete set.
    if (answer == abi::errorNotFound) return {{}, true, false, 0};
    // A kind that the system does not keep for this connection gives nothing.
    if (answer == abi::errorNotSupported) continue;
    if (answer != abi::errorSuccess) {
      // Only the first code is kept, and the loop goes on, so that one failing kind does not cost
      // the numbers of the others.
      if (one.failure == 0) one.failure = answer;
      continue;
    }
    // With collection off the ROD holds no measurements, so its numbers are left empty instead of
    // being read as zeros.
    if (!collecting(kind, rw.data())) {
      one.off = true;
      continue;
    }
    kind.take(rod.data(), one.statistics);
  }
  return one;
}

Error onlyTcpConnections() { return Error("statistics are kept for TCP connections only"); }

// The address size of a TCP connection, or 0 for an entry that is none.
std::size_t connectionAddressSize(const connectionEntry& e) {
  // Listeners and UDP endpoints are turned away here, before a row is built for them. For the
  // rest, 4 or 16 also tells the callers which family's functions to use, and an address of
  // another size gives 0.
  if (e.Protocol() != TCP || e.State() == TcpState::Listen) return 0;
  const std::size_t size = e.LocalIP().size();
  return size == 4 || size == 16 ? size : 0;
}

}  // namespace

ConnectionStatistics decodeStatisticsRecord(const std::uint8_t* record) {
  ConnectionStatistics s;
  // A bit mask of the numbers present: 5, binary 101, fills numbers 0 and 2 and leaves the others
  // empty, whatever their places in the record contain.
  const std::uint64_t given = readLE64(record + Record::given);
  for (unsigned n = 0; n < Record::count; ++n) {
    if (((given >> n) & 1) != 0) s.*recordNumbers[n] = readLE64(record + Record::valueAt(n));
  }
  return s;
}

// Pairs entries and numbers by index. A list of numbers may be shorter than its entries: with 3
// entries and 2 sets of numbers the third entry gets an empty set, and passing empty lists gives
// entries without numbers. Surplus numbers are ignored.
TablesWithStatistics withStatistics(Tables tables, std::vector<ConnectionStatistics> ofConnections,
                                    std::vector<ConnectionStatistics> ofListeners) {
  TablesWithStatistics out;
  const auto pair = [](std::vector<connectionEntry>& entries,
                       std::vector<ConnectionStatistics>& numbers,
                       std::vector<EntryWithStatistics>& into) {
    into.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      into.push_back({entries[i], i < numbers.size() ? numbers[i] : ConnectionStatistics{}});
    }
    entries = {};
    numbers = {};
  };
  pair(tables.connections, ofConnections, out.connections);
  pair(tables.listeners, ofListeners, out.listeners);
  out.err = std::move(tables.err);
  return out;
}

void statisticsOfEachConnection(const IPHelper& iph, std::uint8_t ipVersion,
                                TablesWithStatistics& tables) {
  const auto* lib = statisticsAccess::library(iph);
  // Returns without an error, as there is nothing to ask for; GetTablesWithStatistics has already
  // reported an invalid handle before it comes here.
  if (lib == nullptr || tables.connections.empty()) return;
  const bool ipv6 = ipVersion == IPv6;
  const auto [get, err] = ipv6 ? resolveOptional(*lib->getPerTcp6ConnectionEStats)
                               : resolveOptional(*lib->getPerTcpConnectionEStats);
  if (err) {
    // The entries stay usable: only the numbers are missing, so the table's own error is left
    // alone.
    tables.statisticsErr = err;
    return;
  }
  std::size_t off = 0;
  std::uint32_t failure = 0;
  for (auto& [entry, statistics] : tables.connections) {
    const OneConnection one = askEachKind(*get, rowOf(entry, ipv6));
    // A connection that closed after the table was read comes back empty. It keeps its entry and
    // counts neither as off nor as failed, since that is ordinary between two calls.
    statistics = one.statistics;
    // Counts connections, not kinds: one with all its kinds off adds 1.
    off += one.off ? 1 : 0;
    if (failure == 0) failure = one.failure;
  }
  // A failed call outranks collection being off, as there is room for one error only. The numbers
  // obtained remain in either case.
  if (failure != 0) {
    tables.statisticsErr =
        platform::Errorf("unexpected error: %s", {platform::systemErrorText(failure)});
  } else if (off != 0) {
    tables.statisticsErr =
        Error("statistics collection is off for " + std::to_string(off) + " of " +
              std::to_string(tables.connections.size()) + " connections");
  }
}

TablesWithStatistics GetTablesWithStatistics(const IPHelper& iph, std::uint8_t protocol,
                                             std::uint8_t ipVersion) {
  const auto* lib = statisticsAccess::library(iph);
  if (lib == nullptr) return {{}, {}, invalidHandleError(), {}};
  if (ipVersion != IPv4 && ipVersion != IPv6) return {{}, {}, Error("invalid protocol"), {}};
  // Another protocol gives an empty result without an error, while a wrong IP version was refused
  // above.
  if (protocol != TCP && protocol != UDP) return {};
  const platform::Word afClass = ipVersion == IPv4 ? abi::afInet : abi::afInet6;
  try {
    TablesWithStatistics tables;
    bool refused = false;
    const Error err = readTable(
        protocol == TCP ? *lib->getExtendedTcpTable : *lib->getExtendedUdpTable,
        protocol == TCP ? iphelper_TCP_TABLE_OWNER_PID_ALL_STATISTICS
                        : iphelper_UDP_TABLE_OWNER_PID_PEER_STATISTICS,
        afClass, statisticsRowSize(protocol, ipVersion),
        [&](std::span<const std::uint8_t> bytes, const DecodedBytes& release) {
          tables = decodeStatisticsTable(protocol, ipVersion, bytes, release);
        },
        &refused);
    if (!err) return tables;
    // Only a refusal of the table class leads to the slower way; another error would meet the
    // plain table as well and is returned as it is.
    if (!refused) return {{}, {}, err, {}};
    // A library without the classes (Windows' own): the table, then the
    // numbers of each connection, one call each.
    Tables plain = iph.GetTablesWithPeers(protocol, ipVersion);
    if (plain.err) return {{}, {}, plain.err, {}};
    tables = withStatistics(std::move(plain), {}, {});
    // UDP entries keep empty numbers without an error, since the extended statistics exist for TCP
    // alone.
    if (protocol == TCP) statisticsOfEachConnection(iph, ipVersion, tables);
    return tables;
  } catch (const std::bad_alloc&) {
    return {{}, {}, notEnoughMemory(), {}};
  }
}

FoundStatistics StatisticsOf(const IPHelper& iph, const connectionEntry& connection) {
  const auto* lib = statisticsAccess::library(iph);
  if (lib == nullptr) return {{}, invalidHandleError()};
  const std::size_t addressSize = connectionAddressSize(connection);
  if (addressSize == 0) return {{}, onlyTcpConnections()};
  const bool ipv6 = addressSize == 16;
  const auto [get, err] = ipv6 ? resolveOptional(*lib->getPerTcp6ConnectionEStats)
                               : resolveOptional(*lib->getPerTcpConnectionEStats);
  if (err) return {{}, err};
  const OneConnection one = askEachKind(*get, rowOf(connection, ipv6));
  // The order matters: a connection that is gone has no numbers, while after a failure or with
  // collection off the numbers of the other kinds are returned along with the error.
  if (one.gone) return {{}, Error("no such connection")};
  if (one.failure != 0) {
    return {one.statistics,
            platform::Errorf("unexpected error: %s", {platform::systemErrorText(one.failure)})};
  }
  if (one.off) return {one.statistics, Error("statistics collection is off for this connection")};
  return {one.statistics, {}};
}

Error CollectStatistics(const IPHelper& iph, const connectionEntry& connection) {
  const auto* lib = statisticsAccess::library(iph);
  if (lib == nullptr) return invalidHandleError();
  const std::size_t addressSize = connectionAddressSize(connection);
  if (addressSize == 0) return onlyTcpConnections();
  const bool ipv6 = addressSize == 16;
  const auto [set, err] = ipv6 ? resolveOptional(*lib->setPerTcp6ConnectionEStats)
                               : resolveOptional(*lib->setPerTcpConnectionEStats);
  if (err) return err;
  const ConnectionRow row = rowOf(connection, ipv6);
  for (const Kind& kind : kinds) {
    std::array<std::uint8_t, largestRw> rw{};
    // Sets the same field that collecting tests later, so a kind switched on here is read by the
    // next StatisticsOf. Bandwidth needs its 32-bit value for each direction, the others a single
    // byte.
    if (kind.type == abi::estatsBandwidth) {
      platform::putLE32(rw.data() + abi::EStatsBandwidthRw::enableCollectionOutbound,
                        abi::tcpBoolOptEnabled);
      platform::putLE32(rw.data() + abi::EStatsBandwidthRw::enableCollectionInbound,
                        abi::tcpBoolOptEnabled);
    } else {
      rw[abi::EStatsRw::enableCollection] = 1;
    }
    using W = platform::Word;
    // The final zero is the offset into the RW, so the structure is applied from its start.
    const auto answer =
        static_cast<std::uint32_t>(set->call(reinterpret_cast<W>(row.bytes.data()), kind.type,
                                             reinterpret_cast<W>(rw.data()), 0, kind.rwSize, 0)
                                       .result);
    if (answer == abi::errorNotFound) return Error("no such connection");
    // The first refusal ends the loop, and kinds switched on before it stay on. Windows refuses
    // callers without administrator rights, which shows up here as access denied.
    if (answer != abi::errorSuccess) {
      return platform::Errorf("statistics collection refused: %s",
                              {platform::systemErrorText(answer)});
    }
  }
  return {};
}

}  // namespace iphelper
