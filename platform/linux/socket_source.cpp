/*
 * Builds the rows of one socket table from netlink dumps, or from the /proc/net text where
 * diagnostics are refused or not supported. collect makes the first pass and notes the inodes it
 * saw; addSkipped then reads again for inodes that the owner scan knows and the table lacks. Both
 * go through readTable, which can hand over sockets and then call restart, so restart must drop
 * all that the current read gathered.
 */
#include "platform/linux/socket_source.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace iphelper::platform::kernel {
namespace {

class KernelSource final : public SocketSource {
 public:
  DumpResult dump(std::uint8_t family, std::uint8_t protocol,
                  const std::function<void(const SocketRecord&)>& each) const override {
    return dumpSockets(family, protocol, each);
  }
  ProcNetResult procNet(std::string_view name) const override { return readProcNet(name); }
  ScanResult scanOwners(KnownSockets known) const override { return kernel::scanOwners(known); }
};

// The errors of a kernel without socket diagnostics for a protocol or family.
bool noDiagnostics(int error) {
  return error == ENOENT || error == EPROTONOSUPPORT || error == EOPNOTSUPP ||
         error == EAFNOSUPPORT;
}

void sortUnique(std::vector<std::uint32_t>& inodes) {
  std::sort(inodes.begin(), inodes.end());
  inodes.erase(std::unique(inodes.begin(), inodes.end()), inodes.end());
}

}  // namespace

const SocketSource& kernelSource() {
  static const KernelSource source;
  return source;
}

SocketKind kindOf(const TableRequest& request) {
  if (request.protocol == IPPROTO_TCP) {
    return request.family == AF_INET ? SocketKind::tcp4 : SocketKind::tcp6;
  }
  return request.family == AF_INET ? SocketKind::udp4 : SocketKind::udp6;
}

int readTable(const SocketSource& source, std::uint8_t family, std::uint8_t protocol,
              const std::function<void(const SocketRecord&)>& add,
              const std::function<void()>& restart) {
  for (int dump = 1;; ++dump) {
    const DumpResult result = source.dump(family, protocol, add);
    // An interrupted dump is repeated from nothing, but the last one allowed is kept as it is:
    // with a limit of 3, a third interrupted dump still returns 0.
    if (result.error == 0 && result.interrupted && dump < maxInterruptedDumps) {
      restart();
      continue;
    }
    if (result.error == 0) return 0;
    if (!result.refused && !noDiagnostics(result.error)) return result.error;
    break;
  }
  // The failed dump may have handed over sockets already, and the text would show them a second
  // time.
  restart();
  std::string name = protocol == IPPROTO_TCP ? "tcp" : "udp";
  if (family == AF_INET6) name += '6';
  const auto text = source.procNet(name);
  if (text.error != 0) return text.error;
  for (const auto& s : text.sockets) add(s);
  return 0;
}

Collected collect(const SocketSource& source, const TableRequest& request) {
  const Layout& l = *request.layout;
  Collected table;
  auto add = [&](const SocketRecord& s) {
    if (request.wanted(s)) {
      table.rows.append(l, s);
    } else if (s.inode != 0) {
      // Sockets left out of the rows are noted too, or addSkipped would take them for missing and
      // read again for them.
      table.seen.push_back(s.inode);
    }
  };
  const int e = readTable(source, request.family, request.protocol, add, [&table] { table = {}; });
  if (e != 0) {
    Collected failed;
    failed.error = e;
    return failed;
  }
  dropDuplicates(l, table.rows);
  // The rows' own inodes join those left out only now, in one allocation of
  // the right size: growing a second list during the dump costs more memory.
  table.seen.reserve(table.seen.size() + table.rows.count);
  for (std::size_t i = 0; i < table.rows.count; ++i) {
    if (const std::uint32_t inode = table.rows.inode(l, i)) table.seen.push_back(inode);
  }
  sortUnique(table.seen);
  return table;
}

void addSkipped(const SocketSource& source, const TableRequest& request, const OwnerMap& owners,
                Collected& table) {
  const Layout& l = *request.layout;
  std::vector<std::uint32_t> missing = owners.unseen(kindOf(request), table.seen);
  // A find resets fruitless but not read, so the loop stays bounded even when every read finds
  // something.
  for (int read = 0, fruitless = 0;
       read < maxExtraReads && fruitless < maxFruitlessReads && !missing.empty(); ++read) {
    Rows found;
    std::vector<std::uint32_t> foundInodes;
    std::vector<bool> taken(missing.size());  // a dump can show a socket twice
    auto add = [&](const SocketRecord& s) {
      // Relies on missing being in ascending order. With missing 5, 9, 12, inode 9 sets taken[1],
      // while inode 10 lands on 12 and is passed over.
      const auto it = std::lower_bound(missing.begin(), missing.end(), s.inode);
      if (it == missing.end() || *it != s.inode || taken[it - missing.begin()]) return;
      taken[it - missing.begin()] = true;
      foundInodes.push_back(s.inode);
      if (request.wanted(s)) found.append(l, s);
    };
    auto restart = [&] {
      found = {};
      foundInodes.clear();
      // Flags left set would make the repeated dump's sockets look like duplicates and lose them.
      taken.assign(taken.size(), false);
    };
    // Rows reach the table only after a read succeeds, so a failure here leaves it as the earlier
    // reads made it.
    if (readTable(source, request.family, request.protocol, add, restart) != 0) return;
    if (foundInodes.empty()) {
      ++fruitless;
      continue;
    }
    fruitless = 0;
    table.rows.append(found);
    table.seen.insert(table.seen.end(), foundInodes.begin(), foundInodes.end());
    sortUnique(table.seen);
    std::vector<std::uint32_t> stillMissing;
    // Keeps the ascending order that the next read's lower_bound needs.
    for (std::size_t i = 0; i < missing.size(); ++i) {
      if (!taken[i]) stillMissing.push_back(missing[i]);
    }
    missing = std::move(stillMissing);
  }
}

}  // namespace iphelper::platform::kernel
