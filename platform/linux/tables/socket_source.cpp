#include "platform/linux/tables/socket_source.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <optional>
#include <span>
#include <string>

#include "platform/linux/tables/skip_search.h"

namespace iphelper::platform::kernel {
namespace {

class KernelSource final : public SocketSource {
 public:
  DumpResult dump(std::uint8_t family, std::uint8_t protocol, Sockets sockets,
                  const std::function<void(const SocketRecord&)>& each) const override {
    return dumpSockets(family, protocol, sockets, each);
  }
  DumpResult dumpInBatches(std::uint8_t family, std::uint8_t protocol, Sockets sockets,
                           std::size_t batchBytes, PortRange ports,
                           const std::function<void(const SocketRecord&)>& each,
                           const BeforeFill& beforeFill) const override {
    return dumpSockets(family, protocol, sockets, each, batchBytes, ports, beforeFill);
  }
  ProcNetResult procNet(std::string_view name) const override { return readProcNet(name); }
  ScanResult scanOwners() const override { return kernel::scanOwners(); }
  bool stillHeld(std::span<const OwnerMap::Holder> holders) const override {
    return kernel::stillHeld(holders);
  }
  std::uint64_t network() const override { return callerNetwork(); }
};

// The errors of a kernel without socket diagnostics for a protocol or family.
bool noDiagnostics(int error) {
  return error == ENOENT || error == EPROTONOSUPPORT || error == EOPNOTSUPP ||
         error == EAFNOSUPPORT;
}

// The running kernel's source, made before any code runs (constant
// initialization: no guard, which a fork could leave held in its child) and
// never destroyed: threads may still read tables while the process exits.
union NeverDestroyed {
  KernelSource source;
  constexpr NeverDestroyed() : source() {}
  ~NeverDestroyed() {}  // NOLINT(modernize-use-equals-default): the member stays
};
constinit NeverDestroyed kernel;

}  // namespace

const SocketSource& kernelSource() { return kernel.source; }

namespace {

// Takes a table's dumps, each with a second read behind it beside it (where
// that agrees, no read after the first is needed); takes them again while the
// kernel marks one as interrupted, a bounded number of times (`restart` drops
// what the dumps before handed over), then looks for what the ones kept can
// have skipped.
DumpResult dumpWhole(const SocketSource& source, std::uint8_t family, std::uint8_t protocol,
                     Sockets sockets, const std::function<void(const SocketRecord&)>& add,
                     const std::function<void()>& restart) {
  // Every TCP socket is the listening ones, then the rest: two of the
  // kernel's hash tables, so that neither walk is made again for the other's.
  constexpr Sockets tcpDumps[] = {Sockets::listening, Sockets::notListening};
  const std::span<const Sockets> dumps = protocol == IPPROTO_TCP && sockets == Sockets::all
                                             ? std::span<const Sockets>(tcpDumps)
                                             : std::span<const Sockets>(&sockets, 1);
  for (int attempt = 1;; ++attempt) {
    std::array<ReadSockets, 2> reads;
    std::array<std::optional<LaggingRead>, 2> lagging;
    std::array<const SocketRecords*, 2> behind{};
    DumpResult whole;
    for (std::size_t d = 0; d < dumps.size(); ++d) {
      auto& behindThis = lagging[d].emplace(source, family, protocol, dumps[d]);
      std::size_t count = 0;
      const DumpResult result = source.dump(family, protocol, dumps[d], [&](const SocketRecord& s) {
        reads[d].add(s);
        add(s);
        behindThis.received(++count);
      });
      behind[d] = behindThis.finish();
      if (result.error != 0) return result;
      reads[d].finish(result, protocol);
      whole.interrupted = whole.interrupted || result.interrupted;
    }
    if (whole.interrupted && attempt < maxInterruptedDumps) {
      restart();
      continue;
    }
    for (std::size_t d = 0; d < dumps.size(); ++d) {
      static_cast<void>(
          searchSkipped(source, family, protocol, dumps[d], reads[d], add, behind[d]));
    }
    return whole;
  }
}

// Calls `whenOwned` at the first socket of a read that has an inode.
class FirstOwned {
 public:
  explicit FirstOwned(const std::function<void()>& whenOwned) : whenOwned_(whenOwned) {}
  void see(const SocketRecord& s) {
    if (!seen_ && s.inode != 0) {
      seen_ = true;
      if (whenOwned_) whenOwned_();
    }
  }

 private:
  const std::function<void()>& whenOwned_;
  bool seen_ = false;
};

// Gathers the rows of one table, socket by socket.
class Collector {
 public:
  explicit Collector(const TableRequest& request) : request_(request) {}

  void add(const SocketRecord& s) {
    if (takes(request_.sockets, s.state)) table_.rows.append(*request_.layout, s);
  }
  void restart() { table_ = {}; }

  // The table, duplicates dropped.
  Collected finish() && {
    dropDuplicates(*request_.layout, table_.rows);
    return std::move(table_);
  }

 private:
  const TableRequest& request_;
  Collected table_;
};

}  // namespace

int readTable(const SocketSource& source, std::uint8_t family, std::uint8_t protocol,
              Sockets sockets, const std::function<void(const SocketRecord&)>& add,
              const std::function<void()>& restart) {
  const DumpResult result = dumpWhole(source, family, protocol, sockets, add, restart);
  if (result.error == 0) return 0;
  if (!result.refused && !noDiagnostics(result.error)) return result.error;
  restart();
  std::string name = protocol == IPPROTO_TCP ? "tcp" : "udp";
  if (family == AF_INET6) name += '6';
  const auto text = source.procNet(name);
  // Where the system refused netlink, that is the cause of a table that
  // /proc/net cannot give either.
  if (text.error != 0) return result.refused ? result.error : text.error;
  for (const auto& s : text.sockets) add(s);
  if (text.resumed) static_cast<void>(searchSkippedText(source, name, text.sockets, add));
  return 0;
}

Collected collectTable(const SocketSource& source, const TableRequest& request,
                       const std::function<void()>& whenOwned) {
  Collector table(request);
  FirstOwned owned(whenOwned);
  const int e = readTable(
      source, request.family, request.protocol, request.sockets,
      [&](const SocketRecord& s) {
        owned.see(s);
        table.add(s);
      },
      [&table] { table.restart(); });
  if (e != 0) {
    Collected failed;
    failed.error = e;
    return failed;
  }
  return std::move(table).finish();
}

}  // namespace iphelper::platform::kernel
