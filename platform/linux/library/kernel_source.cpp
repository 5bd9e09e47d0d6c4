/*
 * Serves the socket source interface from the running kernel by passing each call straight to a
 * free function of the kernel or owners namespace. The object has no data of its own, so there is
 * nothing to set up before a call and no state here for threads to share. One instance lasts for
 * the whole process and is reached through kernelSource().
 */
#include "platform/linux/library/kernel_source.h"

#include "platform/linux/kernel/network_namespace.h"
#include "platform/linux/kernel/procnet.h"
#include "platform/linux/kernel/sockdiag.h"
#include "platform/linux/kernel/socket_statistics.h"
#include "platform/linux/owners/proc_scan.h"

namespace iphelper::platform::library {
namespace {

using kernel::BeforeFill;
using kernel::DumpResult;
using kernel::PortRange;
using kernel::ProcNetResult;
using kernel::SocketRecord;
using kernel::Sockets;

class KernelSource final : public base::SocketSource {
 public:
  DumpResult dump(std::uint8_t family, std::uint8_t protocol, Sockets sockets,
                  const std::function<void(const SocketRecord&)>& each) const override {
    return kernel::dumpSockets(family, protocol, sockets, each);
  }
  DumpResult dumpInBatches(std::uint8_t family, std::uint8_t protocol, Sockets sockets,
                           std::size_t batchBytes, PortRange ports,
                           const std::function<void(const SocketRecord&)>& each,
                           const BeforeFill& beforeFill) const override {
    // The kernel function takes `each` ahead of the batch size, ports and beforeFill, an order
    // unlike this method's; dump calls the same name without those three.
    return kernel::dumpSockets(family, protocol, sockets, each, batchBytes, ports, beforeFill);
  }
  DumpResult dumpWithStatistics(std::uint8_t family, std::uint8_t protocol, Sockets sockets,
                                const kernel::EachWithStatistics& each) const override {
    return kernel::dumpSocketsWithStatistics(family, protocol, sockets, each);
  }
  kernel::FoundConnection findConnection(const SocketRecord& ends) const override {
    return kernel::findConnection(ends);
  }
  ProcNetResult procNet(std::string_view name) const override { return kernel::readProcNet(name); }
  base::ScanResult scanOwners() const override { return owners::scanOwners(); }
  bool stillHeld(std::span<const base::OwnerMap::Holder> holders) const override {
    return owners::stillHeld(holders);
  }
  std::uint64_t network() const override { return kernel::callerNetwork(); }
  std::uint32_t establishedBuckets() const override { return kernel::establishedBuckets(); }
};

// The running kernel's source, made before any code runs (constant
// initialization: no guard, which a fork could leave held in its child) and
// never destroyed: threads may still read tables while the process exits.
union NeverDestroyed {
  KernelSource source;
  // Naming the member makes it the union's active one from the start. The constructor must stay
  // constexpr, and so must KernelSource's own: constinit below stops the build once the object
  // needs code to run at startup.
  constexpr NeverDestroyed() : source() {}
  ~NeverDestroyed() {}  // NOLINT(modernize-use-equals-default): the member stays
};
constinit NeverDestroyed running;

}  // namespace

// The reference stays valid until the process ends, so callers may hold it without owning
// anything.
const base::SocketSource& kernelSource() { return running.source; }

}  // namespace iphelper::platform::library
