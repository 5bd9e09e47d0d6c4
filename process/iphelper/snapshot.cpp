// Snapshots of the four tables, their difference, and the close feed over the
// platform's reports of destroyed sockets.

#include <iphelper/snapshot.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <tuple>

#include "platform/socket_closes.h"
#include "process/iphelper/internal.h"

namespace iphelper {
namespace {

auto identity(const connectionEntry& e) {
  return std::tuple(e.Protocol(), e.LocalIP(), e.LocalPort(), e.LocalScopeId(), e.RemoteIP(),
                    e.RemotePort(), e.RemoteScopeId());
}

auto fullOrder(const connectionEntry& e) {
  return std::tuple_cat(identity(e), std::tuple(e.State(), e.Pid()));
}

std::vector<const connectionEntry*> entriesOf(const Tables& tables) {
  std::vector<const connectionEntry*> entries;
  entries.reserve(tables.connections.size() + tables.listeners.size());
  for (const auto& e : tables.listeners) entries.push_back(&e);
  for (const auto& e : tables.connections) entries.push_back(&e);
  return entries;
}

void sortFully(std::vector<const connectionEntry*>& entries) {
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return fullOrder(*a) < fullOrder(*b); });
}

// A hash of every field of an entry.
std::uint64_t hashOf(const connectionEntry& e) noexcept {
  std::uint64_t h = 0x9e3779b97f4a7c15u;
  const auto mix = [&h](std::uint64_t v) {
    h = (h ^ v) * 0xff51afd7ed558ccdu;
    h ^= h >> 29;
  };
  mix(static_cast<std::uint64_t>(e.Pid()));
  mix(std::uint64_t{e.Protocol()} << 48 | std::uint64_t{e.LocalPort()} << 32 |
      std::uint64_t{e.RemotePort()} << 16 | static_cast<std::uint64_t>(e.State()));
  mix(std::uint64_t{e.LocalScopeId()} << 32 | e.RemoteScopeId());
  for (const ipAddress* address : {&e.LocalIP(), &e.RemoteIP()}) {
    std::uint64_t words[2] = {};
    std::memcpy(words, address->data(), address->size());
    mix(words[0]);
    mix(words[1] ^ address->size());
  }
  return h;
}

// Drops from `a` and `b` the entries that stand in both at the same place,
// after the same entries before them: a table comes in the same order each
// time it is read, less what closed and with what opened. A few entries of
// either side are looked past where the two part, to find where they meet
// again.
void dropAligned(std::vector<const connectionEntry*>& a, std::vector<const connectionEntry*>& b) {
  constexpr std::size_t lookAhead = 4;
  std::vector<const connectionEntry*> restA, restB;
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (*a[i] == *b[j]) {
      ++i, ++j;
      continue;
    }
    std::size_t k = 1;
    for (; k <= lookAhead; ++k) {
      if (i + k < a.size() && *a[i + k] == *b[j]) {
        restA.insert(restA.end(), a.begin() + static_cast<std::ptrdiff_t>(i),
                     a.begin() + static_cast<std::ptrdiff_t>(i + k));
        i += k;
        break;
      }
      if (j + k < b.size() && *a[i] == *b[j + k]) {
        restB.insert(restB.end(), b.begin() + static_cast<std::ptrdiff_t>(j),
                     b.begin() + static_cast<std::ptrdiff_t>(j + k));
        j += k;
        break;
      }
    }
    if (k > lookAhead) {
      restA.push_back(a[i++]);
      restB.push_back(b[j++]);
    }
  }
  restA.insert(restA.end(), a.begin() + static_cast<std::ptrdiff_t>(i), a.end());
  restB.insert(restB.end(), b.begin() + static_cast<std::ptrdiff_t>(j), b.end());
  a.swap(restA);
  b.swap(restB);
}

// Drops from `a` and `b` the entries that both hold, each as many times as
// both hold it: whatever their identity, those pair off unchanged. In one
// pass over each, with a hash table of `a`'s entries.
void dropShared(std::vector<const connectionEntry*>& a, std::vector<const connectionEntry*>& b) {
  if (a.empty() || b.empty()) return;
  struct Slot {
    const connectionEntry* entry = nullptr;
    std::uint64_t hash = 0;
    std::size_t count = 0;  // of `a`, less those `b` shares
  };
  std::size_t size = 2;
  while (size < 2 * a.size()) size *= 2;
  std::vector<Slot> slots(size);
  // The slot of `e`: where it is, or the empty one where it would go.
  const auto find = [&slots, mask = size - 1](const connectionEntry& e) -> Slot& {
    const std::uint64_t hash = hashOf(e);
    std::size_t i = hash & mask;
    while (slots[i].entry != nullptr && (slots[i].hash != hash || !(*slots[i].entry == e))) {
      i = (i + 1) & mask;
    }
    if (slots[i].entry == nullptr) slots[i].hash = hash;
    return slots[i];
  };
  for (const auto* e : a) {
    Slot& slot = find(*e);
    slot.entry = e;
    ++slot.count;
  }
  std::size_t kept = 0;
  for (const auto* e : b) {
    if (Slot& slot = find(*e); slot.count > 0) {
      --slot.count;
    } else {
      b[kept++] = e;
    }
  }
  b.resize(kept);
  kept = 0;
  for (const auto* e : a) {
    if (Slot& slot = find(*e); slot.count > 0) {
      --slot.count;
      a[kept++] = e;
    }
  }
  a.resize(kept);
}

// The changes of one group of entries that share an identity, none of them
// held by both sides, each side sorted by state and owner: they pair off as
// changed in order, and what is left opened or closed.
void differGroup(std::span<const connectionEntry* const> gone,
                 std::span<const connectionEntry* const> come,
                 std::vector<EndpointChange>& changes) {
  const std::size_t paired = std::min(gone.size(), come.size());
  for (std::size_t k = 0; k < paired; ++k) {
    changes.push_back({Change::Changed, *come[k], *gone[k]});
  }
  for (std::size_t k = paired; k < come.size(); ++k)
    changes.push_back({Change::Opened, *come[k], {}});
  for (std::size_t k = paired; k < gone.size(); ++k)
    changes.push_back({Change::Closed, *gone[k], {}});
}

void differTable(const Tables& before, const Tables& after, std::vector<EndpointChange>& changes) {
  // Entries that both hold pair off unchanged, whatever their place: so
  // tables of a hundred thousand endpoints that barely changed are not
  // sorted whole, and what is left in a group has changed.
  auto a = entriesOf(before), b = entriesOf(after);
  dropAligned(a, b);
  dropShared(a, b);
  sortFully(a);
  sortFully(b);
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    // The next identity in order, and the runs of it on each side.
    const connectionEntry& next =
        j == b.size() || (i < a.size() && EndpointLess(*a[i], *b[j])) ? *a[i] : *b[j];
    std::size_t iEnd = i, jEnd = j;
    while (iEnd < a.size() && SameEndpoint(*a[iEnd], next)) ++iEnd;
    while (jEnd < b.size() && SameEndpoint(*b[jEnd], next)) ++jEnd;
    differGroup(std::span(a.data() + i, iEnd - i), std::span(b.data() + j, jEnd - j), changes);
    i = iEnd, j = jEnd;
  }
}

}  // namespace

Snapshot TakeSnapshot(const IPHelper& iph, SnapshotClock now) {
  Snapshot snapshot;
  snapshot.time = now != nullptr ? now() : std::chrono::system_clock::now();
  for (std::size_t t = 0; t < snapshotTables.size(); ++t) {
    snapshot.tables[t] = iph.GetTables(snapshotTables[t].protocol, snapshotTables[t].ipVersion);
  }
  return snapshot;
}

bool SameEndpoint(const connectionEntry& a, const connectionEntry& b) noexcept {
  return identity(a) == identity(b);
}

bool EndpointLess(const connectionEntry& a, const connectionEntry& b) noexcept {
  return identity(a) < identity(b);
}

std::vector<EndpointChange> Difference(const Snapshot& before, const Snapshot& after) {
  std::vector<EndpointChange> changes;
  for (std::size_t t = 0; t < snapshotTables.size(); ++t) {
    if (before.tables[t].err || after.tables[t].err) continue;
    differTable(before.tables[t], after.tables[t], changes);
  }
  return changes;
}

struct CloseFeed::Source {
  std::unique_ptr<platform::SocketCloses> closes;
  std::vector<platform::ClosedSocket> taken;
};

CloseFeed::CloseFeed() : source_(std::make_unique<Source>()) {}
CloseFeed::~CloseFeed() = default;

CloseFeed::Closed CloseFeed::Take() {
  Closed closed;
  try {
    source_->taken.clear();
    const auto [lost, err] = source_->closes->take(source_->taken);
    closed.lost = lost;
    closed.err = err;
    closed.endpoints.reserve(source_->taken.size());
    for (const auto& s : source_->taken) {
      if (auto entry = feedAccess::entryOf(s)) closed.endpoints.push_back(*entry);
    }
  } catch (const std::bad_alloc&) {
    closed.lost = true;
  }
  return closed;
}

std::optional<connectionEntry> feedAccess::entryOf(const platform::ClosedSocket& s) {
  // A socket that was never bound is in no table; nor is a TCP socket without
  // a peer that is only bound, which the report cannot tell from a listener.
  if (s.localPort == 0) return std::nullopt;
  if (s.protocol == TCP && s.remotePort == 0) return std::nullopt;
  const std::size_t size = s.ipVersion == IPv6 ? 16 : 4;
  const std::uint32_t scope = s.ipVersion == IPv6 ? s.scopeId : 0;
  const ipAddress local(s.local.data(), size);
  if (s.protocol == UDP) {
    return entryAccess::make(0, local, s.localPort, {}, 0, UDP, TcpState::None, scope, 0);
  }
  if (s.protocol != TCP) return std::nullopt;
  return entryAccess::make(0, local, s.localPort, ipAddress(s.remote.data(), size), s.remotePort,
                           TCP, TcpState::Closed, scope, scope);
}

std::unique_ptr<CloseFeed> feedAccess::make(std::unique_ptr<platform::SocketCloses> closes) {
  std::unique_ptr<CloseFeed> feed(new CloseFeed());
  feed->source_->closes = std::move(closes);
  return feed;
}

OpenedFeed OpenCloseFeed() {
  try {
    auto [closes, err] = platform::openSocketCloses();
    if (err) return {nullptr, err};
    return {feedAccess::make(std::move(closes)), {}};
  } catch (const std::bad_alloc&) {
    return {nullptr, Error("cannot subscribe to closing sockets: out of memory")};
  }
}

}  // namespace iphelper
