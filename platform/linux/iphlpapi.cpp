#include "platform/linux/iphlpapi.h"

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>

#include "platform/iphlpapi_abi.h"
#include "platform/linux/owner_cache.h"

namespace iphelper::platform::kernel {
namespace {

bool anySocket(const SocketRecord&) { return true; }
bool listening(const SocketRecord& s) { return s.state == tcpListen; }
bool notListening(const SocketRecord& s) { return s.state != tcpListen; }

// The six tables; the table kept after a 122 answer is known by its request.
constexpr TableRequest tcp4All{&tcpLayout, AF_INET, IPPROTO_TCP, anySocket};
constexpr TableRequest tcp4Listeners{&tcpLayout, AF_INET, IPPROTO_TCP, listening};
constexpr TableRequest tcp4Connections{&tcpLayout, AF_INET, IPPROTO_TCP, notListening};
constexpr TableRequest tcp6All{&tcp6Layout, AF_INET6, IPPROTO_TCP, anySocket};
constexpr TableRequest tcp6Listeners{&tcp6Layout, AF_INET6, IPPROTO_TCP, listening};
constexpr TableRequest tcp6Connections{&tcp6Layout, AF_INET6, IPPROTO_TCP, notListening};
constexpr TableRequest udp4{&udpLayout, AF_INET, IPPROTO_UDP, anySocket};
constexpr TableRequest udp6{&udp6Layout, AF_INET6, IPPROTO_UDP, anySocket};

using Clock = std::chrono::steady_clock;

// A table that did not fit the caller's buffer, kept for the call that the
// caller makes at once with the size asked for.
struct PendingTable {
  const TableRequest* request = nullptr;
  Clock::time_point at;  // of the 122 answer
  Rows rows;
  std::shared_ptr<const OwnerMap> owners;
};

bool fresh(Clock::time_point at) { return Clock::now() - at < Library::pendingMaxAge; }

}  // namespace

// The TCP sockets of the other family, read in the same dump as a TCP table.
struct Library::OtherFamily {
  std::uint8_t family = AF_UNSPEC;  // AF_UNSPEC: none kept
  const TableRequest* readWith = nullptr;
  Clock::time_point at;  // of the last answer that gave the table read with them
  SocketRecords sockets;
};

struct Library::State {
  OwnerCache owners;
  std::mutex pendingMu;  // guards pending and otherFamily
  PendingTable pending;
  OtherFamily otherFamily;
};

std::uint32_t windowsCode(int error) {
  switch (error) {
    case EACCES:
    case EPERM: return abi::errorAccessDenied;
    case ENOMEM:
    case ENOBUFS: return abi::errorNotEnoughMemory;
    case ENOENT: return abi::errorFileNotFound;
    case EMFILE:
    case ENFILE: return abi::wsaTooManyOpenFiles;
    default: return abi::errorGenFailure;
  }
}

Library::Library(const SocketSource& source) : source_(source), state_(std::make_unique<State>()) {}

Library::~Library() = default;

void Library::restartAfterFork() {
  // The parent's state may be mid-change under a lock that no thread of the
  // child will release: it is left as it is, unreleased, and a fresh one serves.
  static_cast<void>(state_.release());
  state_ = std::make_unique<State>();
}

std::uint64_t Library::ownerScans() const { return state_->owners.scans(); }

Collected Library::read(const TableRequest& request, OtherFamily& other,
                        const std::function<void()>& whenOwned) {
  if (request.protocol != IPPROTO_TCP) return collect(source_, request, whenOwned);
  OtherFamily kept;
  {
    std::lock_guard lock(state_->pendingMu);
    if (state_->otherFamily.family == request.family) kept = std::exchange(state_->otherFamily, {});
  }
  if (kept.family == request.family && fresh(kept.at)) return collectFrom(request, kept.sockets);
  kept = {};  // stale sockets go before the new ones are read
  Collected table;
  if (!collectBothFamilies(source_, request, table, other.sockets, whenOwned)) {
    return collect(source_, request, whenOwned);
  }
  other.family = request.family == AF_INET ? AF_INET6 : AF_INET;
  other.readWith = &request;
  return table;
}

std::uint32_t Library::fill(void* table, std::uint32_t* size, int order,
                            const TableRequest& request) {
  const Layout& l = *request.layout;
  PendingTable last;
  {
    std::lock_guard lock(state_->pendingMu);
    last = std::exchange(state_->pending, {});
  }
  Rows rows;
  std::shared_ptr<const OwnerMap> owners;
  OtherFamily other;
  const bool kept = last.request == &request && fresh(last.at);
  if (kept) {
    rows = std::move(last.rows);
    owners = std::move(last.owners);
  } else {
    last = {};  // a stale table goes before the new one is read
    // Where a scan is needed anyway, the read starts it at its first owned
    // socket, so that the scan reads /proc while the kernel dumps.
    std::unique_ptr<OwnerCache::EarlyScan> early;
    Collected collected = read(request, other, [&] {
      if (early == nullptr && state_->owners.needsScan()) early = OwnerCache::startScan(source_);
    });
    if (collected.error != 0) return windowsCode(collected.error);
    auto found = state_->owners.ownersOf(source_, {kindOf(request), collected.seen}, early.get());
    if (found.error != 0) return windowsCode(found.error);
    rows = std::move(collected.rows);
    owners = std::move(found.map);
  }
  const std::uint64_t needed = tableSize(rows);
  if (needed > UINT32_MAX) return abi::errorNotEnoughMemory;
  const bool fits = table != nullptr && *size >= needed;
  if (fits) {
    if (order != 0) sortAsWindows(l, rows);
    writeTable(l, rows, *owners, static_cast<std::uint8_t*>(table));
  } else {
    *size = static_cast<std::uint32_t>(needed);
    rows.bytes.shrink_to_fit();  // kept while the caller allocates its buffer: no room to spare
  }
  std::lock_guard lock(state_->pendingMu);
  const auto now = Clock::now();
  if (other.family != AF_UNSPEC) {
    other.at = now;
    state_->otherFamily = std::move(other);
  } else if (kept && state_->otherFamily.readWith == &request) {
    // The table kept after a 122 answer, given now: the other family's
    // sockets stay for the listing's next call as long as after a first answer.
    state_->otherFamily.at = now;
  }
  if (fits) return abi::errorSuccess;
  state_->pending = {&request, now, std::move(rows), std::move(owners)};
  return abi::errorInsufficientBuffer;
}

std::uint32_t Library::tcpTable(void* table, std::uint32_t* size, int order, std::uint32_t family,
                                int tableClass, std::uint32_t reserved) noexcept {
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

std::uint32_t Library::udpTable(void* table, std::uint32_t* size, int order, std::uint32_t family,
                                int tableClass, std::uint32_t reserved) noexcept {
  if (size == nullptr || reserved != 0 || tableClass != abi::udpTableOwnerPid ||
      (family != abi::afInet && family != abi::afInet6)) {
    return abi::errorInvalidParameter;
  }
  try {
    return fill(table, size, order, family == abi::afInet ? udp4 : udp6);
  } catch (const std::bad_alloc&) {
    return abi::errorNotEnoughMemory;
  } catch (...) {
    return abi::errorGenFailure;
  }
}

Library& systemLibrary() {
  static Library library(kernelSource());
  // Registered once, after the library exists.
  static const int forkHandler =
      pthread_atfork(nullptr, nullptr, [] { systemLibrary().restartAfterFork(); });
  static_cast<void>(forkHandler);
  return library;
}

std::uint32_t GetExtendedTcpTable(void* table, std::uint32_t* size, int order, std::uint32_t family,
                                  int tableClass, std::uint32_t reserved) {
  return systemLibrary().tcpTable(table, size, order, family, tableClass, reserved);
}

std::uint32_t GetExtendedUdpTable(void* table, std::uint32_t* size, int order, std::uint32_t family,
                                  int tableClass, std::uint32_t reserved) {
  return systemLibrary().udpTable(table, size, order, family, tableClass, reserved);
}

std::uint32_t GetOwnerModuleFromTcpEntry(const void*, int, void*, std::uint32_t*) {
  return abi::errorNotSupported;
}
std::uint32_t GetOwnerModuleFromTcp6Entry(const void*, int, void*, std::uint32_t*) {
  return abi::errorNotSupported;
}
std::uint32_t GetOwnerModuleFromUdpEntry(const void*, int, void*, std::uint32_t*) {
  return abi::errorNotSupported;
}
std::uint32_t GetOwnerModuleFromUdp6Entry(const void*, int, void*, std::uint32_t*) {
  return abi::errorNotSupported;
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

constexpr Export exports[] = {
    {"GetExtendedTcpTable", exportedTable<GetExtendedTcpTable>},
    {"GetExtendedUdpTable", exportedTable<GetExtendedUdpTable>},
    {"GetOwnerModuleFromTcpEntry", exportedNotSupported},
    {"GetOwnerModuleFromTcp6Entry", exportedNotSupported},
    {"GetOwnerModuleFromUdpEntry", exportedNotSupported},
    {"GetOwnerModuleFromUdp6Entry", exportedNotSupported},
};

}  // namespace

std::span<const Export> iphlpapiExports() { return exports; }

std::uint64_t ownerScans() { return systemLibrary().ownerScans(); }

}  // namespace iphelper::platform::kernel
