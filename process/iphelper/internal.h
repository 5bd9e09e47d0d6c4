#pragma once

// Module-internal parts of iphelper, reachable by its tests: the row layouts,
// decoding, entry construction and the seam that takes another library loader.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include <iphelper/iphelper.h>
#include <iphelper/snapshot.h>
#include <iphelper/statistics.h>
#include "platform/iphlpapi_abi.h"
#include "platform/syslib.h"

namespace iphelper::platform {
class SocketCloses;
struct ClosedSocket;
}  // namespace iphelper::platform

namespace iphelper {

// The module's names for the interface's numbers (platform/iphlpapi_abi.h).
inline constexpr platform::Word iphelper_TCP_TABLE_OWNER_PID_ALL = abi::tcpTableOwnerPidAll;
inline constexpr platform::Word iphelper_UDP_TABLE_OWNER_PID = abi::udpTableOwnerPid;
inline constexpr platform::Word iphelper_UDP_TABLE_OWNER_PID_PEER = abi::udpTableOwnerPidPeer;
inline constexpr auto iphelper_TCP_STATE_LISTEN = static_cast<std::uint32_t>(TcpState::Listen);
using iphelperTcpRow = abi::TcpRow;
using iphelperTcp6Row = abi::Tcp6Row;
using iphelperUdpRow = abi::UdpRow;
using iphelperUdp6Row = abi::Udp6Row;
using iphelperUdpPeerRow = abi::UdpPeerRow;
using iphelperUdp6PeerRow = abi::Udp6PeerRow;
inline constexpr platform::Word iphelper_TCP_TABLE_OWNER_PID_ALL_STATISTICS =
    abi::tcpTableOwnerPidAllStatistics;
inline constexpr platform::Word iphelper_UDP_TABLE_OWNER_PID_PEER_STATISTICS =
    abi::udpTableOwnerPidPeerStatistics;
using iphelperTcpStatisticsRow = abi::TcpStatisticsRow;
using iphelperTcp6StatisticsRow = abi::Tcp6StatisticsRow;
using iphelperUdpStatisticsRow = abi::UdpStatisticsRow;
using iphelperUdp6StatisticsRow = abi::Udp6StatisticsRow;

// Decodes a filled table buffer of the layout that `protocol` and `ipVersion`
// select. Rows beyond the buffer's end are not read; an unknown pair gives two
// empty lists. The error of the result is always empty.
[[nodiscard]] Tables decodeTable(std::uint8_t protocol, std::uint8_t ipVersion,
                                 std::span<const std::uint8_t> buffer);

// Told how many bytes from the buffer's start decoding will not read again.
using DecodedBytes = std::function<void(std::size_t bytes)>;

// decodeTable, telling `consumed` as it goes, so that a caller can give the
// decoded part of a large buffer back while the rest is decoded.
[[nodiscard]] Tables decodeTable(std::uint8_t protocol, std::uint8_t ipVersion,
                                 std::span<const std::uint8_t> buffer,
                                 const DecodedBytes& consumed);

// Decodes a filled UDP table of the project's own class with peers: the rows
// with a peer go into `connections`, the others into `listeners`, each in the
// table's order. Rows beyond the buffer's end are not read.
[[nodiscard]] Tables decodeUdpPeerTable(std::uint8_t ipVersion,
                                        std::span<const std::uint8_t> buffer,
                                        const DecodedBytes& consumed = {});

// The row size of the layout that `protocol`, `ipVersion` and `peers` select.
[[nodiscard]] std::size_t rowSize(std::uint8_t protocol, std::uint8_t ipVersion, bool peers);

// Decodes a filled table of the project's own statistics classes
// (TcpStatisticsRow ... Udp6StatisticsRow): the entries as decodeTable and
// decodeUdpPeerTable make them, and into `numbers` (empty before) the
// numbers of each row's record, in the entries' order. Rows beyond the
// buffer's end are not read.
[[nodiscard]] Tables decodeStatisticsRows(std::uint8_t protocol, std::uint8_t ipVersion,
                                          std::span<const std::uint8_t> buffer,
                                          TableStatistics& numbers,
                                          const DecodedBytes& consumed = {});
// The same, each entry with its numbers.
[[nodiscard]] TablesWithStatistics decodeStatisticsTable(std::uint8_t protocol,
                                                         std::uint8_t ipVersion,
                                                         std::span<const std::uint8_t> buffer,
                                                         const DecodedBytes& consumed = {});
// The row size of the statistics class of `protocol` and `ipVersion`.
[[nodiscard]] std::size_t statisticsRowSize(std::uint8_t protocol, std::uint8_t ipVersion);

// The numbers of an abi::StatisticsRecord at `record`: each one whose bit is
// set in its mask.
[[nodiscard]] ConnectionStatistics decodeStatisticsRecord(const std::uint8_t* record);

// The entries of `tables`, the i-th connection with ofConnections[i] and the
// i-th listener with ofListeners[i] (none where the list is shorter).
[[nodiscard]] TablesWithStatistics withStatistics(Tables tables,
                                                  std::vector<ConnectionStatistics> ofConnections,
                                                  std::vector<ConnectionStatistics> ofListeners);

// Is told the filled bytes of a table, and how to give the front of them
// back once decoded.
using TableBytes =
    std::function<void(std::span<const std::uint8_t> bytes, const DecodedBytes& release)>;

// Reads one whole table with `tableCall` (GetExtendedTcpTable's words: the
// class and the family) into a buffer that grows to the size the entry point
// asks for, a bounded number of times, and hands the filled buffer of rows of
// `rowSize` bytes to `decode`. Errors as GetTables; `refused`, where given, is
// told whether the entry point refused the class (87 or 50, as Windows does a
// class of its own).
[[nodiscard]] Error readTable(const platform::Procedure& tableCall, platform::Word tableClass,
                              platform::Word afClass, std::size_t rowSize, const TableBytes& decode,
                              bool* refused = nullptr);

// "unexpected error: " and the text of Windows' code for no memory.
[[nodiscard]] Error notEnoughMemory();

// Builds entries with given fields.
struct entryAccess {
  // The fields that an entry's text shows; a TCP entry that is not listening.
  [[nodiscard]] static connectionEntry make(std::int64_t pid, ipAddress localIP,
                                            std::uint16_t localPort, ipAddress remoteIP,
                                            std::uint16_t remotePort) noexcept {
    return make(pid, localIP, localPort, remoteIP, remotePort, TCP, TcpState::Established, 0, 0);
  }
  [[nodiscard]] static connectionEntry make(std::int64_t pid, ipAddress localIP,
                                            std::uint16_t localPort, ipAddress remoteIP,
                                            std::uint16_t remotePort, std::uint8_t protocol,
                                            TcpState state, std::uint32_t localScopeId,
                                            std::uint32_t remoteScopeId) noexcept {
    connectionEntry entry;
    entry.pid = pid;
    entry.localIP = localIP;
    entry.localPort = localPort;
    entry.remoteIP = remoteIP;
    entry.remotePort = remotePort;
    entry.protocol = protocol;
    entry.state = state;
    entry.localScopeId = localScopeId;
    entry.remoteScopeId = remoteScopeId;
    return entry;
  }
};

// What a handle holds: the library, its six entry points and the validity
// flag; and the records of the optional entry points, which New makes but
// does not resolve: the extended statistics' four, the Linux library's
// tables of network namespaces and its record of the ways taken. Each is
// resolved at its first use (resolveOptional), and a library without them
// opens all the same.
struct IPHelper::Library {
  std::shared_ptr<platform::SystemLibrary> dll;
  std::unique_ptr<platform::Procedure> getExtendedTcpTable;
  std::unique_ptr<platform::Procedure> getExtendedUdpTable;
  std::unique_ptr<platform::Procedure> getOwnerModuleFromTcpEntry;
  std::unique_ptr<platform::Procedure> getOwnerModuleFromTcp6Entry;
  std::unique_ptr<platform::Procedure> getOwnerModuleFromUdpEntry;
  std::unique_ptr<platform::Procedure> getOwnerModuleFromUdp6Entry;
  std::unique_ptr<platform::Procedure> getPerTcpConnectionEStats;
  std::unique_ptr<platform::Procedure> getPerTcp6ConnectionEStats;
  std::unique_ptr<platform::Procedure> setPerTcpConnectionEStats;
  std::unique_ptr<platform::Procedure> setPerTcp6ConnectionEStats;
  // The tables of other network namespaces (platform/namespace_tables.h),
  // which Windows' library has not.
  std::unique_ptr<platform::Procedure> namespaceTables;
  // The Linux library's record of the ways its calls have taken.
  std::unique_ptr<platform::Procedure> iphelperWaysTaken;
  std::atomic<std::int32_t> valid{0};
};

// One of a handle's optional entry points, resolved: `procedure` to call, or
// the error that says why the library lacks it.
struct OptionalEntryPoint {
  const platform::Procedure* procedure = nullptr;
  Error err;
};

// Resolves `procedure`, one of the optional entry points of a valid handle's
// library, where it is first used; the record keeps a success, and a failure
// is tried again at the next use. Fails with "could find proc NAME: " and the
// look-up's error.
[[nodiscard]] OptionalEntryPoint resolveOptional(platform::Procedure& procedure);

// The numbers of each TCP connection of `tables` (over `ipVersion`), one
// GetPerTcp(6)ConnectionEStats call of each kind for each: what
// GetTablesWithStatistics does where the library has no statistics class.
// Tells tables.statisticsErr why numbers are missing.
void statisticsOfEachConnection(const IPHelper& iph, std::uint8_t ipVersion,
                                TablesWithStatistics& tables);

// New, with the library's code taken from `loader`.
[[nodiscard]] Opened newWithLoader(const platform::LibraryLoader& loader);

// The one error value of a handle that is not valid.
[[nodiscard]] const Error& invalidHandleError() noexcept;

// Builds close feeds over another source of reports, and their entries.
struct feedAccess {
  [[nodiscard]] static std::unique_ptr<CloseFeed> make(
      std::unique_ptr<platform::SocketCloses> closes);
  // The entry of a reported socket as its table would hold it, owner 0; none
  // for a socket that no table holds.
  [[nodiscard]] static std::optional<connectionEntry> entryOf(const platform::ClosedSocket& s);
};

}  // namespace iphelper
