#pragma once

// Internal: where the Linux library reads sockets, and the reads of one table:
// sock_diag, /proc/net where the kernel has no diagnostics for a protocol, and
// the re-reads that look for sockets a dump skipped. The source is an object
// that the library is given, as a test gives it a fake.

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/linux/kernel/procnet.h"
#include "platform/linux/kernel/sockdiag.h"
#include "platform/linux/owners/owners.h"
#include "platform/linux/writer/table_writer.h"

namespace iphelper::platform::kernel {

// The kernel's socket tables and the owners of sockets.
class SocketSource {
 public:
  virtual ~SocketSource() = default;
  // A dump of one table's `sockets` over sock_diag, as dumpSockets.
  [[nodiscard]] virtual DumpResult dump(
      std::uint8_t family, std::uint8_t protocol, Sockets sockets,
      const std::function<void(const SocketRecord&)>& each) const = 0;
  // A dump as `dump` of the sockets of `ports` alone, its datagrams filled
  // up to about `batchBytes` each, calling `beforeFill` where given: as
  // dumpSockets with all three. A source without batch sizes dumps as `dump`,
  // as if each socket came in a datagram of its own, and leaves out the other
  // ports. May be called from several threads at once.
  [[nodiscard]] virtual DumpResult dumpInBatches(
      std::uint8_t family, std::uint8_t protocol, Sockets sockets, std::size_t batchBytes,
      PortRange ports, const std::function<void(const SocketRecord&)>& each,
      const BeforeFill& beforeFill = {}) const {
    static_cast<void>(batchBytes);
    std::size_t handed = 0;
    return dump(family, protocol, sockets, [&](const SocketRecord& s) {
      if (beforeFill) beforeFill(++handed);
      if (ports.takes(s.localPort)) each(s);
    });
  }
  // /proc/net/NAME, as readProcNet.
  [[nodiscard]] virtual ProcNetResult procNet(std::string_view name) const = 0;
  // A scan of /proc for owners, as scanOwners.
  [[nodiscard]] virtual ScanResult scanOwners() const = 0;
  // Whether each holder still holds its socket, as stillHeld.
  [[nodiscard]] virtual bool stillHeld(std::span<const OwnerMap::Holder> holders) const = 0;
  // The calling thread's network namespace, as callerNetwork; 0 unknown.
  [[nodiscard]] virtual std::uint64_t network() const = 0;
};

// The running kernel: dumpSockets, readProcNet, scanOwners, stillHeld and
// callerNetwork.
[[nodiscard]] const SocketSource& kernelSource();

// One Windows table: its layout, the kernel table it comes from (AF_INET or
// AF_INET6, IPPROTO_TCP or IPPROTO_UDP) and the sockets it takes.
struct TableRequest {
  const Layout* layout;
  std::uint8_t family;
  std::uint8_t protocol;
  Sockets sockets;
};

// How many times a dump that the kernel marks as interrupted is taken again;
// the last one is kept, and searchSkipped looks for what it skipped.
inline constexpr int maxInterruptedDumps = 3;

// Hands each of the `sockets` of one kernel table to `add`: from sock_diag,
// or from /proc/net (the calling thread's) where the kernel has no
// diagnostics for the protocol or the system refuses netlink; where /proc/net
// cannot be read either, the refusal of netlink is the error. `restart` is
// called before a table is read again, to drop what a failed or interrupted
// dump handed over. Every TCP socket is read as two dumps, the listening
// sockets and the rest, each of one of the kernel's hash tables. A dump that
// can have skipped sockets is followed by searchSkipped, which hands `add`
// what it finds. Returns 0 for a whole table, or an errno.
int readTable(const SocketSource& source, std::uint8_t family, std::uint8_t protocol,
              Sockets sockets, const std::function<void(const SocketRecord&)>& add,
              const std::function<void()>& restart);

// One table as read.
struct Collected {
  Rows rows;
  int error = 0;  // an errno, with no rows at all
};

// Reads the rows of one table, duplicates dropped. `whenOwned` is called
// at the first socket that has an inode, once: from then on the table needs
// owners, and a scan can run beside the rest of the read.
[[nodiscard]] Collected collectTable(const SocketSource& source, const TableRequest& request,
                                     const std::function<void()>& whenOwned = {});

}  // namespace iphelper::platform::kernel
