#include "platform/linux/iphlpapi.h"

#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>
#include <unordered_set>

#include "platform/linux/owners.h"
#include "platform/linux/procnet.h"
#include "platform/linux/sockdiag.h"

namespace platform::kernel {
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

// The sockets of one table: sock_diag, or /proc/net where the kernel has no
// diagnostics for the protocol.
struct Collected {
  SocketRecords sockets;
  int error = 0;
};

Collected collect(int family, int protocol) {
  auto dump = dumpSockets(static_cast<std::uint8_t>(family), static_cast<std::uint8_t>(protocol));
  const int e = dump.error;
  if (e != ENOENT && e != EPROTONOSUPPORT && e != EOPNOTSUPP && e != EAFNOSUPPORT) {
    return {std::move(dump.sockets), e};
  }
  std::string name = protocol == IPPROTO_TCP ? "tcp" : "udp";
  if (family == AF_INET6) name += '6';
  auto text = readProcNet(name);
  return {std::move(text.sockets), text.error};
}

// A dump taken while sockets come and go can show a socket twice; its inode
// names it. Sockets without one (TIME_WAIT) are named by their addresses.
void dropDuplicates(SocketRecords& sockets) {
  std::unordered_set<std::uint32_t> inodes;
  inodes.reserve(sockets.size());
  std::vector<const SocketRecord*> anonymous;
  auto sameTuple = [](const SocketRecord& a, const SocketRecord& b) {
    return a.local == b.local && a.remote == b.remote && a.localPort == b.localPort &&
           a.remotePort == b.remotePort;
  };
  std::size_t kept = 0;
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    const SocketRecord& s = sockets[i];
    bool duplicate = false;
    if (s.inode != 0) {
      duplicate = !inodes.insert(s.inode).second;
    } else {
      duplicate = std::any_of(anonymous.begin(), anonymous.end(),
                              [&](const SocketRecord* seen) { return sameTuple(*seen, s); });
    }
    if (duplicate) continue;
    sockets[kept] = s;
    if (s.inode == 0) anonymous.push_back(&sockets[kept]);
    ++kept;
  }
  sockets.resize(kept);
}

void sortAsWindows(SocketRecords& sockets) {
  std::sort(sockets.begin(), sockets.end(), [](const SocketRecord& a, const SocketRecord& b) {
    return std::tie(a.local, a.localPort, a.remote, a.remotePort) <
           std::tie(b.local, b.localPort, b.remote, b.remotePort);
  });
}

void putLE32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A port field: the port in network order in its first two bytes.
void putPort(std::uint8_t* p, std::uint16_t port) {
  p[0] = static_cast<std::uint8_t>(port >> 8);
  p[1] = static_cast<std::uint8_t>(port);
  p[2] = p[3] = 0;
}

// MIB_TCPROW_OWNER_PID, MIB_TCP6ROW_OWNER_PID, MIB_UDPROW_OWNER_PID, MIB_UDP6ROW_OWNER_PID.
constexpr std::size_t tcpRowSize = 24, tcp6RowSize = 56, udpRowSize = 12, udp6RowSize = 28;

void putTcpRow(std::uint8_t* row, const SocketRecord& s, std::uint32_t pid) {
  putLE32(row + 0, windowsTcpState(s.state));
  std::memcpy(row + 4, s.local.data(), 4);
  putPort(row + 8, s.localPort);
  std::memcpy(row + 12, s.remote.data(), 4);
  putPort(row + 16, s.remotePort);
  putLE32(row + 20, pid);
}

void putTcp6Row(std::uint8_t* row, const SocketRecord& s, std::uint32_t pid) {
  std::memcpy(row + 0, s.local.data(), 16);
  putLE32(row + 16, s.interface);
  putPort(row + 20, s.localPort);
  std::memcpy(row + 24, s.remote.data(), 16);
  putLE32(row + 40, s.interface);
  putPort(row + 44, s.remotePort);
  putLE32(row + 48, windowsTcpState(s.state));
  putLE32(row + 52, pid);
}

void putUdpRow(std::uint8_t* row, const SocketRecord& s, std::uint32_t pid) {
  std::memcpy(row + 0, s.local.data(), 4);
  putPort(row + 4, s.localPort);
  putLE32(row + 8, pid);
}

void putUdp6Row(std::uint8_t* row, const SocketRecord& s, std::uint32_t pid) {
  std::memcpy(row + 0, s.local.data(), 16);
  putLE32(row + 16, s.interface);
  putPort(row + 20, s.localPort);
  putLE32(row + 24, pid);
}

OwnerCache& ownerCache() {
  static OwnerCache cache;
  return cache;
}

using PutRow = void (*)(std::uint8_t*, const SocketRecord&, std::uint32_t);

// Collects one table and writes it in Windows' layout: the 32-bit count, then
// the rows.
std::uint32_t fillTable(void* table, std::uint32_t* size, int order, int family, int protocol,
                        bool (*wanted)(const SocketRecord&), std::size_t rowSize, PutRow putRow) {
  Collected collected = collect(family, protocol);
  if (collected.error != 0) return windowsCode(collected.error);
  SocketRecords& sockets = collected.sockets;
  std::erase_if(sockets, [wanted](const SocketRecord& s) { return !wanted(s); });
  dropDuplicates(sockets);
  const std::uint64_t needed = 4 + sockets.size() * std::uint64_t{rowSize};
  if (needed > UINT32_MAX) return errorNotEnoughMemory;
  if (table == nullptr || *size < needed) {
    *size = static_cast<std::uint32_t>(needed);
    return errorInsufficientBuffer;
  }
  if (order != 0) sortAsWindows(sockets);
  const auto owners = ownerCache().ownersOf(sockets);
  auto* out = static_cast<std::uint8_t*>(table);
  putLE32(out, static_cast<std::uint32_t>(sockets.size()));
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    putRow(out + 4 + i * rowSize, sockets[i], owners->owner(sockets[i].inode));
  }
  return errorSuccess;
}

bool anySocket(const SocketRecord&) { return true; }
bool listening(const SocketRecord& s) { return s.state == linuxListen; }
bool notListening(const SocketRecord& s) { return s.state != linuxListen; }

Word exportedTcpTable(Word a1, Word a2, Word a3, Word a4, Word a5, Word a6) {
  return GetExtendedTcpTable(reinterpret_cast<void*>(a1), reinterpret_cast<std::uint32_t*>(a2),
                             static_cast<int>(a3), static_cast<std::uint32_t>(a4),
                             static_cast<int>(a5), static_cast<std::uint32_t>(a6));
}
Word exportedUdpTable(Word a1, Word a2, Word a3, Word a4, Word a5, Word a6) {
  return GetExtendedUdpTable(reinterpret_cast<void*>(a1), reinterpret_cast<std::uint32_t*>(a2),
                             static_cast<int>(a3), static_cast<std::uint32_t>(a4),
                             static_cast<int>(a5), static_cast<std::uint32_t>(a6));
}
Word exportedNotSupported(Word, Word, Word, Word, Word, Word) { return errorNotSupported; }

constexpr Export exports[] = {
    {"GetExtendedTcpTable", exportedTcpTable},
    {"GetExtendedUdpTable", exportedUdpTable},
    {"GetOwnerModuleFromTcpEntry", exportedNotSupported},
    {"GetOwnerModuleFromTcp6Entry", exportedNotSupported},
    {"GetOwnerModuleFromUdpEntry", exportedNotSupported},
    {"GetOwnerModuleFromUdp6Entry", exportedNotSupported},
};

}  // namespace

std::uint32_t GetExtendedTcpTable(void* table, std::uint32_t* size, int order,
                                  std::uint32_t family, int tableClass, std::uint32_t reserved) {
  if (size == nullptr || reserved != 0 || (family != windowsInet && family != windowsInet6)) {
    return errorInvalidParameter;
  }
  bool (*wanted)(const SocketRecord&) = nullptr;
  switch (tableClass) {
    case tcpTableOwnerPidListener: wanted = listening; break;
    case tcpTableOwnerPidConnections: wanted = notListening; break;
    case tcpTableOwnerPidAll: wanted = anySocket; break;
    default: return errorInvalidParameter;
  }
  return family == windowsInet
             ? fillTable(table, size, order, AF_INET, IPPROTO_TCP, wanted, tcpRowSize, putTcpRow)
             : fillTable(table, size, order, AF_INET6, IPPROTO_TCP, wanted, tcp6RowSize,
                         putTcp6Row);
}

std::uint32_t GetExtendedUdpTable(void* table, std::uint32_t* size, int order,
                                  std::uint32_t family, int tableClass, std::uint32_t reserved) {
  if (size == nullptr || reserved != 0 || tableClass != udpTableOwnerPid ||
      (family != windowsInet && family != windowsInet6)) {
    return errorInvalidParameter;
  }
  return family == windowsInet
             ? fillTable(table, size, order, AF_INET, IPPROTO_UDP, anySocket, udpRowSize, putUdpRow)
             : fillTable(table, size, order, AF_INET6, IPPROTO_UDP, anySocket, udp6RowSize,
                         putUdp6Row);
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

}  // namespace platform::kernel
