#pragma once

// The machine's network namespaces, and the tables of each, read without
// moving the caller: one call for every container's and service's endpoints.
// Linux has a table per network namespace; Windows one for the whole machine,
// which it lists as one namespace.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <iphelper/error.h>
#include <iphelper/export.h>
#include <iphelper/iphelper.h>
#include <iphelper/snapshot.h>
#include <iphelper/statistics.h>

namespace iphelper {

// One network namespace. On Linux its identity is the device and inode of
// its namespace file, which name it while it lives, and the kernel's id of
// it, which no other namespace ever gets (where the kernel has one): a read
// checks all three, so that it never reads another namespace that took a
// gone one's place. On Windows the one entry, the machine's, has all three 0.
struct NetworkNamespace {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t id = 0;  // 0 where the kernel has no ids of namespaces
  // Its name as `ip netns` gives it (a bind mount /run/netns/NAME); empty
  // where it has none. Of several, the first by order.
  std::string name;
  // A file that names it, which a read opens: its bind mount, else
  // /proc/PID/ns/net of `pid`; empty for the machine's on Windows.
  std::string path;
  // The lowest pid of a process in it, as the caller's /proc numbers it;
  // 0 where only a bind mount holds it, or none is known.
  std::int64_t pid = 0;
  bool caller = false;  // the calling thread's namespace when it was found
};

// The result of ListNetworkNamespaces: with an error, the list is empty.
struct NetworkNamespaces {
  std::vector<NetworkNamespace> namespaces;
  Error err;
};

// The machine's network namespaces, each once: on Linux those of the
// processes the caller may look into (every one, as root), those bind
// mounted where the caller sees (as `ip netns add` does), and the caller's;
// the caller's first, then the named ones by name, then the others. A
// namespace held only by a descriptor or a socket, or entered by a thread
// but not by its process's main thread, is not listed. On Windows, one:
// the machine's, with `caller` set.
[[nodiscard]] IPHELPER_EXPORT NetworkNamespaces ListNetworkNamespaces();

// The result of FindNetworkNamespace: with an error, `ns` is empty.
struct FoundNetworkNamespace {
  NetworkNamespace ns;
  Error err;
};

// The network namespace that `what` names, as `ss -N` and `ip netns` take
// it: a pid (all digits) names its process's, a text with a '/' the
// namespace file at that path, and any other text the namespace named so
// (/run/netns/NAME). Its name is filled in where one of its bind mounts
// has one, its pid where a pid named it. On Windows every text is an error:
// the machine has no namespaces to name.
[[nodiscard]] IPHELPER_EXPORT FoundNetworkNamespace FindNetworkNamespace(std::string_view what);

// Which tables TakeSnapshots reads of each namespace.
struct SnapshotChoice {
  std::array<bool, 4> tables = {true, true, true, true};  // in the order of snapshotTables
  bool udpPeers = false;                                  // UDP as GetTablesWithPeers gives it
  // Each endpoint with its numbers, as GetTablesWithStatistics gives them
  // (UDP then with its peers, whatever udpPeers says).
  bool statistics = false;
};

// The tables of one namespace. `err` where none of them could be read (the
// namespace is gone, or was replaced at its path, or cannot be entered),
// and then each table carries it too; else each table that could not be
// read carries its own. A table not chosen is empty, without an error.
struct NamespaceSnapshot {
  Snapshot snapshot;
  Error err;
  // With SnapshotChoice::statistics, the numbers of each table of
  // `snapshot` (in its order); else empty.
  std::array<TableStatistics, 4> statistics;
};

// The chosen tables of each of `namespaces`, in their order, read with
// `iph`, the time taken at `now()` (the system's clock where `now` is null)
// just before the first read. On Linux each namespace's tables are read by
// a thread of the library that opens its file, checks that it still names
// the namespace listed (device, inode and id) and enters it, so the calling
// thread's own namespace never changes; entering a namespace other than the
// caller's takes CAP_SYS_ADMIN over it, and without it that namespace gives
// an error. Each table is the one the kernel holds while it is read, and its
// owners are found once for all the namespaces, each pid a process (as the
// caller's /proc numbers it) that holds its socket during the call; with
// statistics, each socket's numbers come from the read that gave its row.
// On Windows the machine's entry reads GetTables' tables (with statistics,
// GetTablesWithStatistics'), and any other entry gives an error: the
// machine has one table.
[[nodiscard]] IPHELPER_EXPORT std::vector<NamespaceSnapshot> TakeSnapshots(
    const IPHelper& iph, std::span<const NetworkNamespace> namespaces,
    const SnapshotChoice& choice = {}, SnapshotClock now = nullptr);

}  // namespace iphelper
