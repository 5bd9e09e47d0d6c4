// Entries and their text, decoding of the four row layouts, and the table query.

#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/byteorder.h"
#include "platform/pages.h"
#include "platform/syslib.h"
#include "process/iphelper/internal.h"

namespace iphelper {
namespace {

// Longest texts: eight full IPv6 groups and seven colons for an address (longer
// than "?" and 16 bytes in hex); the entry format with a 20-character pid, two
// such addresses and two 5-digit ports.
constexpr std::size_t maxAddressText = std::max<std::size_t>(8 * 4 + 7, 1 + 2 * ipAddress::maxSize);
constexpr std::size_t maxEntryText =
    4 + 20 + 1 + maxAddressText + 1 + 5 + 4 + maxAddressText + 1 + 5;

constexpr char hexDigits[] = "0123456789abcdef";

char* putText(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

template <class Number>
char* putDecimal(char* out, Number value) {
  return std::to_chars(out, out + 20, value).ptr;
}

char* putHexGroup(char* out, unsigned group) {
  int shift = 12;
  while (shift > 0 && (group >> shift) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) *out++ = hexDigits[(group >> shift) & 0xf];
  return out;
}

char* putIPv6(char* out, const std::uint8_t* b) {
  unsigned groups[8];
  for (std::size_t i = 0; i < 8; ++i) groups[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  // The longest run of zero groups, the first among equals, if two or more long.
  int runStart = -1;
  int runLength = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > runLength) {
      runStart = i;
      runLength = j - i;
    }
    i = j;
  }
  for (int i = 0; i < 8;) {
    if (i == runStart) {
      out = putText(out, "::");
      i += runLength;
      continue;
    }
    if (i > 0 && i != runStart + runLength) *out++ = ':';
    out = putHexGroup(out, groups[i]);
    ++i;
  }
  return out;
}

char* putAddress(char* out, const ipAddress& address) {
  const std::size_t size = address.size();
  const std::uint8_t* b = address.data();
  if (size == 0) return putText(out, "<nil>");
  if (size == 4 || address.IsIPv4Mapped()) {
    const std::uint8_t* v4 = b + size - 4;
    for (int i = 0; i < 4; ++i) {
      if (i > 0) *out++ = '.';
      out = putDecimal(out, unsigned{v4[i]});
    }
    return out;
  }
  if (size != 16) {
    *out++ = '?';
    for (std::size_t i = 0; i < size; ++i) {
      *out++ = hexDigits[b[i] >> 4];
      *out++ = hexDigits[b[i] & 0xf];
    }
    return out;
  }
  return putIPv6(out, b);
}

using platform::readLE32;

// The port in the first two bytes of a port field, most significant first.
std::uint16_t readPort(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

template <class Row>
constexpr bool hasState = requires {
  Row::state;
};
template <class Row>
constexpr bool hasScopeIds = requires {
  Row::localScopeId;
};
template <class Row>
constexpr bool hasRemote = requires {
  Row::remoteAddr;
};

constexpr std::uint8_t zeroAddress[ipAddress::maxSize] = {};

// How many bytes of rows are decoded between two reports to `consumed`.
constexpr std::size_t consumedStep = std::size_t{64} * 1024;

// What decodeRows does after each entry it makes from `row`: nothing.
struct NoRowHook {
  void operator()(const std::uint8_t* /*row*/, bool /*connection*/) const {}
};

// Appends the entries of `count` rows of layout Row to the lists of `tables`,
// telling `consumed` (if set) now and then how many bytes of the buffer, from
// its start, it will not read again, and `hook` after each entry which row
// it came from and whether it went to the connections.
template <class Row, class Hook = NoRowHook>
void decodeRows(const std::uint8_t* rows, std::size_t count, Tables& tables,
                const DecodedBytes& consumed, const Hook& hook = {}) {
  constexpr std::size_t rowsPerStep = consumedStep / Row::size;
  if constexpr (hasState<Row>) {
    std::size_t listening = 0;
    for (std::size_t i = 0; i < count; ++i) {
      listening += readLE32(rows + i * Row::size + Row::state) == iphelper_TCP_STATE_LISTEN;
    }
    tables.listeners.reserve(listening);
    tables.connections.reserve(count - listening);
  } else if constexpr (!hasRemote<Row>) {
    tables.listeners.reserve(count);
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (consumed && i != 0 && i % rowsPerStep == 0) consumed(abi::countSize + i * Row::size);
    const std::uint8_t* row = rows + i * Row::size;
    const ipAddress local(row + Row::localAddr, Row::addressSize);
    const std::uint16_t localPort = readPort(row + Row::localPort);
    const std::int64_t pid = readLE32(row + Row::owningPid);
    std::uint32_t localScopeId = 0;
    if constexpr (hasScopeIds<Row>) localScopeId = readLE32(row + Row::localScopeId);
    if constexpr (hasState<Row>) {
      const std::uint32_t state = readLE32(row + Row::state);
      if (state != iphelper_TCP_STATE_LISTEN) {
        std::uint32_t remoteScopeId = 0;
        if constexpr (hasScopeIds<Row>) remoteScopeId = readLE32(row + Row::remoteScopeId);
        tables.connections.push_back(entryAccess::make(
            pid, local, localPort, ipAddress(row + Row::remoteAddr, Row::addressSize),
            readPort(row + Row::remotePort), TCP, TcpState{state}, localScopeId, remoteScopeId));
        hook(row, true);
        continue;
      }
      tables.listeners.push_back(
          entryAccess::make(pid, local, localPort, {}, 0, TCP, TcpState::Listen, localScopeId, 0));
      hook(row, false);
    } else if constexpr (hasRemote<Row>) {
      // A UDP row with its peer: a connected socket has one, any other port 0
      // and address 0.
      const ipAddress remote(row + Row::remoteAddr, Row::addressSize);
      const std::uint16_t remotePort = readPort(row + Row::remotePort);
      const bool connected = remotePort != 0 || remote != ipAddress(zeroAddress, Row::addressSize);
      if (connected) {
        std::uint32_t remoteScopeId = 0;
        if constexpr (hasScopeIds<Row>) remoteScopeId = readLE32(row + Row::remoteScopeId);
        tables.connections.push_back(entryAccess::make(pid, local, localPort, remote, remotePort,
                                                       UDP, TcpState::None, localScopeId,
                                                       remoteScopeId));
      } else {
        tables.listeners.push_back(
            entryAccess::make(pid, local, localPort, {}, 0, UDP, TcpState::None, localScopeId, 0));
      }
      hook(row, connected);
    } else {
      tables.listeners.push_back(
          entryAccess::make(pid, local, localPort, {}, 0, UDP, TcpState::None, localScopeId, 0));
      hook(row, false);
    }
  }
}

// A table of layout Row: the row count, then the rows. Only whole rows inside
// the buffer are read, whatever the count says.
template <class Row, class Hook = NoRowHook>
Tables decodeCounted(std::span<const std::uint8_t> buffer, const DecodedBytes& consumed,
                     const Hook& hook = {}) {
  Tables tables;
  if (buffer.size() < abi::countSize) return tables;
  const std::size_t count =
      std::min<std::size_t>(readLE32(buffer.data()), (buffer.size() - abi::countSize) / Row::size);
  decodeRows<Row>(buffer.data() + abi::countSize, count, tables, consumed, hook);
  return tables;
}

// A table of the statistics classes: the entries of its rows, and the
// numbers of each one's record into `numbers`.
template <class Row>
Tables decodeWithStatistics(std::span<const std::uint8_t> buffer, const DecodedBytes& consumed,
                            TableStatistics& numbers) {
  return decodeCounted<Row>(buffer, consumed, [&](const std::uint8_t* row, bool connection) {
    (connection ? numbers.connections : numbers.listeners)
        .push_back(decodeStatisticsRecord(row + Row::statistics));
  });
}

}  // namespace

std::size_t rowSize(std::uint8_t protocol, std::uint8_t ipVersion, bool peers) {
  if (protocol == TCP) return ipVersion == IPv4 ? iphelperTcpRow::size : iphelperTcp6Row::size;
  if (peers) return ipVersion == IPv4 ? iphelperUdpPeerRow::size : iphelperUdp6PeerRow::size;
  return ipVersion == IPv4 ? iphelperUdpRow::size : iphelperUdp6Row::size;
}

namespace {

constexpr std::string_view stateNames[] = {
    "",          "CLOSED",     "LISTEN",  "SYN_SENT", "SYN_RCVD",  "ESTABLISHED", "FIN_WAIT1",
    "FIN_WAIT2", "CLOSE_WAIT", "CLOSING", "LAST_ACK", "TIME_WAIT", "DELETE_TCB",
};

}  // namespace

ipAddress::ipAddress(const std::uint8_t* bytes, std::size_t size) noexcept
    : size_(static_cast<std::uint8_t>(std::min(size, maxSize))) {
  if (size_ > 0) std::memcpy(bytes_.data(), bytes, size_);
}

bool ipAddress::IsIPv4Mapped() const noexcept {
  constexpr std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return size_ == 16 && std::memcmp(bytes_.data(), prefix, sizeof prefix) == 0;
}

std::string ipAddress::String() const {
  char text[maxAddressText];
  return {text, putAddress(text, *this)};
}

std::string connectionEntry::String() const {
  char text[maxEntryText];
  char* out = putText(text, "PID=");
  out = putDecimal(out, pid);
  *out++ = ' ';
  out = putAddress(out, localIP);
  *out++ = ':';
  out = putDecimal(out, localPort);
  out = putText(out, " <> ");
  out = putAddress(out, remoteIP);
  *out++ = ':';
  out = putDecimal(out, remotePort);
  return {text, out};
}

std::string_view StateName(TcpState state) noexcept {
  const auto index = static_cast<std::uint32_t>(state);
  return index < std::size(stateNames) ? stateNames[index] : std::string_view();
}

Tables decodeTable(std::uint8_t protocol, std::uint8_t ipVersion,
                   std::span<const std::uint8_t> buffer) {
  return decodeTable(protocol, ipVersion, buffer, {});
}

Tables decodeUdpPeerTable(std::uint8_t ipVersion, std::span<const std::uint8_t> buffer,
                          const DecodedBytes& consumed) {
  if (ipVersion == IPv4) return decodeCounted<iphelperUdpPeerRow>(buffer, consumed);
  if (ipVersion == IPv6) return decodeCounted<iphelperUdp6PeerRow>(buffer, consumed);
  return {};
}

Tables decodeTable(std::uint8_t protocol, std::uint8_t ipVersion,
                   std::span<const std::uint8_t> buffer, const DecodedBytes& consumed) {
  if (protocol == TCP && ipVersion == IPv4) return decodeCounted<iphelperTcpRow>(buffer, consumed);
  if (protocol == TCP && ipVersion == IPv6) return decodeCounted<iphelperTcp6Row>(buffer, consumed);
  if (protocol == UDP && ipVersion == IPv4) return decodeCounted<iphelperUdpRow>(buffer, consumed);
  if (protocol == UDP && ipVersion == IPv6) return decodeCounted<iphelperUdp6Row>(buffer, consumed);
  return {};
}

Tables decodeStatisticsRows(std::uint8_t protocol, std::uint8_t ipVersion,
                            std::span<const std::uint8_t> buffer, TableStatistics& numbers,
                            const DecodedBytes& consumed) {
  if (protocol == TCP && ipVersion == IPv4)
    return decodeWithStatistics<iphelperTcpStatisticsRow>(buffer, consumed, numbers);
  if (protocol == TCP && ipVersion == IPv6)
    return decodeWithStatistics<iphelperTcp6StatisticsRow>(buffer, consumed, numbers);
  if (protocol == UDP && ipVersion == IPv4)
    return decodeWithStatistics<iphelperUdpStatisticsRow>(buffer, consumed, numbers);
  if (protocol == UDP && ipVersion == IPv6)
    return decodeWithStatistics<iphelperUdp6StatisticsRow>(buffer, consumed, numbers);
  return {};
}

TablesWithStatistics decodeStatisticsTable(std::uint8_t protocol, std::uint8_t ipVersion,
                                           std::span<const std::uint8_t> buffer,
                                           const DecodedBytes& consumed) {
  TableStatistics numbers;
  Tables tables = decodeStatisticsRows(protocol, ipVersion, buffer, numbers, consumed);
  return withStatistics(std::move(tables), std::move(numbers.connections),
                        std::move(numbers.listeners));
}

std::size_t statisticsRowSize(std::uint8_t protocol, std::uint8_t ipVersion) {
  if (protocol == TCP)
    return ipVersion == IPv4 ? iphelperTcpStatisticsRow::size : iphelperTcp6StatisticsRow::size;
  return ipVersion == IPv4 ? iphelperUdpStatisticsRow::size : iphelperUdp6StatisticsRow::size;
}

}  // namespace iphelper

namespace iphelper {
namespace {

constexpr std::uint32_t firstBufferSize = 4096;
// The table can grow between the call that reports its size and the next one.
constexpr int maxTableCalls = 10;
// No table of a real system comes near this; a larger size asked for is a fault.
constexpr std::uint64_t maxBufferSize = std::uint64_t{1} << 28;

}  // namespace

Error notEnoughMemory() {
  return platform::Errorf("unexpected error: %s",
                          {platform::systemErrorText(abi::errorNotEnoughMemory)});
}

Error readTable(const platform::Procedure& tableCall, platform::Word tableClass,
                platform::Word afClass, std::size_t rowSize, const TableBytes& decode,
                bool* refused) {
  // Straight from the system: the part that the table does not fill costs no
  // memory, and the part already decoded goes back while the entries are made,
  // so that a large table and its entries are not held whole at once.
  platform::Pages buffer;
  std::uint64_t size = firstBufferSize;
  std::uint32_t result = 0;
  for (int attempt = 0; attempt < maxTableCalls; ++attempt) {
    buffer = platform::Pages();
    buffer = platform::Pages(size);
    if (buffer.data() == nullptr) return notEnoughMemory();
    auto bufSize = static_cast<std::uint32_t>(size);
    // The entry points return a 32-bit DWORD: the upper half of the word is not theirs.
    const auto answer =
        tableCall.call(reinterpret_cast<platform::Word>(buffer.data()),
                       reinterpret_cast<platform::Word>(&bufSize), 0, afClass, tableClass, 0);
    result = static_cast<std::uint32_t>(answer.result);
    if (result == abi::errorSuccess) {
      const std::uint64_t count = platform::readLE32(buffer.data());
      const std::uint64_t fits = (size - abi::countSize) / rowSize;
      if (count > fits) {
        return platform::Errorf("unexpected error: %s",
                                {"the table announces " + std::to_string(count) +
                                 " rows, more than its " + std::to_string(size) + " bytes hold"});
      }
      const auto release = [&buffer](std::size_t bytes) { buffer.releaseFront(bytes); };
      decode(std::span(buffer.data(), size), release);
      return {};
    }
    // 122 asks for a larger buffer; STATUS_UNSUCCESSFUL may, by writing a
    // larger size, and is otherwise tried again as it is.
    const bool grows = result == abi::errorInsufficientBuffer ||
                       (result == abi::statusUnsuccessful && bufSize > size);
    if (grows) {
      const std::uint64_t needed = std::max<std::uint64_t>(bufSize, size);
      if (needed > maxBufferSize) break;
      // An eighth more than asked for leaves room for a table that grows a
      // little before the next call, without doubling the memory of a large one.
      size = std::min(needed + needed / 8, maxBufferSize);
    } else if (result != abi::statusUnsuccessful) {
      break;
    }
  }
  if (refused != nullptr)
    *refused = result == abi::errorInvalidParameter || result == abi::errorNotSupported;
  return platform::Errorf("unexpected error: %s", {platform::systemErrorText(result)});
}

namespace {

// The whole table of one protocol and address family (readTable), decoded.
// With `peers`, the UDP table of the project's own class; `refused` is told
// whether the entry point refused the class (as Windows does).
Tables queryTable(const platform::Procedure& tableCall, platform::Word tableClass,
                  platform::Word afClass, std::uint8_t protocol, std::uint8_t ipVersion,
                  bool peers = false, bool* refused = nullptr) {
  Tables tables;
  const Error err = readTable(
      tableCall, tableClass, afClass, rowSize(protocol, ipVersion, peers),
      [&](std::span<const std::uint8_t> bytes, const DecodedBytes& release) {
        tables = peers ? decodeUdpPeerTable(ipVersion, bytes, release)
                       : decodeTable(protocol, ipVersion, bytes, release);
      },
      refused);
  if (err) return {{}, {}, err};
  return tables;
}

}  // namespace

Tables IPHelper::GetTables(std::uint8_t protocol, std::uint8_t ipVersion) const {
  if (library_ == nullptr || library_->valid.load(std::memory_order_seq_cst) != 1) {
    return {{}, {}, invalidHandleError()};
  }
  platform::Word afClass = 0;
  if (ipVersion == IPv4) {
    afClass = abi::afInet;
  } else if (ipVersion == IPv6) {
    afClass = abi::afInet6;
  } else {
    return {{}, {}, Error("invalid protocol")};
  }
  const platform::Procedure* tableCall = nullptr;
  platform::Word tableClass = 0;
  if (protocol == TCP) {
    tableCall = library_->getExtendedTcpTable.get();
    tableClass = iphelper_TCP_TABLE_OWNER_PID_ALL;
  } else if (protocol == UDP) {
    tableCall = library_->getExtendedUdpTable.get();
    tableClass = iphelper_UDP_TABLE_OWNER_PID;
  } else {
    // No table of another protocol: nothing to call, nothing to list.
    return {};
  }
  // No exception leaves the module: a failed allocation fails the query.
  try {
    return queryTable(*tableCall, tableClass, afClass, protocol, ipVersion);
  } catch (const std::bad_alloc&) {
    return {{}, {}, notEnoughMemory()};
  }
}

Tables IPHelper::GetTablesWithPeers(std::uint8_t protocol, std::uint8_t ipVersion) const {
  if (protocol != UDP || library_ == nullptr ||
      library_->valid.load(std::memory_order_seq_cst) != 1 ||
      (ipVersion != IPv4 && ipVersion != IPv6)) {
    return GetTables(protocol, ipVersion);
  }
  const platform::Word afClass = ipVersion == IPv4 ? abi::afInet : abi::afInet6;
  try {
    bool refused = false;
    Tables tables = queryTable(*library_->getExtendedUdpTable, iphelper_UDP_TABLE_OWNER_PID_PEER,
                               afClass, UDP, ipVersion, true, &refused);
    if (!tables.err || !refused) return tables;
  } catch (const std::bad_alloc&) {
    return {{}, {}, notEnoughMemory()};
  }
  // A library without the class (Windows' own): the rows without peers.
  return GetTables(UDP, ipVersion);
}

}  // namespace iphelper
