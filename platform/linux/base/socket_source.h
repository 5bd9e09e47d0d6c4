#pragma once

// Internal: where the Linux library reads sockets and their owners. The
// source is an object that the library is given, as a test gives it a fake.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "platform/linux/base/owner_map.h"
#include "platform/linux/kernel/netlink_dump.h"
#include "platform/linux/kernel/procnet.h"
#include "platform/linux/kernel/sockdiag.h"
#include "platform/linux/kernel/socket_record.h"
#include "platform/linux/kernel/socket_statistics.h"

namespace iphelper::platform::base {

// The kernel's socket tables and the owners of sockets.
class SocketSource {
 public:
  virtual ~SocketSource() = default;
  // A dump of one table's `sockets` over sock_diag, as dumpSockets.
  [[nodiscard]] virtual kernel::DumpResult dump(
      std::uint8_t family, std::uint8_t protocol, kernel::Sockets sockets,
      const std::function<void(const kernel::SocketRecord&)>& each) const = 0;
  // A dump as `dump` of the sockets of `ports` alone, its datagrams filled
  // up to about `batchBytes` each, calling `beforeFill` where given: as
  // dumpSockets with all three. A source without batch sizes dumps as `dump`,
  // as if each socket came in a datagram of its own, and leaves out the other
  // ports. May be called from several threads at once.
  [[nodiscard]] virtual kernel::DumpResult dumpInBatches(
      std::uint8_t family, std::uint8_t protocol, kernel::Sockets sockets, std::size_t batchBytes,
      kernel::PortRange ports, const std::function<void(const kernel::SocketRecord&)>& each,
      const kernel::BeforeFill& beforeFill = {}) const {
    static_cast<void>(batchBytes);
    std::size_t handed = 0;
    return dump(family, protocol, sockets, [&](const kernel::SocketRecord& s) {
      if (beforeFill) beforeFill(++handed);
      if (ports.takes(s.localPort)) each(s);
    });
  }
  // A dump as `dump` with each socket's numbers (queues, tcp_info), as
  // dumpSocketsWithStatistics. A source without numbers dumps as `dump`, and
  // gives none.
  [[nodiscard]] virtual kernel::DumpResult dumpWithStatistics(
      std::uint8_t family, std::uint8_t protocol, kernel::Sockets sockets,
      const kernel::EachWithStatistics& each) const {
    return dump(family, protocol, sockets,
                [&each](const kernel::SocketRecord& s) { each(s, kernel::SocketStatistics{}); });
  }
  // The TCP socket with the ends of `ends` and its numbers, as
  // findConnection; EOPNOTSUPP from a source that cannot look one up.
  [[nodiscard]] virtual kernel::FoundConnection findConnection(
      const kernel::SocketRecord& ends) const {
    static_cast<void>(ends);
    return {{}, {}, EOPNOTSUPP};
  }
  // /proc/net/NAME, as readProcNet.
  [[nodiscard]] virtual kernel::ProcNetResult procNet(std::string_view name) const = 0;
  // A scan of /proc for owners, as scanOwners.
  [[nodiscard]] virtual ScanResult scanOwners() const = 0;
  // Whether each holder still holds its socket, as stillHeld.
  [[nodiscard]] virtual bool stillHeld(std::span<const OwnerMap::Holder> holders) const = 0;
  // The calling thread's network namespace, as callerNetwork; 0 unknown.
  [[nodiscard]] virtual std::uint64_t network() const = 0;
  // The buckets of the TCP established table of the calling thread's
  // namespace, as establishedBuckets; 0 unknown (a source without them).
  [[nodiscard]] virtual std::uint32_t establishedBuckets() const { return 0; }
};

}  // namespace iphelper::platform::base
