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

// What a handle holds: the library, its six entry points, the optional one
// of the tables of network namespaces, and the validity flag.
struct IPHelper::Library {
  std::shared_ptr<platform::SystemLibrary> dll;
  std::unique_ptr<platform::Procedure> getExtendedTcpTable;
  std::unique_ptr<platform::Procedure> getExtendedUdpTable;
  std::unique_ptr<platform::Procedure> getOwnerModuleFromTcpEntry;
  std::unique_ptr<platform::Procedure> getOwnerModuleFromTcp6Entry;
  std::unique_ptr<platform::Procedure> getOwnerModuleFromUdpEntry;
  std::unique_ptr<platform::Procedure> getOwnerModuleFromUdp6Entry;
  // The tables of other network namespaces (platform/namespace_tables.h):
  // null where the library has no such entry point, as Windows' has not.
  std::unique_ptr<platform::Procedure> namespaceTables;
  std::atomic<std::int32_t> valid{0};
};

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
