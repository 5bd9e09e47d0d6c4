// -N and --all-namespaces: the tables of chosen network namespaces, each
// endpoint with its namespace and its owner's service.

#include <string>
#include <unordered_set>
#include <utility>

#include "process/stat/stat.h"

namespace iphelper::stat {
namespace {

// The library's numbers of one table as a read's TableNumbers.
TableNumbers numbersOf(TableStatistics& statistics) {
  // Moves the numbers out of `statistics`, so each table's can be taken only once.
  TableNumbers numbers;
  numbers.listeners = std::move(statistics.listeners);
  numbers.connections = std::move(statistics.connections);
  numbers.err = std::move(statistics.err);
  return numbers;
}

// choice.tables runs parallel to snapshotTables, as do the statistics, numbers and tables
// elsewhere here: index t is the same protocol and IP version in all of them. Statistics are
// switched on for the whole read if either protocol wants them; the callers then pick by table
// with wanted.of().
SnapshotChoice choiceFor(const Filter& filter, const NumbersWanted& wanted) {
  SnapshotChoice choice;
  for (std::size_t t = 0; t < snapshotTables.size(); ++t)
    choice.tables[t] = filter.wantsTable(snapshotTables[t].protocol, snapshotTables[t].ipVersion);
  choice.udpPeers = true;
  choice.statistics = wanted.tcp || wanted.udp;
  return choice;
}

}  // namespace

Snapshot readNamespaceTables(const IPHelper& iph, const NetworkNamespace& ns, const Filter& filter,
                             const NumbersWanted& wanted, SnapshotNumbers* numbers) {
  const SnapshotChoice choice = choiceFor(filter, wanted);
  std::vector<NamespaceSnapshot> read = TakeSnapshots(iph, std::span(&ns, 1), choice);
  if (read.empty()) return {};
  NamespaceSnapshot& one = read.front();
  // `numbers` may be null. Tables whose protocol isn't wanted keep what the caller had in them.
  if (numbers != nullptr && choice.statistics) {
    for (std::size_t t = 0; t < snapshotTables.size(); ++t)
      if (wanted.of(snapshotTables[t].protocol)) (*numbers)[t] = numbersOf(one.statistics[t]);
  }
  // The move is spelled out because `one` refers into a local vector, from which a plain return
  // would copy.
  return std::move(one.snapshot);
}

std::string namespaceText(const NetworkNamespace& ns) {
  if (!ns.name.empty()) return ns.name;
  // Inode and device both 0 mark a namespace without an identity of its own to show; any other
  // without a name is told by its inode.
  if (ns.inode == 0 && ns.device == 0) return "machine";
  return numberText(ns.inode);
}

// Goes from the most telling name to the least, and the first that isn't empty wins. Runtime
// "docker" with an id that begins 3f2a9c81b7d4e6 gives "docker:3f2a9c81b7d4"; an id of under 12
// characters is used whole. The result may be empty, where even the cgroup is.
std::string unitText(const Service& service) {
  if (!service.userUnit.empty()) return service.userUnit;
  // A container's scope is named after its long id: the short one, as
  // `docker ps` shows it, says more in a column.
  if (!service.containerId.empty()) {
    const std::string id = service.containerId.substr(0, 12);
    return service.runtime.empty() ? id : service.runtime + ":" + id;
  }
  if (!service.unit.empty()) return service.unit;
  if (!service.podUid.empty()) return "pod:" + service.podUid;
  return service.cgroup;
}

// Gives three lists that are read by one index: namespaces[n], tables[n] and numbers[n] belong
// together. That rests on TakeSnapshots giving one entry for each namespace, in the order asked.
NamespaceReads readNamespaces(const IPHelper& iph, const Options& options, const System& system,
                              const NumbersWanted& wanted) {
  NamespaceReads reads;
  if (options.netns) {
    reads.namespaces.push_back(*options.netns);
  } else if (system.listNamespaces) {
    NetworkNamespaces listed = system.listNamespaces();
    if (listed.err) {
      reads.err = std::move(listed.err);
      return reads;
    }
    reads.namespaces = std::move(listed.namespaces);
  }
  const SnapshotChoice choice = choiceFor(options.filter, wanted);
  reads.tables = TakeSnapshots(iph, reads.namespaces, choice);
  // Sized for all the namespaces, the failed ones too, since collectNamespaces() indexes the
  // numbers without asking whether there are any.
  reads.numbers.resize(reads.tables.size());
  for (std::size_t n = 0; n < reads.tables.size(); ++n) {
    if (reads.tables[n].err || !choice.statistics) continue;
    for (std::size_t t = 0; t < snapshotTables.size(); ++t)
      if (wanted.of(snapshotTables[t].protocol))
        reads.numbers[n][t] = numbersOf(reads.tables[n].statistics[t]);
  }
  return reads;
}

// Works in passes: read the tables, sort out failures, gather the pids, look up owners and
// services, then build the endpoints. The endpoints come last because they point into result's own
// namespaces, tables, numbers and services; none of those may be resized or replaced afterwards.
Collected collectNamespaces(const IPHelper& iph, const Options& options, const System& system,
                            Owners& owners, const NumbersWanted& wanted) {
  Collected result;
  const Filter& filter = options.filter;
  NamespaceReads reads = readNamespaces(iph, options, system, wanted);
  if (reads.err) {
    result.err = std::move(reads.err);
    return result;
  }
  result.namespaces = std::move(reads.namespaces);
  result.namespaceTables = std::move(reads.tables);
  result.namespaceNumbers = std::move(reads.numbers);
  // A namespace gone since the list is no failure of the rest; the
  // caller's own, or the one that -N names, is. Past a few, the namespaces
  // not read are counted, not each told: without privileges, every one
  // but the caller's would be a line.
  constexpr std::size_t toldUnread = 5;
  std::size_t unread = 0;
  for (std::size_t n = 0; n < result.namespaceTables.size(); ++n) {
    NamespaceSnapshot& read = result.namespaceTables[n];
    if (read.err) {
      if (options.netns || result.namespaces[n].caller) {
        // A fresh Collected, so that the caller gets the error without part of the tables.
        Collected failed;
        failed.err = read.err;
        return failed;
      }
      // With 8 namespaces unread, five are told and the line after the loop says "and 3 more".
      if (++unread <= toldUnread) result.notes.emplace_back(read.err.text());
      // Emptied so that the passes below find no entries here, while the index n stays in step.
      read.snapshot = {};
      continue;
    }
    // A namespace that was read but has a failed table fails the whole call, whichever namespace
    // it is.
    for (const Tables& tables : read.snapshot.tables) {
      if (tables.err) {
        Collected failed;
        failed.err = tables.err;
        return failed;
      }
    }
  }
  if (unread > toldUnread) {
    result.notes.push_back("and " + numberText(unread - toldUnread) +
                           " more network namespaces not read");
  }
  // The owners and services of the entries that may be kept, each pid once.
  std::vector<std::int64_t> pids;
  std::unordered_set<std::int64_t> seen;
  for (const NamespaceSnapshot& read : result.namespaceTables) {
    for (const Tables& tables : read.snapshot.tables) {
      forEachEntry(tables, [&](const connectionEntry& entry) {
        const std::int64_t pid = entry.Pid();
        // A pid is marked as seen only once an entry of it passes: a process whose first entry is
        // filtered out may still have one that is kept. matchesEntry() judges the entry alone, as
        // the owners aren't known yet.
        if (!seen.contains(pid) && filter.matchesEntry(entry)) {
          seen.insert(pid);
          pids.push_back(pid);
        }
      });
    }
  }
  owners.lookUp(pids);
  if (system.services) {
    std::vector<std::uint32_t> known;
    // Leaves out 0 and negative pids, and those too large for the 32 bits that the services call
    // takes.
    for (const std::int64_t pid : pids)
      if (pid > 0 && pid <= 0xffffffff) known.push_back(static_cast<std::uint32_t>(pid));
    std::vector<Service> services = system.services(known);
    // services[i] answers known[i]. One with an error isn't stored, so its endpoints get a null
    // service.
    for (std::size_t i = 0; i < known.size() && i < services.size(); ++i)
      if (!services[i].err) result.services.emplace(known[i], std::move(services[i]));
  }
  const auto serviceOf = [&result](std::int64_t pid) -> const Service* {
    const auto at = result.services.find(pid);
    return at == result.services.end() ? nullptr : &at->second;
  };
  for (std::size_t n = 0; n < result.namespaceTables.size(); ++n) {
    const Snapshot& snapshot = result.namespaceTables[n].snapshot;
    for (std::size_t t = 0; t < snapshotTables.size(); ++t) {
      forEachEntry(snapshot.tables[t], result.namespaceNumbers[n][t],
                   [&](const connectionEntry& entry, const ConnectionStatistics* numbers) {
                     if (!filter.matchesEntry(entry)) return;
                     const Endpoint e{&entry, owners.of(entry.Pid()), numbers,
                                      &result.namespaces[n], serviceOf(entry.Pid())};
                     // The second, full test, which can use the owner and service that the first
                     // had to do without.
                     if (filter.matches(e)) result.endpoints.push_back(e);
                   });
    }
  }
  return result;
}

}  // namespace iphelper::stat
