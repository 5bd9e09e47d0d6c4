#pragma once

// The numbers of the Windows IP Helper interface that this project speaks:
// the four owner-pid row layouts, the table classes, the address families and
// the Windows codes in use; the TCP states are public, in <iphelper/tcp_state.h>. Every reader and
// writer of a table (the module's decoder and query, Linux's own library, the tests' fakes and
// fixtures, the benchmarks) takes them from here. Pure numbers: no OS header.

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

// Address families of the table calls: Windows' AF_INET and AF_INET6.
inline constexpr std::uint32_t afInet = 2;
inline constexpr std::uint32_t afInet6 = 23;

// Table classes: TCP_TABLE_OWNER_PID_LISTENER, _CONNECTIONS and _ALL;
// UDP_TABLE_OWNER_PID; the project's own UDP class of UdpPeerRow and
// Udp6PeerRow, far beyond Windows' classes (0 to 2).
inline constexpr std::uint32_t tcpTableOwnerPidListener = 3;
inline constexpr std::uint32_t tcpTableOwnerPidConnections = 4;
inline constexpr std::uint32_t tcpTableOwnerPidAll = 5;
inline constexpr std::uint32_t udpTableOwnerPid = 1;
inline constexpr std::uint32_t udpTableOwnerPidPeer = 0x69700001;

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
