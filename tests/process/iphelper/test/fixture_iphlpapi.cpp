// Fixture IP Helper libraries for the listing under Wine, one per variant:
//   FIXTURE_FULL           all six entry points, fixed tables
//   FIXTURE_NO_TCP6_OWNER  as FULL, without GetOwnerModuleFromTcp6Entry
//   FIXTURE_UDP4_FAILS     as FULL, but the IPv4 UDP table answers 87
//   FIXTURE_BIG_TCP        300 IPv4 TCP listeners, more than 4096 bytes
//   FIXTURE_MANY_OWNERS    1,000,000 IPv4 TCP connections over 5,000 pids, for
//                          timing owner look-ups (no test runs it)
//   FIXTURE_COUNT_BEYOND   as FULL, but the IPv4 TCP table claims 1,000,000 rows
//   FIXTURE_BUSY_GROWS     as FULL, but each table's first call answers
//                          STATUS_UNSUCCESSFUL with a size larger than the buffer
//   FIXTURE_CHANGING       as FULL, but the IPv4 TCP table changes from call to
//                          call (a state, an opened and a closed connection, an
//                          owner) and the IPv4 UDP table's second call answers 87
//   FIXTURE_NO_ESTATS      as FULL, without the four extended statistics entry points
//   FIXTURE_ESTATS_REFUSED as FULL, but statistics collection is off for every
//                          connection and switching it on is refused (5)
// Every variant but NO_ESTATS gives the extended statistics of
// tests/support/estats_fixture.h for its one established connection of each
// family (192.0.2.10:1030 and fe80::1c2d:3e4f:5a6b:7c8d:139) and answers 1168
// (not found) for any other.

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "platform/iphlpapi_abi.h"
#include "tests/support/estats_fixture.h"
#include "tests/support/table_buffer.h"

namespace {

using iphelper::TcpState;
using iphelper::testing::TableBuffer;
namespace abi = iphelper::abi;

constexpr auto listen = static_cast<std::uint32_t>(TcpState::Listen);
constexpr auto established = static_cast<std::uint32_t>(TcpState::Established);

template <class Row>
TableBuffer empty() {
  return TableBuffer::of<Row>(0);
}

#ifdef FIXTURE_CHANGING
// The calls so far: the system that the fixture plays changes with them.
std::atomic<int> tcp4Calls{0}, udp4Calls{0};

TableBuffer changingTcp4() {
  constexpr auto closeWait = static_cast<std::uint32_t>(TcpState::CloseWait);
  const int call = tcp4Calls++;
  auto table = TableBuffer::of<abi::TcpRow>(3);
  table.tcp4(0, listen, {0, 0, 0, 0}, 445, {}, 0, 4);
  std::uint32_t rows = 1;
  if (call < 2) {
    table.tcp4(rows++, call == 0 ? established : closeWait, {192, 0, 2, 10}, 1030,
               {198, 51, 100, 7}, 443, 640);
  }
  if (call >= 1) {
    table.tcp4(rows++, established, {192, 0, 2, 10}, 1031, {198, 51, 100, 7}, 443,
               call == 1 ? 700 : 701);
  }
  table.count(rows);
  return table;
}
#endif

TableBuffer tcp4() {
#ifdef FIXTURE_CHANGING
  return changingTcp4();
#endif
#ifdef FIXTURE_MANY_OWNERS
  constexpr std::uint32_t rows = 1000000, pids = 5000;
  auto table = TableBuffer::of<abi::TcpRow>(rows);
  table.count(rows);
  for (std::uint32_t i = 0; i < rows; ++i) {
    const auto port = static_cast<std::uint16_t>(1024 + i % 60000);
    table.tcp4(i, established,
               {10, 1, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8)}, port,
               {198, 51, 100, static_cast<std::uint8_t>(i)}, 443, 100000 + 4 * (i % pids));
  }
  return table;
#elif defined(FIXTURE_BIG_TCP)
  auto table = TableBuffer::of<abi::TcpRow>(300);
  table.count(300);
  for (std::uint32_t i = 0; i < 300; ++i) {
    table.tcp4(i, listen, {10, 0, static_cast<std::uint8_t>(i / 256), static_cast<std::uint8_t>(i)},
               static_cast<std::uint16_t>(i + 1), {}, 0, 7);
  }
  return table;
#else
  auto table = TableBuffer::of<abi::TcpRow>(2);
  table.count(2);
  table.tcp4(0, established, {192, 0, 2, 10}, 1030, {198, 51, 100, 7}, 443, 640);
  table.tcp4(1, listen, {0, 0, 0, 0}, 445, {10, 0, 0, 0}, 0x1200, 4);  // remote fields ignored
#ifdef FIXTURE_COUNT_BEYOND
  table.count(1000000);                                                // of the two rows written
#endif
  return table;
#endif
}

TableBuffer tcp6() {
#if defined(FIXTURE_BIG_TCP) || defined(FIXTURE_MANY_OWNERS)
  return empty<abi::Tcp6Row>();
#else
  auto table = TableBuffer::of<abi::Tcp6Row>(2);
  table.count(2);
  table.tcp6(0, established,
             {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x1c, 0x2d, 0x3e, 0x4f, 0x5a, 0x6b, 0x7c, 0x8d}, 7, 139,
             {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9, 1030, 640);
  table.tcp6(1, listen, {}, 0, 445, {}, 0, 0, 4);
  return table;
#endif
}

TableBuffer udp4() {
#if defined(FIXTURE_BIG_TCP) || defined(FIXTURE_MANY_OWNERS)
  return empty<abi::UdpRow>();
#else
  auto table = TableBuffer::of<abi::UdpRow>(1);
  table.count(1);
  table.udp4(0, {127, 0, 0, 1}, 53, 0);
  return table;
#endif
}

TableBuffer udp6() {
#if defined(FIXTURE_BIG_TCP) || defined(FIXTURE_MANY_OWNERS)
  return empty<abi::Udp6Row>();
#else
  auto table = TableBuffer::of<abi::Udp6Row>(1);
  table.count(1);
  table.udp6(0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 3, 546, 0xFFFFFFFF);
  return table;
#endif
}

#ifdef FIXTURE_BUSY_GROWS
// A busy system that knows the size it will need: it answers
// STATUS_UNSUCCESSFUL and that size until it is given a buffer of that size.
constexpr std::uint32_t busySize = 8192;
bool busy(PDWORD size) {
  if (*size >= busySize) return false;
  *size = busySize;
  return true;
}
#endif

}  // namespace

extern "C" {

__declspec(dllexport) DWORD WINAPI
    GetExtendedTcpTable(PVOID table, PDWORD size, BOOL, ULONG af, int tableClass, ULONG) {
  // As Windows: a class beyond its own (TCP_TABLE_OWNER_MODULE_ALL is 8) is refused.
  if (tableClass < 0 || tableClass > 8) return abi::errorInvalidParameter;
#ifdef FIXTURE_BUSY_GROWS
  if (busy(size)) return abi::statusUnsuccessful;
#endif
  return (af == abi::afInet ? tcp4() : tcp6())
      .answer(table, reinterpret_cast<std::uint32_t*>(size));
}

__declspec(dllexport) DWORD WINAPI
    GetExtendedUdpTable(PVOID table, PDWORD size, BOOL, ULONG af, int tableClass, ULONG) {
  // As Windows: a class beyond its own is refused.
  if (tableClass != abi::udpTableOwnerPid) return abi::errorInvalidParameter;
#ifdef FIXTURE_UDP4_FAILS
  if (af == abi::afInet) return abi::errorInvalidParameter;
#endif
#ifdef FIXTURE_CHANGING
  if (af == abi::afInet && udp4Calls++ == 1) return abi::errorInvalidParameter;
#endif
#ifdef FIXTURE_BUSY_GROWS
  if (busy(size)) return abi::statusUnsuccessful;
#endif
  return (af == abi::afInet ? udp4() : udp6())
      .answer(table, reinterpret_cast<std::uint32_t*>(size));
}

__declspec(dllexport) DWORD WINAPI GetOwnerModuleFromTcpEntry(PVOID, int, PVOID, PDWORD) {
  return abi::errorNotSupported;
}
#ifndef FIXTURE_NO_TCP6_OWNER
__declspec(dllexport) DWORD WINAPI GetOwnerModuleFromTcp6Entry(PVOID, int, PVOID, PDWORD) {
  return abi::errorNotSupported;
}
#endif
__declspec(dllexport) DWORD WINAPI GetOwnerModuleFromUdpEntry(PVOID, int, PVOID, PDWORD) {
  return abi::errorNotSupported;
}
__declspec(dllexport) DWORD WINAPI GetOwnerModuleFromUdp6Entry(PVOID, int, PVOID, PDWORD) {
  return abi::errorNotSupported;
}

#ifndef FIXTURE_NO_ESTATS
}  // extern "C"

namespace {

// Whether the row of a GetPerTcp(6)ConnectionEStats call names the fixture's
// established connection of its family, by its local port.
bool fixtureConnection(const void* row, bool ipv6) {
  const auto* bytes = static_cast<const std::uint8_t*>(row);
  const std::size_t at =
      ipv6 ? abi::Tcp6ConnectionRow::localPort : abi::TcpConnectionRow::localPort;
  const unsigned port = unsigned{bytes[at]} << 8 | bytes[at + 1];
  return port == (ipv6 ? 139u : 1030u);
}

ULONG statistics(const void* row, bool ipv6, ULONG type, PUCHAR rw, ULONG rwVersion,
                 const UCHAR* ros, PUCHAR rod, ULONG rodVersion) {
  if (row == nullptr || ros != nullptr) return abi::errorInvalidParameter;
  if (rwVersion != 0 || rodVersion != 0) return abi::errorNotSupported;
  if (!fixtureConnection(row, ipv6)) return abi::errorNotFound;
#ifdef FIXTURE_ESTATS_REFUSED
  return iphelper::testing::fixtureEStats(type, rw, rod, false);
#else
  return iphelper::testing::fixtureEStats(type, rw, rod);
#endif
}

ULONG collect(const void* row, bool ipv6, const UCHAR* rw, ULONG offset) {
  if (row == nullptr || rw == nullptr || offset != 0) return abi::errorInvalidParameter;
  if (!fixtureConnection(row, ipv6)) return abi::errorNotFound;
#ifdef FIXTURE_ESTATS_REFUSED
  return abi::errorAccessDenied;
#else
  return abi::errorSuccess;
#endif
}

}  // namespace

extern "C" {

__declspec(dllexport) ULONG WINAPI
    GetPerTcpConnectionEStats(PVOID row, int type, PUCHAR rw, ULONG rwVersion, ULONG, PUCHAR ros,
                              ULONG, ULONG, PUCHAR rod, ULONG rodVersion, ULONG) {
  return statistics(row, false, static_cast<ULONG>(type), rw, rwVersion, ros, rod, rodVersion);
}
__declspec(dllexport) ULONG WINAPI
    GetPerTcp6ConnectionEStats(PVOID row, int type, PUCHAR rw, ULONG rwVersion, ULONG, PUCHAR ros,
                               ULONG, ULONG, PUCHAR rod, ULONG rodVersion, ULONG) {
  return statistics(row, true, static_cast<ULONG>(type), rw, rwVersion, ros, rod, rodVersion);
}
__declspec(dllexport) ULONG WINAPI
    SetPerTcpConnectionEStats(PVOID row, int, PUCHAR rw, ULONG, ULONG, ULONG offset) {
  return collect(row, false, rw, offset);
}
__declspec(dllexport) ULONG WINAPI
    SetPerTcp6ConnectionEStats(PVOID row, int, PUCHAR rw, ULONG, ULONG, ULONG offset) {
  return collect(row, true, rw, offset);
}
#endif

}  // extern "C"
