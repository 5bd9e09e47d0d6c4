// The tables of network namespaces: through the Linux library's entry point
// where the handle has it, else the machine's one table.

#include <iphelper/namespaces.h>
#include <iphelper/statistics.h>

#include <cstddef>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/byteorder.h"
#include "platform/error.h"
#include "platform/namespace_tables.h"
#include "platform/network_namespaces.h"
#include "process/iphelper/internal.h"

namespace iphelper {

// Takes one snapshot for each given network namespace, all stamped with the same time. Where the
// handle resolves the entry point for namespace tables, one call describes the namespaces and the
// chosen tables, and the library answers through the callbacks tableSeen and failed, which reach
// the snapshots through the Reading passed as context. Where it does not, the machine's own entry
// is read through the handle's ordinary table calls and other entries get an error. Snapshots
// stand in the order of the namespaces, and that shared index is what ties an answer to its
// namespace.
struct namespaceAccess {
  static const IPHelper::Library* library(const IPHelper& iph) { return iph.library_.get(); }
};

namespace {

using abi::NamespaceFailure;

// How an error names a namespace: by its name, else as the kernel writes it.
std::string label(const NetworkNamespace& ns) {
  // A nameless namespace with inode 4026531992 becomes net:[4026531992].
  return ns.name.empty() ? "net:[" + std::to_string(ns.inode) + "]" : ns.name;
}

Error unexpected(std::uint32_t code) {
  return platform::Errorf("unexpected error: %s", {platform::systemErrorText(code)});
}

// The system's code reaches the text for notOpened, notEntered and table; the other failures leave
// it out, and notPermitted prints the text for access denied whatever the code was.
Error namespaceError(const NetworkNamespace& ns, NamespaceFailure failure, std::uint32_t code) {
  const std::string name = label(ns);
  switch (failure) {
    case NamespaceFailure::gone: return platform::Errorf("network namespace %s is gone", {name});
    case NamespaceFailure::replaced:
      return platform::Errorf("network namespace %s is gone: %s names another one now",
                              {name, ns.path});
    case NamespaceFailure::notOpened:
      return platform::Errorf("cannot open network namespace %s: %s",
                              {name, platform::systemErrorText(code)});
    case NamespaceFailure::notPermitted:
      return platform::Errorf("cannot enter network namespace %s without CAP_SYS_ADMIN: %s",
                              {name, platform::systemErrorText(abi::errorAccessDenied)});
    case NamespaceFailure::notEntered:
      return platform::Errorf("cannot enter network namespace %s: %s",
                              {name, platform::systemErrorText(code)});
    case NamespaceFailure::noThread:
      return platform::Errorf("cannot start a thread to enter network namespace %s", {name});
    case NamespaceFailure::table: return unexpected(code);
  }
  // A value that no case matches still gives an error, so that the failure does not pass for an
  // empty table.
  return platform::Errorf("cannot read network namespace %s", {name});
}

// What the entry point's answers go into.
struct Reading {
  // Runs parallel to snapshots: the target index of an answer picks the namespace here and its
  // snapshot there, so both need the same length.
  std::span<const NetworkNamespace> namespaces;
  const SnapshotChoice& choice;
  std::vector<NamespaceSnapshot>& snapshots;
};

// Every chosen table of `snapshot` carries `err`, without numbers, and so
// does the snapshot.
void failWhole(NamespaceSnapshot& snapshot, const SnapshotChoice& choice, const Error& err) {
  snapshot.err = err;
  // Tables that were not chosen stay without an error, and rows already stored in a chosen one are
  // dropped.
  for (std::size_t t = 0; t < snapshotTables.size(); ++t) {
    if (!choice.tables[t]) continue;
    snapshot.snapshot.tables[t] = {{}, {}, err};
    snapshot.statistics[t] = {};
  }
}

// The table of `bytes` (of the statistics classes with `numbers`, else of
// the plain or peer ones by `peers`), its count checked against its size.
Tables decoded(std::uint8_t protocol, std::uint8_t ipVersion, bool peers,
               std::span<const std::uint8_t> bytes, TableStatistics* numbers) {
  // Checked first, since reading the count needs these bytes and the subtraction below would wrap
  // around on a shorter table.
  if (bytes.size() < abi::countSize) {
    return {{}, {}, platform::Errorf("unexpected error: %s", {"the table has no row count"})};
  }
  const std::uint64_t count = platform::readLE32(bytes.data());
  const std::size_t row = numbers != nullptr ? statisticsRowSize(protocol, ipVersion)
                                             : rowSize(protocol, ipVersion, peers);
  // The division rounds down, so a partial row at the end does not count. With a count field of 4
  // bytes and rows of 24, a table of 110 bytes holds 106 / 24 = 4 rows, and an announced count of
  // 5 is refused before any row is decoded.
  if (count > (bytes.size() - abi::countSize) / row) {
    return {
        {},
        {},
        platform::Errorf("unexpected error: %s",
                         {"the table announces " + std::to_string(count) + " rows, more than its " +
                          std::to_string(bytes.size()) + " bytes hold"})};
  }
  // Numbers outrank peers: with both asked for, the statistics layout decides the row size above
  // and the decoder here.
  if (numbers != nullptr) return decodeStatisticsRows(protocol, ipVersion, bytes, *numbers);
  if (peers) return decodeUdpPeerTable(ipVersion, bytes);
  return decodeTable(protocol, ipVersion, bytes);
}

// The entries of `read` as a table, and their numbers into `numbers`.
Tables split(TablesWithStatistics read, TableStatistics& numbers) {
  Tables tables;
  tables.err = std::move(read.err);
  numbers.err = std::move(read.statisticsErr);
  // One pass fills both lists, so numbers.connections[i] belongs to tables.connections[i], and
  // likewise for the listeners.
  const auto take = [](std::vector<EntryWithStatistics>& from, std::vector<connectionEntry>& to,
                       std::vector<ConnectionStatistics>& of) {
    to.reserve(from.size());
    of.reserve(from.size());
    for (auto& [entry, statistics] : from) {
      to.push_back(entry);
      of.push_back(statistics);
    }
  };
  take(read.connections, tables.connections, numbers.connections);
  take(read.listeners, tables.listeners, numbers.listeners);
  return tables;
}

void tableSeen(void* context, std::uint32_t target, std::uint32_t table, const std::uint8_t* bytes,
               std::size_t size) {
  auto& r = *static_cast<Reading*>(context);
  // Both indexes come from the library, and an answer out of range is ignored instead of written
  // outside the arrays.
  if (target >= r.snapshots.size() || table >= snapshotTables.size()) return;
  NamespaceSnapshot& snapshot = r.snapshots[target];
  Tables& tables = snapshot.snapshot.tables[table];
  TableStatistics& numbers = snapshot.statistics[table];
  const auto [protocol, ipVersion] = snapshotTables[table];
  try {
    tables = decoded(protocol, ipVersion, protocol == UDP && r.choice.udpPeers, {bytes, size},
                     r.choice.statistics ? &numbers : nullptr);
  } catch (const std::bad_alloc&) {
    // Caught here so that the exception does not unwind through the library's frames; the table
    // carries the error instead.
    tables = {{}, {}, unexpected(abi::errorNotEnoughMemory)};
  }
  // Numbers stored before the decoding failed would have no rows to belong to.
  if (tables.err) numbers = {};
}

void failed(void* context, std::uint32_t target, std::uint32_t table, NamespaceFailure failure,
            std::uint32_t code) {
  auto& r = *static_cast<Reading*>(context);
  if (target >= r.snapshots.size()) return;
  NamespaceSnapshot& snapshot = r.snapshots[target];
  try {
    const Error err = namespaceError(r.namespaces[target], failure, code);
    // A table index within range fails that table alone; any other index fails the whole
    // namespace.
    if (table < snapshotTables.size()) {
      snapshot.snapshot.tables[table] = {{}, {}, err};
      snapshot.statistics[table] = {};
    } else {
      failWhole(snapshot, r.choice, err);
    }
  } catch (const std::bad_alloc&) {
    // Without memory for the precise text the whole snapshot fails, even if the report was about
    // one table.
    failWhole(snapshot, r.choice, unexpected(abi::errorNotEnoughMemory));
  }
}

// The one entry that ListNetworkNamespaces gives where the system has no
// namespaces: the machine's.
bool isMachine(const NetworkNamespace& ns) {
  return ns.caller && ns.device == 0 && ns.inode == 0 && ns.id == 0;
}

}  // namespace

std::vector<NamespaceSnapshot> TakeSnapshots(const IPHelper& iph,
                                             std::span<const NetworkNamespace> namespaces,
                                             const SnapshotChoice& choice, SnapshotClock now) {
  std::vector<NamespaceSnapshot> snapshots(namespaces.size());
  const auto time = now != nullptr ? now() : std::chrono::system_clock::now();
  for (auto& s : snapshots) s.snapshot.time = time;
  const auto* library = namespaceAccess::library(iph);
  // Without a usable handle each snapshot still comes back, with its time and with the error in
  // the chosen tables.
  if (library == nullptr || library->valid.load(std::memory_order_seq_cst) != 1) {
    for (auto& s : snapshots) failWhole(s, choice, invalidHandleError());
    return snapshots;
  }
  const auto [namespaceTables, lacked] = resolveOptional(*library->namespaceTables);
  if (lacked) {
    // The system's own library: one table for the whole machine.
    const Error none{std::string(platform::noNamespaces)};
    for (std::size_t i = 0; i < namespaces.size(); ++i) {
      if (!isMachine(namespaces[i])) {
        failWhole(snapshots[i], choice, none);
        continue;
      }
      for (std::size_t t = 0; t < snapshotTables.size(); ++t) {
        if (!choice.tables[t]) continue;
        const auto [protocol, ipVersion] = snapshotTables[t];
        Tables& tables = snapshots[i].snapshot.tables[t];
        if (choice.statistics) {
          tables =
              split(GetTablesWithStatistics(iph, protocol, ipVersion), snapshots[i].statistics[t]);
        } else {
          tables = choice.udpPeers ? iph.GetTablesWithPeers(protocol, ipVersion)
                                   : iph.GetTables(protocol, ipVersion);
        }
      }
    }
    return snapshots;
  }
  try {
    // Each target borrows the characters of its path from namespaces, which must therefore stay
    // unchanged until the call returns.
    std::vector<abi::NamespaceTarget> targets;
    targets.reserve(namespaces.size());
    for (const auto& ns : namespaces) {
      targets.push_back({ns.path.c_str(), ns.device, ns.inode, ns.id});
    }
    Reading reading{namespaces, choice, snapshots};
    abi::NamespaceTablesCall call;
    for (std::size_t t = 0; t < snapshotTables.size(); ++t) {
      // Bit t asks for table t: choosing tables 0 and 2 gives 1 + 4 = 5.
      if (choice.tables[t]) call.tables |= 1U << t;
    }
    call.udpPeers = choice.udpPeers ? 1 : 0;
    call.statistics = choice.statistics ? 1 : 0;
    call.count = static_cast<std::uint32_t>(targets.size());
    call.targets = targets.data();
    // The reading lives in this stack frame, so the callbacks can use it only until the call
    // returns.
    call.context = &reading;
    call.table = tableSeen;
    call.failed = failed;
    const auto answer =
        namespaceTables->call(reinterpret_cast<platform::Word>(&call), 0, 0, 0, 0, 0);
    // A failure of the call as a whole overwrites even the tables that the callbacks have already
    // stored.
    if (const auto code = static_cast<std::uint32_t>(answer.result); code != abi::errorSuccess) {
      for (auto& s : snapshots) failWhole(s, choice, unexpected(code));
    }
  } catch (const std::bad_alloc&) {
    for (auto& s : snapshots) failWhole(s, choice, unexpected(abi::errorNotEnoughMemory));
  }
  return snapshots;
}

}  // namespace iphelper
