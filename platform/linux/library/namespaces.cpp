#include "platform/linux/library/namespaces.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/iphlpapi_abi.h"
#include "platform/linux/base/threads.h"
#include "platform/linux/base/windows_code.h"
#include "platform/linux/kernel/descriptor.h"
#include "platform/linux/kernel/netns.h"
#include "platform/linux/library/iphlpapi.h"

namespace iphelper::platform::library {

using abi::NamespaceFailure;
using base::windowsCode;
using kernel::Descriptor;
using kernel::NamespaceIdentity;
using kernel::Sockets;

namespace {

constexpr std::size_t tableCount = abi::namespaceTableCount;
constexpr std::size_t wholeNamespace = tableCount;

// The tables in the order of the call's bits; UDP with or without peers, or
// every row with its numbers.
constexpr std::array<TableRequest, tableCount> plainTables = {{
    {&rows::tcpLayout, {AF_INET, IPPROTO_TCP, Sockets::all}},
    {&rows::tcp6Layout, {AF_INET6, IPPROTO_TCP, Sockets::all}},
    {&rows::udpLayout, {AF_INET, IPPROTO_UDP, Sockets::all}},
    {&rows::udp6Layout, {AF_INET6, IPPROTO_UDP, Sockets::all}},
}};
constexpr std::array<TableRequest, tableCount> peerTables = {{
    plainTables[0],
    plainTables[1],
    {&rows::udpPeerLayout, {AF_INET, IPPROTO_UDP, Sockets::all}},
    {&rows::udp6PeerLayout, {AF_INET6, IPPROTO_UDP, Sockets::all}},
}};
constexpr std::array<TableRequest, tableCount> statisticsTables = {{
    {&rows::tcpStatisticsLayout, {AF_INET, IPPROTO_TCP, Sockets::all}},
    {&rows::tcp6StatisticsLayout, {AF_INET6, IPPROTO_TCP, Sockets::all}},
    {&rows::udpStatisticsLayout, {AF_INET, IPPROTO_UDP, Sockets::all}},
    {&rows::udp6StatisticsLayout, {AF_INET6, IPPROTO_UDP, Sockets::all}},
}};

// What became of one namespace: a failure, or its tables' rows.
struct Outcome {
  bool failed = false;
  NamespaceFailure failure = NamespaceFailure::gone;
  std::uint32_t code = 0;
  std::array<rows::Rows, tableCount> rows;
  std::array<int, tableCount> errors{};  // the errno of a table that could not be read
};

Outcome failure(NamespaceFailure why, std::uint32_t code = 0) {
  Outcome o;
  o.failed = true;
  o.failure = why;
  o.code = code;
  return o;
}

// What the readers tell the calling thread while it waits: that a read came
// to a socket with an inode (so the owner search may start beside the rest),
// and that a reader has ended.
class Progress {
 public:
  explicit Progress(std::size_t readers) : running_(readers) {}
  void owned() noexcept {
    if (owned_.exchange(true, std::memory_order_acq_rel)) return;
    const std::lock_guard lock(mu_);
    changed_.notify_all();
  }
  void ended() noexcept {
    const std::lock_guard lock(mu_);
    --running_;
    changed_.notify_all();
  }
  // Waits until a socket with an inode was seen or every reader has ended;
  // whether one was seen.
  bool awaitOwned() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return owned_.load() || running_ == 0; });
    return owned_.load();
  }
  void awaitEnd() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  std::atomic<bool> owned_{false};
  std::mutex mu_;
  std::condition_variable changed_;
  std::size_t running_;  // guarded by mu_
};

// The owner search as a reader on a thread of its own sees it: it only
// tells the calling thread, which holds the real one.
class ToldSearch final : public owners::OwnerSearch {
 public:
  explicit ToldSearch(Progress& progress) : progress_(progress) {}
  void tableOwned() noexcept override { progress_.owned(); }
  owners::FoundOwners finish(std::span<const std::uint32_t>) override { return {}; }

 private:
  Progress& progress_;
};

// The calling thread's own reads tell the real search, once.
class OnceSearch final : public owners::OwnerSearch {
 public:
  explicit OnceSearch(owners::OwnerSearch& search) : search_(search) {}
  void tableOwned() noexcept override {
    if (!told_) search_.tableOwned();
    told_ = true;
  }
  owners::FoundOwners finish(std::span<const std::uint32_t>) override { return {}; }
  [[nodiscard]] bool told() const { return told_; }

 private:
  owners::OwnerSearch& search_;
  bool told_ = false;
};

// Threads that are joined however the call ends, before what they read goes.
struct Readers {
  std::vector<std::thread> threads;
  Readers() = default;
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;
  ~Readers() {
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }
};

NamespaceIdentity listedIdentity(const abi::NamespaceTarget& t) {
  return {t.device, t.inode, t.id};
}

std::size_t usableCores() {
  cpu_set_t cores;
  if (::sched_getaffinity(0, sizeof cores, &cores) == 0) {
    return static_cast<std::size_t>(CPU_COUNT(&cores));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

// Reaches KernelLibrary's ways and state (a friend of it).
struct NamespaceReads {
  KernelLibrary& library;
  const abi::NamespaceTablesCall& call;
  const std::array<TableRequest, tableCount>& requests;

  [[nodiscard]] bool chosen(std::size_t t) const { return (call.tables >> t & 1U) != 0; }

  // Reads the chosen tables of `target` on this thread, entering its
  // namespace where `here` (this thread's) is another and `mayEnter`.
  Outcome read(const abi::NamespaceTarget& target, NamespaceIdentity& here, bool mayEnter,
               owners::OwnerSearch& search) const {
    const Descriptor file(kernel::openNamespace(AT_FDCWD, target.path));
    if (file.get() < 0) {
      const int e = errno;
      // A process that exited takes its /proc/PID with it.
      if (e == ENOENT || e == ESRCH || e == ENOTDIR) return failure(NamespaceFailure::gone);
      return failure(NamespaceFailure::notOpened, windowsCode(e));
    }
    const kernel::NamespaceFile opened = kernel::namespaceOf(file.get());
    if (opened.error != 0) return failure(NamespaceFailure::notOpened, windowsCode(opened.error));
    // No namespace file there any more: `ip netns delete` leaves the mount
    // point as an empty file for a moment before it unlinks it.
    if (!opened.network) return failure(NamespaceFailure::gone);
    if (!kernel::sameNamespace(opened.identity, listedIdentity(target))) {
      return failure(NamespaceFailure::replaced);
    }
    if (!kernel::sameNamespace(opened.identity, here)) {
      if (!mayEnter) return failure(NamespaceFailure::replaced);
      if (const int e = kernel::enterNetwork(file.get())) {
        // Refused for want of the capability, or by a sandbox to one that has it.
        if (e == EPERM && !kernel::mayAdminister()) return failure(NamespaceFailure::notPermitted);
        return failure(NamespaceFailure::notEntered, windowsCode(e));
      }
      here = opened.identity;
    }
    // Each table the way a table call of this namespace takes: the kernel
    // iterators, where chosen, are made on this thread and so walk it.
    KernelLibrary::State& state = library.state();
    const std::uint64_t network = library.source_.network();
    Outcome outcome;
    for (std::size_t t = 0; t < tableCount; ++t) {
      if (!chosen(t)) continue;
      const KernelLibrary::CallWays ways = library.waysFor(state, requests[t], network);
      KernelLibrary::Read r = library.readRows(requests[t], search, ways.reader);
      KernelLibrary::readEnded(state, requests[t], network, ways, r);
      outcome.rows[t] = std::move(r.rows);
      outcome.errors[t] = r.error;
    }
    return outcome;
  }

  // A reader's thread: the next namespace of `others` until none is left.
  void readOthers(std::span<const std::uint32_t> others, std::span<Outcome> outcomes,
                  std::atomic<std::size_t>& next, NamespaceIdentity here,
                  Progress& progress) const noexcept {
    ToldSearch told(progress);
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < others.size();) {
      const std::uint32_t target = others[i];
      try {
        outcomes[target] = read(call.targets[target], here, true, told);
      } catch (const std::bad_alloc&) {
        outcomes[target] = failure(NamespaceFailure::table, abi::errorNotEnoughMemory);
      } catch (...) {
        outcomes[target] = failure(NamespaceFailure::table, abi::errorGenFailure);
      }
    }
    progress.ended();
  }

  std::uint32_t run() const {
    const std::uint64_t network = library.source_.network();
    const auto kept = library.keptOwners(network);
    const std::unique_ptr<owners::OwnerSearch> search =
        library.finders_.front()->begin(owners::OwnedTable{}, kept);

    const kernel::NamespaceFile own = kernel::callerNamespace();
    std::vector<Outcome> outcomes(call.count);
    std::vector<std::uint32_t> mine, others;
    for (std::uint32_t i = 0; i < call.count; ++i) {
      const abi::NamespaceTarget& t = call.targets[i];
      if (t.path == nullptr) {
        outcomes[i] = failure(NamespaceFailure::gone);
      } else if (own.error == 0 && kernel::sameNamespace(listedIdentity(t), own.identity)) {
        mine.push_back(i);
      } else {
        others.push_back(i);
      }
    }

    // The readers of the other namespaces, started from this thread and so
    // in its namespace until they enter another. Declared after all they read.
    std::atomic<std::size_t> next{0};
    const std::size_t wanted = others.empty() ? 0 : namespaceThreads(others.size(), usableCores());
    Progress progress(wanted);
    Readers readers;
    for (std::size_t r = 0; r < wanted; ++r) {
      std::thread t = base::startThread([this, &others, &outcomes, &next, &own, &progress] {
        readOthers(others, outcomes, next, own.identity, progress);
      });
      if (!t.joinable()) {
        progress.ended();  // it will not run
        continue;
      }
      readers.threads.push_back(std::move(t));
    }
    if (readers.threads.empty()) {
      for (const std::uint32_t i : others) outcomes[i] = failure(NamespaceFailure::noThread);
    }

    // The calling thread's own namespace, in place.
    OnceSearch once(*search);
    NamespaceIdentity here = own.identity;
    for (const std::uint32_t i : mine) outcomes[i] = read(call.targets[i], here, false, once);
    if (progress.awaitOwned()) once.tableOwned();
    progress.awaitEnd();
    for (auto& t : readers.threads) t.join();

    // The owners of every row, once.
    std::vector<std::uint32_t> inodes;
    for (const Outcome& o : outcomes) {
      if (o.failed) continue;
      for (std::size_t t = 0; t < tableCount; ++t) {
        if (!chosen(t) || o.errors[t] != 0) continue;
        for (std::size_t row = 0; row < o.rows[t].count; ++row) {
          inodes.push_back(o.rows[t].inode(*requests[t].layout, row));
        }
      }
    }
    // The library's own search, whose scan sees every process whatever its
    // namespace: the owners of every table of every namespace at once.
    int firstFailed = 0;  // none: no loaded way is given
    const owners::FoundOwners found =
        library.findOwners(*search, nullptr, owners::OwnedTable{}, kept, inodes, firstFailed);
    library.ownersFound(network, found);

    // Written and told, in order.
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t i = 0; i < call.count; ++i) {
      Outcome& o = outcomes[i];
      if (o.failed) {
        call.failed(call.context, i, wholeNamespace, o.failure, o.code);
        continue;
      }
      for (std::uint32_t t = 0; t < tableCount; ++t) {
        if (!chosen(t)) continue;
        const int error = o.errors[t] != 0 ? o.errors[t] : found.error;
        if (error != 0) {
          call.failed(call.context, i, t, NamespaceFailure::table, windowsCode(error));
          continue;
        }
        const std::uint64_t size = rows::tableSize(o.rows[t]);
        if (size > UINT32_MAX) {
          call.failed(call.context, i, t, NamespaceFailure::table, abi::errorNotEnoughMemory);
          continue;
        }
        bytes.resize(size);
        rows::writeRows(*requests[t].layout, o.rows[t], *found.map, bytes.data());
        o.rows[t] = {};  // told: its memory goes back before the next is written
        call.table(call.context, i, t, bytes.data(), bytes.size());
      }
    }
    return abi::errorSuccess;
  }
};

std::size_t namespaceThreads(std::size_t count, std::size_t cores) noexcept {
  constexpr std::size_t perThread = 16, most = 4;
  return std::clamp<std::size_t>(std::min((count + perThread - 1) / perThread, cores), 1, most);
}

std::uint32_t namespaceTables(KernelLibrary& library,
                              const abi::NamespaceTablesCall& call) noexcept {
  if (call.size < sizeof(abi::NamespaceTablesCall) || call.table == nullptr ||
      call.failed == nullptr || (call.count != 0 && call.targets == nullptr) ||
      (call.tables >> tableCount) != 0 || call.udpPeers > 1 || call.statistics > 1) {
    return abi::errorInvalidParameter;
  }
  try {
    const NamespaceReads reads{library, call,
                               call.statistics != 0 ? statisticsTables
                               : call.udpPeers != 0 ? peerTables
                                                    : plainTables};
    return reads.run();
  } catch (const std::bad_alloc&) {
    return abi::errorNotEnoughMemory;
  } catch (...) {
    return abi::errorGenFailure;
  }
}

Word exportedNamespaceTables(Word call, Word, Word, Word, Word, Word) {
  if (call == 0) return abi::errorInvalidParameter;
  KernelLibrary* library = systemLibrary();
  if (library == nullptr) return abi::errorNotEnoughMemory;
  return namespaceTables(*library, *reinterpret_cast<const abi::NamespaceTablesCall*>(call));
}

}  // namespace iphelper::platform::library
