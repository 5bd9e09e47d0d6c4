#include "platform/linux/library/iphlpapi.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "platform/iphlpapi_abi.h"
#include "platform/linux/base/windows_code.h"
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

// The tables; the table kept after a 122 answer is known by its request.
constexpr TableRequest tcp4All{&tcpLayout, {AF_INET, IPPROTO_TCP, Sockets::all}};
constexpr TableRequest tcp4Listeners{&tcpLayout, {AF_INET, IPPROTO_TCP, Sockets::listening}};
constexpr TableRequest tcp4Connections{&tcpLayout, {AF_INET, IPPROTO_TCP, Sockets::notListening}};
constexpr TableRequest tcp6All{&tcp6Layout, {AF_INET6, IPPROTO_TCP, Sockets::all}};
constexpr TableRequest tcp6Listeners{&tcp6Layout, {AF_INET6, IPPROTO_TCP, Sockets::listening}};
constexpr TableRequest tcp6Connections{&tcp6Layout, {AF_INET6, IPPROTO_TCP, Sockets::notListening}};
constexpr TableRequest udp4{&udpLayout, {AF_INET, IPPROTO_UDP, Sockets::all}};
constexpr TableRequest udp6{&udp6Layout, {AF_INET6, IPPROTO_UDP, Sockets::all}};
constexpr TableRequest udp4Peer{&udpPeerLayout, {AF_INET, IPPROTO_UDP, Sockets::all}};
constexpr TableRequest udp6Peer{&udp6PeerLayout, {AF_INET6, IPPROTO_UDP, Sockets::all}};
// Each row with its numbers.
constexpr TableRequest tcp4Statistics{&rows::tcpStatisticsLayout,
                                      {AF_INET, IPPROTO_TCP, Sockets::all}};
constexpr TableRequest tcp6Statistics{&rows::tcp6StatisticsLayout,
                                      {AF_INET6, IPPROTO_TCP, Sockets::all}};
constexpr TableRequest udp4Statistics{&rows::udpStatisticsLayout,
                                      {AF_INET, IPPROTO_UDP, Sockets::all}};
constexpr TableRequest udp6Statistics{&rows::udp6StatisticsLayout,
                                      {AF_INET6, IPPROTO_UDP, Sockets::all}};

}  // namespace

struct KernelLibrary::State {
  explicit State(pid_t self) : process(self) {}
  const pid_t process;  // the process this state belongs to
  KeptReads kept;
  std::atomic<std::uint64_t> scans{0};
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
                             std::function<Clock::time_point()> now, Ways first)
    : source_(source),
      now_(std::move(now)),
      netlink_(source),
      scan_(source),
      readers_(followedBy<read::TableReader>(std::move(first.readers), netlink_)),
      finders_(followedBy<owners::OwnerFinder>(std::move(first.finders), scan_)),
      state_(new State(::getpid())) {}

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
  auto fresh = std::make_unique<State>(self);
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

std::shared_ptr<const base::OwnerMap> KernelLibrary::keptOwners(std::uint64_t network) {
  return state().kept.owners(network, now_());
}

void KernelLibrary::ownersFound(std::uint64_t network, const owners::FoundOwners& found) {
  State& s = state();
  if (found.scanned || found.error != 0) s.scans.fetch_add(1, std::memory_order_relaxed);
  if (found.scanned) s.kept.keepOwners(network, found.map, now_());
}

KernelLibrary::Read KernelLibrary::readRows(const TableRequest& request,
                                            owners::OwnerSearch& search) const {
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
  for (const read::TableReader* reader : readers_) {
    const read::ReadEnd end = withStatistics
                                  ? reader->readWithStatistics(request.table, addWith, restart)
                                  : reader->read(request.table, add, restart);
    if (end.otherWay) {
      rows.restart();
      continue;
    }
    if (end.error != 0) return {{}, end.error};
    return {std::move(rows).finish(), 0};
  }
  return {{}, EIO};  // the last way sent the call on, which it never does
}

owners::FoundOwners KernelLibrary::findOwners(owners::OwnerSearch& search,
                                              const std::shared_ptr<const base::OwnerMap>& kept,
                                              std::span<const std::uint32_t> rowInodes) const {
  owners::FoundOwners found = search.finish(rowInodes);
  for (std::size_t way = 1; found.otherWay && way < finders_.size(); ++way) {
    found = finders_[way]->begin(kept)->finish(rowInodes);
  }
  if (found.otherWay) return {nullptr, false, EIO};  // as for the last reader
  return found;
}

std::uint32_t KernelLibrary::fill(void* table, std::uint32_t* size, int order,
                                  const TableRequest& request) {
  const rows::Layout& l = *request.layout;
  State& state = this->state();
  const Caller caller{source_.network(), static_cast<std::int64_t>(::gettid())};
  // Take: the table of a 122 answer, for its retry.
  KeptTable answer = state.kept.takeTable(&request, caller, now_());
  if (answer.request == nullptr) {
    // Read, then find the owners, with what is kept for this namespace.
    const auto kept = state.kept.owners(caller.network, now_());
    const std::unique_ptr<owners::OwnerSearch> search = finders_.front()->begin(kept);
    Read collected = readRows(request, *search);
    if (collected.error != 0) return windowsCode(collected.error);
    std::vector<std::uint32_t> rowInodes(collected.rows.count);
    for (std::size_t i = 0; i < rowInodes.size(); ++i) rowInodes[i] = collected.rows.inode(l, i);
    auto found = findOwners(*search, kept, rowInodes);
    if (found.scanned || found.error != 0) state.scans.fetch_add(1, std::memory_order_relaxed);
    if (found.error != 0) return windowsCode(found.error);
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
    auto fresh = std::make_unique<KernelLibrary>(kernelSource());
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

}  // namespace iphelper::platform::library
