#include "platform/linux/library/iphlpapi.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "platform/byteorder.h"
#include "platform/iphlpapi_abi.h"
#include "platform/linux/base/windows_code.h"
#include "platform/linux/library/iterator_loader.h"
#include "platform/linux/library/kept_reads.h"
#include "platform/linux/library/kernel_source.h"
#include "platform/linux/library/namespaces.h"
#include "platform/linux/library/statistics.h"
#include "platform/linux/rows/collector.h"

namespace iphelper::platform::library {
namespace {

using base::windowsCode;
using kernel::SocketRecord;
using kernel::Sockets;
using rows::tcp6Layout;
using rows::tcpLayout;
using rows::udp6Layout;
using rows::udp6PeerLayout;
using rows::udpLayout;
using rows::udpPeerLayout;

// The tables, each known by its place here: the table kept after a 122
// answer by its request, the facts of a table's last read and the asks for
// it by its number.
constexpr TableRequest requests[] = {
    {&tcpLayout, {AF_INET, IPPROTO_TCP, Sockets::all}},
    {&tcpLayout, {AF_INET, IPPROTO_TCP, Sockets::listening}},
    {&tcpLayout, {AF_INET, IPPROTO_TCP, Sockets::notListening}},
    {&tcp6Layout, {AF_INET6, IPPROTO_TCP, Sockets::all}},
    {&tcp6Layout, {AF_INET6, IPPROTO_TCP, Sockets::listening}},
    {&tcp6Layout, {AF_INET6, IPPROTO_TCP, Sockets::notListening}},
    {&udpLayout, {AF_INET, IPPROTO_UDP, Sockets::all}},
    {&udp6Layout, {AF_INET6, IPPROTO_UDP, Sockets::all}},
    {&udpPeerLayout, {AF_INET, IPPROTO_UDP, Sockets::all}},
    {&udp6PeerLayout, {AF_INET6, IPPROTO_UDP, Sockets::all}},
    // Each row with its numbers.
    {&rows::tcpStatisticsLayout, {AF_INET, IPPROTO_TCP, Sockets::all}},
    {&rows::tcp6StatisticsLayout, {AF_INET6, IPPROTO_TCP, Sockets::all}},
    {&rows::udpStatisticsLayout, {AF_INET, IPPROTO_UDP, Sockets::all}},
    {&rows::udp6StatisticsLayout, {AF_INET6, IPPROTO_UDP, Sockets::all}},
};
constexpr const TableRequest& tcp4All = requests[0];
constexpr const TableRequest& tcp4Listeners = requests[1];
constexpr const TableRequest& tcp4Connections = requests[2];
constexpr const TableRequest& tcp6All = requests[3];
constexpr const TableRequest& tcp6Listeners = requests[4];
constexpr const TableRequest& tcp6Connections = requests[5];
constexpr const TableRequest& udp4 = requests[6];
constexpr const TableRequest& udp6 = requests[7];
constexpr const TableRequest& udp4Peer = requests[8];
constexpr const TableRequest& udp6Peer = requests[9];
constexpr const TableRequest& tcp4Statistics = requests[10];
constexpr const TableRequest& tcp6Statistics = requests[11];
constexpr const TableRequest& udp4Statistics = requests[12];
constexpr const TableRequest& udp6Statistics = requests[13];
static_assert(std::size(requests) <= NetworkFacts::maxTables &&
              std::size(requests) <= Asks::tables);

// A request's place here, found by what it asks for: the reads of other
// namespaces make their own requests of the same tables.
std::size_t numberOf(const TableRequest& request) {
  for (std::size_t i = 0; i < std::size(requests); ++i) {
    const TableRequest& r = requests[i];
    if (r.layout == request.layout && r.table.family == request.table.family &&
        r.table.protocol == request.table.protocol && r.table.sockets == request.table.sockets) {
      return i;
    }
  }
  return NetworkFacts::maxTables;  // never: every table asked for is one of the above
}

}  // namespace

struct KernelLibrary::State {
  State(pid_t self, const WayLoader* loader) : process(self), loading(loader) {}
  const pid_t process;  // the process this state belongs to
  KeptReads kept;
  std::atomic<std::uint64_t> scans{0};
  Asks asks;
  WayLoading loading;  // destroyed first: it waits for a load under way
  // The calls by the way they took (WaysTaken).
  std::atomic<std::uint64_t> tablesByIterators{0}, tablesByNetlink{0};
  std::atomic<std::uint64_t> ownersByIterators{0}, ownersByScan{0};
};

namespace {

template <class Way>
std::vector<const Way*> followedBy(std::vector<const Way*> first, const Way& last) {
  first.push_back(&last);
  return first;
}

}  // namespace

// The ways a call reads its table and finds its owners, in the order it
// tries them: those the library is given first, then its own, netlink with
// /proc/net beneath it and the scan of /proc with the owners it keeps. Its
// own come last because they serve every kernel and every sandbox that lets
// the caller see a table at all, and never send a call on; a way before them
// answers otherWay for a call it cannot serve (not loaded, not allowed,
// failed midway), and the call is made again, whole, the next way. So each
// call takes its way anew, and what one way found is never merged with
// another's.
KernelLibrary::KernelLibrary(const base::SocketSource& source,
                             std::function<Clock::time_point()> now, Ways first, LoadPolicy load)
    : source_(source),
      now_(std::move(now)),
      load_(load.loader != nullptr ? load : LoadPolicy{}),
      netlink_(source),
      scan_(source),
      readers_(followedBy<read::TableReader>(std::move(first.readers), netlink_)),
      finders_(followedBy<owners::OwnerFinder>(std::move(first.finders), scan_)),
      state_(new State(::getpid(), load_.when == LoadWhen::never ? nullptr : load_.loader)) {}

// A state left behind by a fork is the parent's, and may be mid-change under
// a lock no thread of the child will release: it is never freed.
KernelLibrary::~KernelLibrary() {
  State* s = state_.load();
  if (s->process == ::getpid()) delete s;
}

KernelLibrary::State& KernelLibrary::state() {
  State* s = state_.load(std::memory_order_acquire);
  const pid_t self = ::getpid();
  if (s->process == self) return *s;
  // The first call in the child of a fork: threads of the child that get
  // here together agree on one new state.
  auto fresh =
      std::make_unique<State>(self, load_.when == LoadWhen::never ? nullptr : load_.loader);
  if (state_.compare_exchange_strong(s, fresh.get(), std::memory_order_acq_rel)) {
    return *fresh.release();
  }
  return *s;
}

std::uint64_t KernelLibrary::ownerScans() const {
  // The parent's count is none of a fork's child's.
  const State* s = state_.load(std::memory_order_acquire);
  return s->process == ::getpid() ? s->scans.load() : 0;
}

WaysTaken KernelLibrary::waysTaken() {
  WaysTaken taken;
  taken.off = load_.when == LoadWhen::never;
  if (taken.off) return taken;
  State* s = &state();
  if (load_.when == LoadWhen::now) {
    s->loading.start();
    s->loading.wait();
  }
  taken.state = s->loading.state();
  if (taken.state == LoadState::refused) taken.why = s->loading.why();
  if (const LoadedWays* loaded = s->loading.everLoaded()) {
    taken.tcpTables = loaded->tcpTables;
    taken.udpTables = loaded->udpTables;
    taken.owners = loaded->owners;
  }
  taken.tablesByIterators = s->tablesByIterators.load(std::memory_order_relaxed);
  taken.tablesByNetlink = s->tablesByNetlink.load(std::memory_order_relaxed);
  taken.ownersByIterators = s->ownersByIterators.load(std::memory_order_relaxed);
  taken.ownersByScan = s->ownersByScan.load(std::memory_order_relaxed);
  return taken;
}

std::shared_ptr<const base::OwnerMap> KernelLibrary::keptOwners(std::uint64_t network) {
  return state().kept.owners(network, now_());
}

void KernelLibrary::ownersFound(std::uint64_t network, const owners::FoundOwners& found) {
  State& s = state();
  if (found.scanned || found.error != 0) s.scans.fetch_add(1, std::memory_order_relaxed);
  if (found.scanned) s.kept.keepOwners(network, found.map, now_());
}

KernelLibrary::Read KernelLibrary::readRows(const TableRequest& request,
                                            owners::OwnerSearch& search,
                                            const read::TableReader* first) const {
  rows::Collector rows(*request.layout, request.table.sockets);
  bool owned = false;
  const std::function<void(const SocketRecord&)> add = [&](const SocketRecord& s) {
    if (!owned && s.inode != 0) {
      owned = true;
      search.tableOwned();
    }
    rows.add(s);
  };
  // A table with numbers takes them from the read that gave its rows.
  const kernel::EachWithStatistics addWith = [&](const SocketRecord& s,
                                                 const kernel::SocketStatistics& numbers) {
    if (!owned && s.inode != 0) {
      owned = true;
      search.tableOwned();
    }
    rows.add(s, &numbers);
  };
  const bool withStatistics = request.layout->statistics != 0;
  const std::function<void()> restart = [&rows] { rows.restart(); };
  int firstFailed = 0;
  for (std::size_t way = first != nullptr ? 0 : 1; way <= readers_.size(); ++way) {
    const read::TableReader* reader = way == 0 ? first : readers_[way - 1];
    const read::ReadEnd end = withStatistics
                                  ? reader->readWithStatistics(request.table, addWith, restart)
                                  : reader->read(request.table, add, restart);
    if (end.otherWay) {
      // Whatever the way handed over goes: the next reads the table whole.
      rows.restart();
      if (way == 0) firstFailed = end.error;
      continue;
    }
    if (end.error != 0) return {{}, end.error, false, firstFailed, 0};
    return {std::move(rows).finish(), 0, way == 0, firstFailed, end.socketsRead};
  }
  return {{}, EIO, false, firstFailed, 0};  // the last way sent the call on, which it never does
}

owners::FoundOwners KernelLibrary::findOwners(owners::OwnerSearch& search,
                                              const owners::OwnerFinder* first,
                                              owners::OwnedTable table,
                                              const std::shared_ptr<const base::OwnerMap>& kept,
                                              std::span<const std::uint32_t> rowInodes,
                                              int& firstFailed) const {
  owners::FoundOwners found = search.finish(rowInodes);
  if (found.otherWay && first != nullptr) firstFailed = found.error;
  // The search was the first finder's, or first's where given.
  for (std::size_t way = first != nullptr ? 0 : 1; found.otherWay && way < finders_.size(); ++way) {
    found = finders_[way]->begin(table, kept)->finish(rowInodes);
  }
  if (found.otherWay) return {nullptr, false, EIO};  // as for the last reader
  return found;
}

// The one place where a call takes its way, each way a whole read of the
// table, or a whole search for its owners, as the kernel holds them during
// the call; what a way hands over before it fails is thrown away and the
// call made again the library's own way (netlink with /proc/net, the scan of
// /proc), never merged.
//
// The loaded ways (the kernel iterators) are loaded once the process asks
// again for a table it asked for before (Asks): a one-shot listing, which
// asks for each of its tables once, never pays for a load (about 9 ms of
// CPU), while a caller that stays (a watch, a scrape loop, a poller) asks
// again at its second round and takes the iterators from the first call
// after the load, which runs beside its calls on a thread of its own: no
// call waits for it, and no option where the handle is made asks which
// caller the library serves. IPHELPER_ITERATORS (LoadWhen) says otherwise:
// never, or now (at the first call, which waits, and then for every call
// they serve). Once loaded, the owners come from the iterator wherever the
// programs loaded (one walk of the open files in the kernel, with no
// readlink and no owners kept from an older scan), and the table from its
// iterator where tableWay finds it cheaper than netlink (UDP's always; TCP's
// where its walk of the namespace's buckets costs less than netlink's reads
// of the table's last size would). A loaded way that fails in a call (a read
// the kernel refuses, a seccomp filter, a limit on descriptors) is refused
// for this call and every later one, whose answers are then the library's
// own way's, and waysTaken() says why.
KernelLibrary::CallWays KernelLibrary::waysFor(State& state, const TableRequest& request,
                                               std::uint64_t network) const {
  if (load_.when == LoadWhen::never) return {};
  WayLoading& loading = state.loading;
  if (load_.when == LoadWhen::now) {
    if (loading.state() == LoadState::notLoaded) loading.start();
    if (loading.state() == LoadState::loading) loading.wait();
  } else if (state.asks.again(numberOf(request))) {
    loading.start();
  }
  const LoadedWays* loaded = loading.ways();
  if (loaded == nullptr) return {};
  CallWays ways;
  if (loaded->owners) ways.finder = loaded->finder;
  const bool tcp = request.table.protocol == IPPROTO_TCP;
  TableFacts facts;
  facts.iteratorsServe = tcp ? loaded->tcpTables : loaded->udpTables;
  facts.always = load_.when == LoadWhen::now;
  facts.tcp = tcp;
  facts.statistics = request.layout->statistics != 0;
  if (facts.iteratorsServe && !facts.always && tcp) {
    const NetworkFacts known = state.kept.facts(network);
    const LastReads& last = known.tables[numberOf(request)];
    facts.rowsKnown = last.read;
    facts.rows = last.rows;
    facts.netlinkRows = last.netlinkRows;
    facts.netlinkSocketsRead = last.netlinkSocketsRead;
    // The buckets, read once a namespace, where they decide.
    facts.buckets = known.tcpBuckets;
    if (facts.rowsKnown && facts.buckets == 0) {
      facts.buckets = source_.establishedBuckets();
      ways.tcpBuckets = facts.buckets;
    }
  }
  if (tableWay(facts) == TableWay::iterators) ways.reader = loaded->reader;
  return ways;
}

void KernelLibrary::readEnded(State& state, const TableRequest& request, std::uint64_t network,
                              const CallWays& ways, const Read& read) {
  if (read.firstFailed != 0) {
    state.loading.refuse(std::string("reading a table: ") + std::strerror(read.firstFailed));
  }
  if (read.error != 0) return;
  (read.byFirst ? state.tablesByIterators : state.tablesByNetlink)
      .fetch_add(1, std::memory_order_relaxed);
  state.kept.keepRead(
      network, numberOf(request),
      static_cast<std::uint32_t>(std::min<std::size_t>(read.rows.count, UINT32_MAX)), !read.byFirst,
      read.socketsRead, ways.tcpBuckets);
}

std::uint32_t KernelLibrary::fill(void* table, std::uint32_t* size, int order,
                                  const TableRequest& request) {
  const rows::Layout& l = *request.layout;
  State& state = this->state();
  const Caller caller{source_.network(), static_cast<std::int64_t>(::gettid())};
  // Take: the table of a 122 answer, for its retry.
  KeptTable answer = state.kept.takeTable(&request, caller, now_());
  if (answer.request != nullptr) {
    state.asks.retried(numberOf(request));
  } else {
    const CallWays ways = waysFor(state, request, caller.network);
    // Read, then find the owners, with what is kept for this namespace.
    const auto kept = state.kept.owners(caller.network, now_());
    const owners::OwnerFinder& finder = ways.finder != nullptr ? *ways.finder : *finders_.front();
    const owners::OwnedTable owned{request.table.family, request.table.protocol};
    const std::unique_ptr<owners::OwnerSearch> search = finder.begin(owned, kept);
    Read collected = readRows(request, *search, ways.reader);
    readEnded(state, request, caller.network, ways, collected);
    if (collected.error != 0) return windowsCode(collected.error);
    std::vector<std::uint32_t> rowInodes(collected.rows.count);
    for (std::size_t i = 0; i < rowInodes.size(); ++i) rowInodes[i] = collected.rows.inode(l, i);
    int finderFailed = 0;
    auto found = findOwners(*search, ways.finder, owned, kept, rowInodes, finderFailed);
    if (finderFailed != 0) {
      state.loading.refuse(std::string("finding owners: ") + std::strerror(finderFailed));
    }
    if (found.scanned || found.error != 0) state.scans.fetch_add(1, std::memory_order_relaxed);
    if (found.error != 0) return windowsCode(found.error);
    (ways.finder != nullptr && finderFailed == 0 ? state.ownersByIterators : state.ownersByScan)
        .fetch_add(1, std::memory_order_relaxed);
    if (found.scanned) state.kept.keepOwners(caller.network, found.map, now_());
    answer = {&request, caller, now_(), std::move(collected.rows), std::move(found.map)};
  }
  // Write.
  const std::uint64_t needed = rows::tableSize(answer.rows);
  if (needed > UINT32_MAX) return abi::errorNotEnoughMemory;
  if (table != nullptr && *size >= needed) {
    if (order != 0) rows::sortAsWindows(l, answer.rows);
    rows::writeRows(l, answer.rows, *answer.owners, static_cast<std::uint8_t*>(table));
    return abi::errorSuccess;
  }
  // Keep: the table for the retry with the size asked for, with its age.
  *size = static_cast<std::uint32_t>(needed);
  // Kept while the caller allocates its buffer: no room to spare.
  answer.rows.bytes.shrink_to_fit();
  state.kept.keepTable(std::move(answer));
  state.asks.answeredTooSmall(numberOf(request));
  return abi::errorInsufficientBuffer;
}

std::uint32_t KernelLibrary::tcpTable(void* table, std::uint32_t* size, int order,
                                      std::uint32_t family, int tableClass,
                                      std::uint32_t reserved) noexcept {
  if (size == nullptr || reserved != 0 || (family != abi::afInet && family != abi::afInet6)) {
    return abi::errorInvalidParameter;
  }
  const bool v4 = family == abi::afInet;
  const TableRequest* request = nullptr;
  switch (tableClass) {
    case abi::tcpTableOwnerPidListener: request = v4 ? &tcp4Listeners : &tcp6Listeners; break;
    case abi::tcpTableOwnerPidConnections:
      request = v4 ? &tcp4Connections : &tcp6Connections;
      break;
    case abi::tcpTableOwnerPidAll: request = v4 ? &tcp4All : &tcp6All; break;
    case abi::tcpTableOwnerPidAllStatistics:
      request = v4 ? &tcp4Statistics : &tcp6Statistics;
      break;
    default: return abi::errorInvalidParameter;
  }
  try {
    return fill(table, size, order, *request);
  } catch (const std::bad_alloc&) {
    return abi::errorNotEnoughMemory;
  } catch (...) {
    return abi::errorGenFailure;
  }
}

std::uint32_t KernelLibrary::udpTable(void* table, std::uint32_t* size, int order,
                                      std::uint32_t family, int tableClass,
                                      std::uint32_t reserved) noexcept {
  const bool peers = tableClass == static_cast<int>(abi::udpTableOwnerPidPeer);
  const bool numbers = tableClass == static_cast<int>(abi::udpTableOwnerPidPeerStatistics);
  if (size == nullptr || reserved != 0 ||
      (tableClass != abi::udpTableOwnerPid && !peers && !numbers) ||
      (family != abi::afInet && family != abi::afInet6)) {
    return abi::errorInvalidParameter;
  }
  const bool v4 = family == abi::afInet;
  const TableRequest& request = numbers ? (v4 ? udp4Statistics : udp6Statistics)
                                : peers ? (v4 ? udp4Peer : udp6Peer)
                                        : (v4 ? udp4 : udp6);
  try {
    return fill(table, size, order, request);
  } catch (const std::bad_alloc&) {
    return abi::errorNotEnoughMemory;
  } catch (...) {
    return abi::errorGenFailure;
  }
}

namespace {

// The exports' library, made at the first call of any thread without a lock
// or a guard: the child of a fork made while another thread is making it
// finds nothing half held (a function-local static's guard would stay held
// in the child for ever) and makes its own.
constinit std::atomic<KernelLibrary*> madeLibrary{nullptr};

}  // namespace

KernelLibrary* systemLibrary() noexcept {
  KernelLibrary* made = madeLibrary.load(std::memory_order_acquire);
  if (made != nullptr) return made;
  try {
    // IPHELPER_ITERATORS, read once: for tests and troubleshooting.
    const LoadPolicy iterators{&iteratorLoader(), loadWhen(std::getenv("IPHELPER_ITERATORS"))};
    auto fresh = std::make_unique<KernelLibrary>(kernelSource(), KernelLibrary::Clock::now, Ways{},
                                                 iterators);
    if (madeLibrary.compare_exchange_strong(made, fresh.get(), std::memory_order_acq_rel)) {
      return fresh.release();
    }
    return made;  // another thread's, made meanwhile
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::uint32_t GetExtendedTcpTable(void* table, std::uint32_t* size, int order, std::uint32_t family,
                                  int tableClass, std::uint32_t reserved) {
  KernelLibrary* library = systemLibrary();
  if (library == nullptr) return abi::errorNotEnoughMemory;
  return library->tcpTable(table, size, order, family, tableClass, reserved);
}

std::uint32_t GetExtendedUdpTable(void* table, std::uint32_t* size, int order, std::uint32_t family,
                                  int tableClass, std::uint32_t reserved) {
  KernelLibrary* library = systemLibrary();
  if (library == nullptr) return abi::errorNotEnoughMemory;
  return library->udpTable(table, size, order, family, tableClass, reserved);
}

namespace {

// A table entry point, called with six machine words.
template <std::uint32_t (*table)(void*, std::uint32_t*, int, std::uint32_t, int, std::uint32_t)>
Word exportedTable(Word a1, Word a2, Word a3, Word a4, Word a5, Word a6) {
  return table(reinterpret_cast<void*>(a1), reinterpret_cast<std::uint32_t*>(a2),
               static_cast<int>(a3), static_cast<std::uint32_t>(a4), static_cast<int>(a5),
               static_cast<std::uint32_t>(a6));
}
Word exportedNotSupported(Word, Word, Word, Word, Word, Word) { return abi::errorNotSupported; }
Word exportedWaysTaken(Word record, Word size, Word, Word, Word, Word) {
  return IphelperWaysTaken(reinterpret_cast<void*>(record), static_cast<std::uint32_t>(size));
}

// The statistics entry points, with eleven words and six.
template <std::uint32_t (*get)(const void*, std::uint32_t, void*, std::uint32_t, std::uint32_t,
                               void*, std::uint32_t, std::uint32_t, void*, std::uint32_t,
                               std::uint32_t)>
Word exportedGet(Word a1, Word a2, Word a3, Word a4, Word a5, Word a6, Word a7, Word a8, Word a9,
                 Word a10, Word a11) {
  const auto u32 = [](Word w) { return static_cast<std::uint32_t>(w); };
  return get(reinterpret_cast<const void*>(a1), u32(a2), reinterpret_cast<void*>(a3), u32(a4),
             u32(a5), reinterpret_cast<void*>(a6), u32(a7), u32(a8), reinterpret_cast<void*>(a9),
             u32(a10), u32(a11));
}
template <std::uint32_t (*set)(const void*, std::uint32_t, const void*, std::uint32_t,
                               std::uint32_t, std::uint32_t)>
Word exportedSet(Word a1, Word a2, Word a3, Word a4, Word a5, Word a6) {
  const auto u32 = [](Word w) { return static_cast<std::uint32_t>(w); };
  return set(reinterpret_cast<const void*>(a1), u32(a2), reinterpret_cast<const void*>(a3), u32(a4),
             u32(a5), u32(a6));
}

constexpr Export exports[] = {
    {"GetExtendedTcpTable", exportedTable<GetExtendedTcpTable>},
    {"GetExtendedUdpTable", exportedTable<GetExtendedUdpTable>},
    {"GetOwnerModuleFromTcpEntry", exportedNotSupported},
    {"GetOwnerModuleFromTcp6Entry", exportedNotSupported},
    {"GetOwnerModuleFromUdpEntry", exportedNotSupported},
    {"GetOwnerModuleFromUdp6Entry", exportedNotSupported},
    {abi::waysTakenName, exportedWaysTaken},
    {"GetPerTcpConnectionEStats", nullptr, exportedGet<GetPerTcpConnectionEStats>},
    {"GetPerTcp6ConnectionEStats", nullptr, exportedGet<GetPerTcp6ConnectionEStats>},
    {"SetPerTcpConnectionEStats", exportedSet<SetPerTcpConnectionEStats>},
    {"SetPerTcp6ConnectionEStats", exportedSet<SetPerTcp6ConnectionEStats>},
    {abi::namespaceTablesName, exportedNamespaceTables},
};

}  // namespace

std::span<const Export> iphlpapiExports() { return exports; }

std::uint64_t ownerScans() {
  const KernelLibrary* library = systemLibrary();
  return library != nullptr ? library->ownerScans() : 0;
}

namespace {

void putLE64(std::uint8_t* at, std::uint64_t value) {
  putLE32(at, static_cast<std::uint32_t>(value));
  putLE32(at + 4, static_cast<std::uint32_t>(value >> 32));
}

std::uint32_t recordState(const WaysTaken& taken) {
  if (taken.off) return abi::waysOff;
  switch (taken.state) {
    case LoadState::notLoaded: return abi::waysNotLoaded;
    case LoadState::loading: return abi::waysLoading;
    case LoadState::loaded: return abi::waysLoaded;
    case LoadState::refused: return abi::waysRefused;
  }
  return abi::waysNotLoaded;
}

}  // namespace

std::uint32_t IphelperWaysTaken(void* record, std::uint32_t size) {
  using R = abi::WaysRecord;
  if (record == nullptr || size < R::size) return abi::errorInvalidParameter;
  KernelLibrary* library = systemLibrary();
  if (library == nullptr) return abi::errorNotEnoughMemory;
  try {
    const WaysTaken taken = library->waysTaken();
    auto* out = static_cast<std::uint8_t*>(record);
    std::memset(out, 0, R::size);
    putLE32(out + R::state, recordState(taken));
    putLE32(out + R::serves, (taken.tcpTables ? abi::servesTcpTables : 0) |
                                 (taken.udpTables ? abi::servesUdpTables : 0) |
                                 (taken.owners ? abi::servesOwners : 0));
    putLE64(out + R::tablesByNetlink, taken.tablesByNetlink);
    putLE64(out + R::tablesByIterators, taken.tablesByIterators);
    putLE64(out + R::ownersByScan, taken.ownersByScan);
    putLE64(out + R::ownersByIterators, taken.ownersByIterators);
    std::copy_n(taken.why.data(), std::min(taken.why.size(), R::reasonSize - 1), out + R::reason);
    return abi::errorSuccess;
  } catch (const std::bad_alloc&) {
    return abi::errorNotEnoughMemory;
  }
}

}  // namespace iphelper::platform::library
