#pragma once

// Linux's own IP Helper library: the entry points of iphlpapi.dll that the
// module uses, filling the Windows row layouts from the kernel's socket tables
// with the size protocol of the Windows calls.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/base/socket_source.h"
#include "platform/linux/library/way_choice.h"
#include "platform/linux/library/way_loading.h"
#include "platform/linux/owners/owner_finder.h"
#include "platform/linux/owners/scan_finder.h"
#include "platform/linux/read/netlink_read.h"
#include "platform/linux/read/table_reader.h"
#include "platform/linux/rows/table_writer.h"
#include "platform/syslib.h"

namespace iphelper::platform::library {

// One Windows table: its layout, and the kernel table it comes from with the
// sockets it takes.
struct TableRequest {
  const rows::Layout* layout;
  read::Table table;
};

// Ways of reading tables and finding owners for a library to try before its
// own (netlink with /proc/net, the scan of /proc), in order, in every call:
// a test's seam. Each must outlive the library.
struct Ways {
  std::vector<const read::TableReader*> readers;
  std::vector<const owners::OwnerFinder*> finders;
};

// Ways a library loads beside its own, and when: the kernel iterators in the
// system library (iteratorLoader(), when IPHELPER_ITERATORS says); none by
// default.
struct LoadPolicy {
  const WayLoader* loader = nullptr;
  LoadWhen when = LoadWhen::never;
};

// How a library's calls have been made in this process: where its load has
// come, what the loaded ways serve, and the calls by the way they took.
struct WaysTaken {
  bool off = false;  // the library loads nothing (LoadWhen::never, or no loader)
  LoadState state = LoadState::notLoaded;
  std::string why;  // why refused
  bool tcpTables = false, udpTables = false, owners = false;
  // Tables read by the loaded reader, and by any other way; owners found by
  // the loaded finder, and by any other (the scan of /proc, a check of the
  // owners it kept, or none needed).
  std::uint64_t tablesByIterators = 0, tablesByNetlink = 0;
  std::uint64_t ownersByIterators = 0, ownersByScan = 0;
};

// The library over one socket source. Each call answers with the table as
// the kernel holds it during the call, in the calling thread's network
// namespace, each row's pid a process that holds the socket during the call
// (the lowest the scan found), 0 only where no process the caller may read
// holds it. A call goes: take what may be taken (the table of a 122 answer,
// for its retry), read the table, find its owners, write, keep (KeptReads).
// The owners of the last scan (at most KeptReads::ownersMaxAge old) are
// reused only where each row's one still holds its socket when checked in
// the call; else the call scans /proc. A reused owner held the socket during
// the call and was its lowest holder at that scan. Ways that must be loaded
// (LoadPolicy) are loaded once a process on a thread of the library's own
// (WayLoading) and taken, once loaded, where waysFor says.
// Thread-safe. Its state lives as long as the library; in the child of a
// fork the first call leaves the parent's state untouched (a lock in it may be
// held by a thread the child does not have) and starts afresh, its load too.
class KernelLibrary {
 public:
  using Clock = std::chrono::steady_clock;
  // Over `source`, its clock `now` (passed in so that a test advances it),
  // trying the ways of `first` before its own, and loading as `load` says.
  explicit KernelLibrary(const base::SocketSource& source,
                         std::function<Clock::time_point()> now = Clock::now, Ways first = {},
                         LoadPolicy load = {});
  ~KernelLibrary();
  KernelLibrary(const KernelLibrary&) = delete;
  KernelLibrary& operator=(const KernelLibrary&) = delete;

  // GetExtendedTcpTable: table classes TCP_TABLE_OWNER_PID_LISTENER,
  // _CONNECTIONS and _ALL, and the project's own of every socket with its
  // numbers (abi::tcpTableOwnerPidAllStatistics: read in one dump each of
  // the kernel's tables, the numbers with their sockets), families AF_INET
  // and AF_INET6. Answers 0 with the
  // table, 122 with the size needed in *size when the table does not fit, 87
  // for anything else it cannot take, or the Windows code of a failure
  // (windowsCode). Throws nothing.
  [[nodiscard]] std::uint32_t tcpTable(void* table, std::uint32_t* size, int order,
                                       std::uint32_t family, int tableClass,
                                       std::uint32_t reserved) noexcept;
  // GetExtendedUdpTable: table class UDP_TABLE_OWNER_PID, and the project's
  // own with peers (abi::udpTableOwnerPidPeer) and with peers and numbers
  // (abi::udpTableOwnerPidPeerStatistics), as above.
  [[nodiscard]] std::uint32_t udpTable(void* table, std::uint32_t* size, int order,
                                       std::uint32_t family, int tableClass,
                                       std::uint32_t reserved) noexcept;

  // How many owner scans this library has made.
  [[nodiscard]] std::uint64_t ownerScans() const;
  // How this process's calls have been made (none yet in the child of a
  // fork); with LoadWhen::now, once the load a call would make is over.
  [[nodiscard]] WaysTaken waysTaken();

 private:
  // Reads other namespaces' tables with the ways of a call (namespaces.h).
  friend struct NamespaceReads;
  struct State;
  // The state of this process: made anew in the child of a fork.
  [[nodiscard]] State& state();
  // For a read of other namespaces: the owners kept for `network` (null:
  // none young enough), and the owners it found, counted and kept as a
  // call's are.
  [[nodiscard]] std::shared_ptr<const base::OwnerMap> keptOwners(std::uint64_t network);
  void ownersFound(std::uint64_t network, const owners::FoundOwners& found);
  [[nodiscard]] std::uint32_t fill(void* table, std::uint32_t* size, int order,
                                   const TableRequest& request);
  // The loaded ways a call takes before the library's own, where it takes any.
  struct CallWays {
    const read::TableReader* reader = nullptr;
    const owners::OwnerFinder* finder = nullptr;
    std::uint32_t tcpBuckets = 0;  // read for the choice, to be kept; 0: none read
  };
  [[nodiscard]] CallWays waysFor(State& state, const TableRequest& request,
                                 std::uint64_t network) const;
  // The rows of one table, `first` (if any) then each way in turn; the
  // search learns of its first owned socket. `error` an errno, with no rows;
  // `byFirst` where `first` read them, `firstFailed` the errno where it
  // failed midway.
  struct Read {
    rows::Rows rows;
    int error = 0;
    bool byFirst = false;
    int firstFailed = 0;
    std::size_t socketsRead = 0;  // as the way that read them said
  };
  [[nodiscard]] Read readRows(const TableRequest& request, owners::OwnerSearch& search,
                              const read::TableReader* first) const;
  // After a read that waysFor chose: a loaded way that failed is refused for
  // later calls, the read counted by its way, and its facts kept for the
  // next choice.
  static void readEnded(State& state, const TableRequest& request, std::uint64_t network,
                        const CallWays& ways, const Read& read);
  // The owners of the rows: `search`'s (made by `first` where it is not
  // null), else each of the library's ways in turn.
  [[nodiscard]] owners::FoundOwners findOwners(owners::OwnerSearch& search,
                                               const owners::OwnerFinder* first,
                                               owners::OwnedTable table,
                                               const std::shared_ptr<const base::OwnerMap>& kept,
                                               std::span<const std::uint32_t> rowInodes,
                                               int& firstFailed) const;

  const base::SocketSource& source_;
  const std::function<Clock::time_point()> now_;
  const LoadPolicy load_;
  // The library's own ways, before the lists that point to them.
  const read::NetlinkReader netlink_;
  const owners::ScanFinder scan_;
  // The ways a call tries, in order (see the constructor).
  const std::vector<const read::TableReader*> readers_;
  const std::vector<const owners::OwnerFinder*> finders_;
  std::atomic<State*> state_;  // never freed: see state()
};

// The library behind the exports, over the running kernel: one for the life
// of the process, never destroyed, since threads may call it during exit;
// null only where the first call found no memory to make it.
[[nodiscard]] KernelLibrary* systemLibrary() noexcept;

// The two table exports, over systemLibrary().
std::uint32_t GetExtendedTcpTable(void* table, std::uint32_t* size, int order, std::uint32_t family,
                                  int tableClass, std::uint32_t reserved);
std::uint32_t GetExtendedUdpTable(void* table, std::uint32_t* size, int order, std::uint32_t family,
                                  int tableClass, std::uint32_t reserved);

// The library's exports by name, callable with six machine words: the two
// tables, the four owner-module look-ups, which answer 50 (not supported):
// this platform keeps no owner-module records, the two that switch on
// extended TCP statistics (statistics.h), the tables of other network
// namespaces (namespaces.h) and IphelperWaysTaken; or with eleven: the two
// that read the statistics.
struct Export {
  std::string_view name;
  EntryPoint entry = nullptr;
  EntryPoint11 entry11 = nullptr;
};
[[nodiscard]] std::span<const Export> iphlpapiExports();

// How many owner scans systemLibrary() has made in this process.
[[nodiscard]] std::uint64_t ownerScans();

// The export IphelperWaysTaken (platform/iphlpapi_abi.h): systemLibrary()'s
// waysTaken() as a WaysRecord.
std::uint32_t IphelperWaysTaken(void* record, std::uint32_t size);

}  // namespace iphelper::platform::library
