#include "platform/linux/iphlpapi.h"

#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/byteorder.h"
#include "platform/linux/owners.h"
#include "platform/linux/procnet.h"
#include "platform/linux/sockdiag.h"

namespace iphelper::platform::kernel {
namespace {

constexpr std::uint32_t errorSuccess = 0;
constexpr std::uint32_t errorAccessDenied = 5;
constexpr std::uint32_t errorNotEnoughMemory = 8;
constexpr std::uint32_t errorGenFailure = 31;
constexpr std::uint32_t errorNotSupported = 50;
constexpr std::uint32_t errorInvalidParameter = 87;
constexpr std::uint32_t errorInsufficientBuffer = 122;

constexpr std::uint32_t windowsInet = 2;
constexpr std::uint32_t windowsInet6 = 23;

constexpr int tcpTableOwnerPidListener = 3;
constexpr int tcpTableOwnerPidConnections = 4;
constexpr int tcpTableOwnerPidAll = 5;
constexpr int udpTableOwnerPid = 1;

constexpr std::uint8_t linuxListen = 10;

std::uint32_t windowsCode(int error) {
  switch (error) {
    case EACCES:
    case EPERM: return errorAccessDenied;
    case ENOMEM:
    case ENOBUFS: return errorNotEnoughMemory;
    default: return errorGenFailure;
  }
}

// Windows' MIB_TCP_STATE numbers for Linux's TCP states.
std::uint32_t windowsTcpState(std::uint8_t linuxState) {
  static constexpr std::uint8_t states[] = {
      1,   // 0: unused
      5,   // TCP_ESTABLISHED
      3,   // TCP_SYN_SENT
      4,   // TCP_SYN_RECV
      6,   // TCP_FIN_WAIT1
      7,   // TCP_FIN_WAIT2
      11,  // TCP_TIME_WAIT
      1,   // TCP_CLOSE
      8,   // TCP_CLOSE_WAIT
      10,  // TCP_LAST_ACK
      2,   // TCP_LISTEN
      9,   // TCP_CLOSING
      4,   // TCP_NEW_SYN_RECV
  };
  return linuxState < std::size(states) ? states[linuxState] : 1;
}

using platform::putLE32;
using platform::readLE32;

// A port field: the port in network order in its first two bytes.
void putPort(std::uint8_t* p, std::uint16_t port) {
  p[0] = static_cast<std::uint8_t>(port >> 8);
  p[1] = static_cast<std::uint8_t>(port);
  p[2] = p[3] = 0;
}

// One of Windows' row layouts: MIB_TCPROW_OWNER_PID, MIB_TCP6ROW_OWNER_PID,
// MIB_UDPROW_OWNER_PID, MIB_UDP6ROW_OWNER_PID.
struct Layout {
  std::size_t size, addressSize, localAddr, localScopeId, localPort;
  std::size_t remoteAddr, remoteScopeId, remotePort, state;  // 0 where the layout has none
  std::size_t owningPid;
};
constexpr Layout tcpRow{24, 4, 4, 0, 8, 12, 0, 16, 0, 20};
constexpr Layout tcp6Row{56, 16, 0, 16, 20, 24, 40, 44, 48, 52};
constexpr Layout udpRow{12, 4, 0, 0, 4, 0, 0, 0, 0, 8};
constexpr Layout udp6Row{28, 16, 0, 16, 20, 0, 0, 0, 0, 24};

bool hasRemote(const Layout& l) { return l.remotePort != 0; }
bool isIPv6(const Layout& l) { return l.addressSize == 16; }

// Writes one socket as a row, its inode standing in the pid field until the
// owners are known.
void putRow(const Layout& l, std::uint8_t* row, const SocketRecord& s) {
  std::memcpy(row + l.localAddr, s.local.data(), l.addressSize);
  if (isIPv6(l)) putLE32(row + l.localScopeId, s.interface);
  putPort(row + l.localPort, s.localPort);
  if (hasRemote(l)) {
    std::memcpy(row + l.remoteAddr, s.remote.data(), l.addressSize);
    if (isIPv6(l)) putLE32(row + l.remoteScopeId, s.interface);
    putPort(row + l.remotePort, s.remotePort);
    putLE32(row + l.state, windowsTcpState(s.state));
  }
  putLE32(row + l.owningPid, s.inode);
}

// The rows of one table, back to back, inodes in the pid fields: 24 bytes a
// socket for IPv4 TCP, where a record would take twice that.
struct Rows {
  // Straight from the system: a table's memory goes back to it when the
  // table goes, whatever the allocator has done with its heap meanwhile.
  std::vector<std::uint8_t, MappedAllocator<std::uint8_t>> bytes;
  std::size_t count = 0;
  std::vector<std::uint32_t> seen;         // sorted: the inodes of every socket read, wanted or not
  std::shared_ptr<const OwnerMap> owners;  // the owners of these sockets, once looked up
  int error = 0;

  void append(const Layout& l, const SocketRecord& s) {
    bytes.resize(bytes.size() + l.size);
    putRow(l, bytes.data() + bytes.size() - l.size, s);
    ++count;
  }
};

// A table without the duplicates that a dump taken while sockets come and go
// can show: a socket's inode names it, and a socket without one (TIME_WAIT)
// its row. The first sighting stays, so the table keeps the kernel's order.
void dropDuplicates(const Layout& l, Rows& rows) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> byInode;  // (inode, row)
  std::unordered_set<std::string_view> anonymous;
  std::vector<bool> duplicate(rows.count);
  for (std::size_t i = 0; i < rows.count; ++i) {
    const std::uint8_t* row = rows.bytes.data() + i * l.size;
    if (const std::uint32_t inode = readLE32(row + l.owningPid)) {
      byInode.emplace_back(inode, static_cast<std::uint32_t>(i));
    } else {
      duplicate[i] = !anonymous.insert({reinterpret_cast<const char*>(row), l.size}).second;
    }
  }
  std::sort(byInode.begin(), byInode.end());
  for (std::size_t i = 1; i < byInode.size(); ++i) {
    if (byInode[i].first == byInode[i - 1].first) duplicate[byInode[i].second] = true;
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows.count; ++i) {
    if (duplicate[i]) continue;
    if (kept != i)
      std::memmove(rows.bytes.data() + kept * l.size, rows.bytes.data() + i * l.size, l.size);
    ++kept;
  }
  rows.count = kept;
  rows.bytes.resize(kept * l.size);
}

// Windows' order: local address, local port, remote address, remote port.
// Addresses and ports are stored most significant byte first, so bytes compare
// as numbers do.
void sortAsWindows(const Layout& l, Rows& rows) {
  auto key = [&l](const std::uint8_t* row) {
    std::array<std::uint8_t, 36> k{};
    std::memcpy(k.data(), row + l.localAddr, l.addressSize);
    std::memcpy(k.data() + 16, row + l.localPort, 2);
    if (hasRemote(l)) {
      std::memcpy(k.data() + 18, row + l.remoteAddr, l.addressSize);
      std::memcpy(k.data() + 34, row + l.remotePort, 2);
    }
    return k;
  };
  std::vector<std::uint32_t> order(rows.count);
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  const std::uint8_t* base = rows.bytes.data();
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return key(base + a * l.size) < key(base + b * l.size);
  });
  decltype(rows.bytes) sorted(rows.bytes.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    std::memcpy(sorted.data() + i * l.size, base + order[i] * l.size, l.size);
  }
  rows.bytes = std::move(sorted);
}

using Filter = bool (*)(const SocketRecord&);

const KernelTables systemTables{dumpSockets, readProcNet};
thread_local const KernelTables* tablesInUse = &systemTables;

// Hands each socket of one table to `add`: from sock_diag, or from /proc/net
// where the kernel has no diagnostics for the protocol. `restart` is called
// before /proc/net is read, to drop what a failed dump handed over. The result
// is an errno, 0 for a complete table.
template <class Add, class Restart>
int readTable(int family, int protocol, Add&& add, Restart&& restart) {
  const int e = tablesInUse->dump(static_cast<std::uint8_t>(family),
                                  static_cast<std::uint8_t>(protocol), add);
  if (e != ENOENT && e != EPROTONOSUPPORT && e != EOPNOTSUPP && e != EAFNOSUPPORT) return e;
  restart();
  std::string name = protocol == IPPROTO_TCP ? "tcp" : "udp";
  if (family == AF_INET6) name += '6';
  const auto text = tablesInUse->procNet(name);
  if (text.error != 0) return text.error;
  for (const auto& s : text.sockets) add(s);
  return 0;
}

void sortUnique(std::vector<std::uint32_t>& inodes) {
  std::sort(inodes.begin(), inodes.end());
  inodes.erase(std::unique(inodes.begin(), inodes.end()), inodes.end());
}

// The rows of one table. A failed read gives no rows at all.
Rows collect(const Layout& l, int family, int protocol, Filter wanted) {
  Rows rows;
  auto add = [&](const SocketRecord& s) {
    if (wanted(s)) {
      rows.append(l, s);
    } else if (s.inode != 0) {
      rows.seen.push_back(s.inode);
    }
  };
  const int e = readTable(family, protocol, add, [&rows] { rows = {}; });
  if (e != 0) {
    Rows failed;
    failed.error = e;
    return failed;
  }
  // The rows' own inodes join those left out only now, in one allocation of
  // the right size: growing a second list during the dump costs more memory.
  rows.seen.reserve(rows.seen.size() + rows.count);
  for (std::size_t i = 0; i < rows.count; ++i) {
    if (const std::uint32_t inode = readLE32(rows.bytes.data() + i * l.size + l.owningPid)) {
      rows.seen.push_back(inode);
    }
  }
  sortUnique(rows.seen);
  return rows;
}

SocketKind kindOf(int family, int protocol) {
  if (protocol == IPPROTO_TCP) return family == AF_INET ? SocketKind::tcp4 : SocketKind::tcp6;
  return family == AF_INET ? SocketKind::udp4 : SocketKind::udp6;
}

OwnerCache& ownerCache() {
  static OwnerCache cache;
  return cache;
}

constexpr int maxExtraReads = 3;
constexpr int maxFruitlessReads = 2;

// A dump resumes where it stopped by counting sockets in the hash bucket it
// was in, so a socket that leaves the bucket between two parts of the dump
// can make it skip one that stays. Every socket that a readable process holds
// is in the owner map with its kind; those of this table's kind that no read
// showed are looked for in more reads, until two in a row find none: a read
// can skip the same socket again while its bucket churns. Those that no read
// finds are not in the kernel's table (not yet bound, or closed).
void addSkipped(const Layout& l, int family, int protocol, Filter wanted, Rows& rows) {
  rows.owners = ownerCache().ownersOf({kindOf(family, protocol), rows.seen});
  std::vector<std::uint32_t> missing = rows.owners->unseen(kindOf(family, protocol), rows.seen);
  for (int read = 0, fruitless = 0;
       read < maxExtraReads && fruitless < maxFruitlessReads && !missing.empty(); ++read) {
    Rows found;
    std::vector<bool> taken(missing.size());  // a dump can show a socket twice
    auto add = [&](const SocketRecord& s) {
      const auto it = std::lower_bound(missing.begin(), missing.end(), s.inode);
      if (it == missing.end() || *it != s.inode || taken[it - missing.begin()]) return;
      taken[it - missing.begin()] = true;
      found.seen.push_back(s.inode);
      if (wanted(s)) found.append(l, s);
    };
    auto restart = [&] {
      found = {};
      taken.assign(taken.size(), false);
    };
    if (readTable(family, protocol, add, restart) != 0) return;
    if (found.seen.empty()) {
      ++fruitless;
      continue;
    }
    fruitless = 0;
    rows.bytes.insert(rows.bytes.end(), found.bytes.begin(), found.bytes.end());
    rows.count += found.count;
    rows.seen.insert(rows.seen.end(), found.seen.begin(), found.seen.end());
    sortUnique(rows.seen);
    std::vector<std::uint32_t> stillMissing;
    for (std::size_t i = 0; i < missing.size(); ++i) {
      if (!taken[i]) stillMissing.push_back(missing[i]);
    }
    missing = std::move(stillMissing);
  }
}

// The table that the last call on this thread found too large for the
// caller's buffer. A caller's next call, made at once with the size asked
// for, gets this table rather than a second dump of the kernel's.
struct PendingTable {
  const Layout* layout = nullptr;
  Filter wanted = nullptr;
  std::chrono::steady_clock::time_point at;
  Rows rows;
};
thread_local PendingTable pending;
constexpr std::chrono::milliseconds pendingMaxAge{100};

// Collects one table and writes it in its Windows layout: the 32-bit count,
// then the rows.
std::uint32_t fillTable(void* table, std::uint32_t* size, int order, const Layout& l, int family,
                        int protocol, Filter wanted) {
  PendingTable last = std::exchange(pending, {});
  Rows rows;
  if (last.layout == &l && last.wanted == wanted &&
      std::chrono::steady_clock::now() - last.at < pendingMaxAge) {
    rows = std::move(last.rows);
  } else {
    last = {};  // a stale table goes before the new one is read
    rows = collect(l, family, protocol, wanted);
    if (rows.error != 0) return windowsCode(rows.error);
    dropDuplicates(l, rows);
    addSkipped(l, family, protocol, wanted, rows);
    rows.seen = {};  // the rows name their sockets too: no second copy while the caller allocates
  }
  const std::uint64_t needed = 4 + rows.bytes.size();
  if (needed > UINT32_MAX) return errorNotEnoughMemory;
  if (table == nullptr || *size < needed) {
    *size = static_cast<std::uint32_t>(needed);
    rows.bytes.shrink_to_fit();  // kept while the caller allocates its buffer: no room to spare
    pending = {&l, wanted, std::chrono::steady_clock::now(), std::move(rows)};
    return errorInsufficientBuffer;
  }
  if (order != 0) sortAsWindows(l, rows);
  auto* out = static_cast<std::uint8_t*>(table);
  putLE32(out, static_cast<std::uint32_t>(rows.count));
  if (rows.count != 0) std::memcpy(out + 4, rows.bytes.data(), rows.bytes.size());
  for (std::size_t i = 0; i < rows.count; ++i) {
    const std::size_t pidAt = 4 + i * l.size + l.owningPid;
    putLE32(out + pidAt, rows.owners->owner(readLE32(out + pidAt)));
  }
  return errorSuccess;
}

bool anySocket(const SocketRecord&) { return true; }
bool listening(const SocketRecord& s) { return s.state == linuxListen; }
bool notListening(const SocketRecord& s) { return s.state != linuxListen; }

// A table entry point, called with six machine words.
template <std::uint32_t (*table)(void*, std::uint32_t*, int, std::uint32_t, int, std::uint32_t)>
Word exportedTable(Word a1, Word a2, Word a3, Word a4, Word a5, Word a6) {
  return table(reinterpret_cast<void*>(a1), reinterpret_cast<std::uint32_t*>(a2),
               static_cast<int>(a3), static_cast<std::uint32_t>(a4), static_cast<int>(a5),
               static_cast<std::uint32_t>(a6));
}
Word exportedNotSupported(Word, Word, Word, Word, Word, Word) { return errorNotSupported; }

constexpr Export exports[] = {
    {"GetExtendedTcpTable", exportedTable<GetExtendedTcpTable>},
    {"GetExtendedUdpTable", exportedTable<GetExtendedUdpTable>},
    {"GetOwnerModuleFromTcpEntry", exportedNotSupported},
    {"GetOwnerModuleFromTcp6Entry", exportedNotSupported},
    {"GetOwnerModuleFromUdpEntry", exportedNotSupported},
    {"GetOwnerModuleFromUdp6Entry", exportedNotSupported},
};

}  // namespace

std::uint32_t GetExtendedTcpTable(void* table, std::uint32_t* size, int order, std::uint32_t family,
                                  int tableClass, std::uint32_t reserved) {
  if (size == nullptr || reserved != 0 || (family != windowsInet && family != windowsInet6)) {
    return errorInvalidParameter;
  }
  Filter wanted = nullptr;
  switch (tableClass) {
    case tcpTableOwnerPidListener: wanted = listening; break;
    case tcpTableOwnerPidConnections: wanted = notListening; break;
    case tcpTableOwnerPidAll: wanted = anySocket; break;
    default: return errorInvalidParameter;
  }
  return family == windowsInet
             ? fillTable(table, size, order, tcpRow, AF_INET, IPPROTO_TCP, wanted)
             : fillTable(table, size, order, tcp6Row, AF_INET6, IPPROTO_TCP, wanted);
}

std::uint32_t GetExtendedUdpTable(void* table, std::uint32_t* size, int order, std::uint32_t family,
                                  int tableClass, std::uint32_t reserved) {
  if (size == nullptr || reserved != 0 || tableClass != udpTableOwnerPid ||
      (family != windowsInet && family != windowsInet6)) {
    return errorInvalidParameter;
  }
  return family == windowsInet
             ? fillTable(table, size, order, udpRow, AF_INET, IPPROTO_UDP, anySocket)
             : fillTable(table, size, order, udp6Row, AF_INET6, IPPROTO_UDP, anySocket);
}

std::uint32_t GetOwnerModuleFromTcpEntry(const void*, int, void*, std::uint32_t*) {
  return errorNotSupported;
}
std::uint32_t GetOwnerModuleFromTcp6Entry(const void*, int, void*, std::uint32_t*) {
  return errorNotSupported;
}
std::uint32_t GetOwnerModuleFromUdpEntry(const void*, int, void*, std::uint32_t*) {
  return errorNotSupported;
}
std::uint32_t GetOwnerModuleFromUdp6Entry(const void*, int, void*, std::uint32_t*) {
  return errorNotSupported;
}

std::span<const Export> iphlpapiExports() { return exports; }

std::uint64_t ownerScans() { return ownerCache().scans(); }

ScopedKernelTables::ScopedKernelTables(const KernelTables& tables)
    : previous_(std::exchange(tablesInUse, &tables)) {}

ScopedKernelTables::~ScopedKernelTables() { tablesInUse = previous_; }

}  // namespace iphelper::platform::kernel
