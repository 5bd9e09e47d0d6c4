#include "process/stat/watch.h"

#include <algorithm>
#include <array>
#include <limits>
#include <tuple>

namespace iphelper::stat {
namespace {

bool identityLess(const connectionEntry* a, const connectionEntry* b) {
  return EndpointLess(*a, *b);
}

// The endpoints of one table, ordered by identity, to find an endpoint in.
std::vector<const connectionEntry*> byIdentity(const Tables& tables) {
  std::vector<const connectionEntry*> entries;
  entries.reserve(tables.listeners.size() + tables.connections.size());
  forEachEntry(tables, [&entries](const connectionEntry& e) { entries.push_back(&e); });
  std::sort(entries.begin(), entries.end(), identityLess);
  return entries;
}

// The protocol and local side of an endpoint, by which identities are
// ordered first.
auto localSide(const connectionEntry& e) {
  return std::tuple(e.Protocol(), e.LocalIP(), e.LocalPort(), e.LocalScopeId());
}

// `entries` (by identity) hold the endpoint that a close report names: for
// TCP the same endpoint, for UDP one on the same local side, all that the
// report tells of a UDP socket (a connected one's has no peer).
bool holdsReported(const std::vector<const connectionEntry*>& entries, const connectionEntry& e) {
  if (e.Protocol() != UDP)
    return std::binary_search(entries.begin(), entries.end(), &e, identityLess);
  const auto at = std::lower_bound(entries.begin(), entries.end(), e,
                                   [](const connectionEntry* held, const connectionEntry& r) {
                                     return localSide(*held) < localSide(r);
                                   });
  return at != entries.end() && localSide(**at) == localSide(e);
}

// An opened or changed endpoint of the difference, to be found by its row.
struct Marked {
  connectionEntry entry;
  Mark mark;
  connectionEntry before;
  bool used = false;
};

}  // namespace

Watcher::Watcher(Options options, System system)
    : options_(std::move(options)),
      system_(std::move(system)),
      users_(options_.extended || options_.format == Format::json) {}

const OwnerInfo* Watcher::ownerOf(std::int64_t pid, OwnerRecords& now,
                                  const OwnerRecords& before) const {
  if (pid <= 0 || pid > std::numeric_limits<std::uint32_t>::max()) return nullptr;
  auto [at, added] = now.try_emplace(pid);
  if (added) {
    if (const auto known = before.find(pid); known != before.end()) {
      at->second = known->second;
    } else if (system_.owner) {
      const auto id = static_cast<std::uint32_t>(pid);
      if (Owner owner = system_.owner(id); !owner.err) {
        OwnerInfo info{std::move(owner.name), std::move(owner.path), {}};
        if (users_ && system_.user) info.user = system_.user(id);
        at->second = std::move(info);
      }
    }
  }
  return at->second ? &*at->second : nullptr;
}

Refresh Watcher::refresh(Snapshot snapshot, const CloseFeed::Closed* closed) {
  Refresh refresh;
  refresh.time = snapshot.time;
  const bool first = !previous_;
  if (first) previous_.emplace();
  std::vector<EndpointChange> changes;
  if (!first) changes = Difference(*previous_, snapshot);
  // Each table as last read without an error.
  Snapshot current;
  current.time = snapshot.time;
  for (std::size_t t = 0; t < snapshotTables.size(); ++t) {
    const bool wanted =
        options_.filter.wantsTable(snapshotTables[t].protocol, snapshotTables[t].ipVersion);
    Tables& read = snapshot.tables[t];
    if (read.err && wanted) {
      refresh.failed = true;
      if (!failing_[t]) refresh.errors.push_back(read.err);
    }
    failing_[t] = static_cast<bool>(read.err);
    current.tables[t] =
        read.err && !previous_->tables[t].err ? previous_->tables[t] : std::move(read);
  }

  oldOwners_ = std::move(owners_);
  owners_.clear();
  std::array<std::vector<Marked>, snapshotTables.size()> marked;
  std::array<std::vector<WatchRow>, snapshotTables.size()> gone;
  for (const auto& change : changes) {
    const std::size_t t = tableOf(change.entry);
    if (change.change == Change::Closed) {
      // A TIME_WAIT entry's socket was destroyed as it entered the state.
      if (closed != nullptr && change.entry.Protocol() == TCP &&
          change.entry.State() != TcpState::TimeWait) {
        if (leftTables_.size() == leftTablesMax) leftTables_.erase(leftTables_.begin());
        leftTables_.emplace_back(change.entry, snapshot.time);
      }
      WatchRow row{
          change.entry, ownerOf(change.entry.Pid(), oldOwners_, {}), Mark::closed, {}, nullptr};
      if (options_.filter.matches(row.endpoint())) gone[t].push_back(row);
    } else {
      marked[t].push_back({change.entry,
                           change.change == Change::Opened ? Mark::opened : Mark::changed,
                           change.before});
    }
  }
  if (closed != nullptr) refresh.lost = closed->lost;
  if (closed != nullptr && !closed->endpoints.empty()) {
    std::array<std::vector<const connectionEntry*>, snapshotTables.size()> seen, now;
    for (std::size_t t = 0; t < snapshotTables.size(); ++t) {
      seen[t] = byIdentity(previous_->tables[t]);
      now[t] = byIdentity(current.tables[t]);
    }
    // A report of an endpoint that a refresh saw is the difference's to tell.
    for (const auto& entry : closed->endpoints) {
      const std::size_t t = tableOf(entry);
      if (holdsReported(seen[t], entry) || holdsReported(now[t], entry)) continue;
      // A socket that left its table is reported again when it is destroyed,
      // which may be much later: it closed once.
      const auto told =
          std::find_if(leftTables_.begin(), leftTables_.end(),
                       [&entry](const auto& left) { return SameEndpoint(left.first, entry); });
      if (told != leftTables_.end()) {
        leftTables_.erase(told);
        continue;
      }
      const WatchRow row{entry, nullptr, Mark::closed, {}, nullptr};
      if (options_.filter.matches(row.endpoint())) gone[t].push_back(row);
    }
  }

  // The owners that the last refresh did not know, in one look-up.
  std::vector<std::int64_t> pids;
  const auto unknown = [&](std::int64_t pid) {
    if (!oldOwners_.contains(pid) && !owners_.contains(pid)) pids.push_back(pid);
  };
  for (std::size_t t = 0; t < snapshotTables.size(); ++t) {
    if (!options_.filter.wantsTable(snapshotTables[t].protocol, snapshotTables[t].ipVersion))
      continue;
    forEachEntry(current.tables[t], [&](const connectionEntry& entry) { unknown(entry.Pid()); });
    for (const auto& m : marked[t]) {
      if (m.mark == Mark::changed) unknown(m.before.Pid());
    }
  }
  lookUpOwners(system_, users_, pids, owners_);
  for (std::size_t t = 0; t < snapshotTables.size(); ++t) {
    if (!options_.filter.wantsTable(snapshotTables[t].protocol, snapshotTables[t].ipVersion))
      continue;
    auto& marks = marked[t];
    std::sort(marks.begin(), marks.end(),
              [](const Marked& a, const Marked& b) { return a.entry < b.entry; });
    forEachEntry(current.tables[t], [&](const connectionEntry& entry) {
      WatchRow row{entry,
                   ownerOf(entry.Pid(), owners_, oldOwners_),
                   first ? Mark::opened : Mark::none,
                   {},
                   nullptr};
      auto at =
          std::lower_bound(marks.begin(), marks.end(), entry,
                           [](const Marked& m, const connectionEntry& e) { return m.entry < e; });
      while (at != marks.end() && at->entry == entry && at->used) ++at;
      if (at != marks.end() && at->entry == entry) {
        at->used = true;
        row.mark = at->mark;
        if (row.mark == Mark::changed) {
          row.before = at->before;
          row.beforeOwner = ownerOf(at->before.Pid(), owners_, oldOwners_);
        }
      }
      const bool shown = options_.filter.matches(row.endpoint());
      // A change out of the filter's reach is still told, by what it was.
      if (!shown && !(row.mark == Mark::changed && options_.filter.matches(row.beforeEndpoint())))
        return;
      if (shown) ++refresh.open;
      if (row.mark == Mark::opened) ++refresh.opened;
      if (row.mark == Mark::changed) ++refresh.changed;
      refresh.rows.push_back(row);
    });
    refresh.closed += gone[t].size();
    refresh.rows.insert(refresh.rows.end(), gone[t].begin(), gone[t].end());
  }
  *previous_ = std::move(current);
  const auto forgotten = std::remove_if(
      leftTables_.begin(), leftTables_.end(),
      [&](const auto& left) { return snapshot.time - left.second > leftTablesKept; });
  leftTables_.erase(forgotten, leftTables_.end());
  return refresh;
}

WatchEnd runWatch(const Options& options, WatchOutput output, bool color, WatchIo& io) {
  Watcher watcher(options, io.system);
  WatchEnd end;
  std::vector<std::string> viewErrors;
  const auto tell = [&](std::string_view line) {
    if (output != WatchOutput::view) {
      io.error(line);
    } else if (std::find(viewErrors.begin(), viewErrors.end(), line) == viewErrors.end()) {
      viewErrors.emplace_back(line);
    }
  };
  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(options.watch.seconds));
  const auto put = [&io](std::string_view text) {
    BlockWriter out(io.out);
    return out.write(text) && out.finish();
  };
  if (output == WatchOutput::view && !put(enterScreen)) return {false, true};
  auto next = io.now();
  bool feedFailed = false;
  for (std::uint64_t n = 0; options.watch.count == 0 || n < options.watch.count; ++n) {
    if (n != 0) {
      next += interval;
      // A refresh that took longer than the interval is followed at once.
      next = std::max(next, io.now());
      if (!io.wait(next)) break;
    }
    Snapshot snapshot = io.snapshot();
    std::optional<CloseFeed::Closed> closed = io.closed ? io.closed() : std::nullopt;
    if (closed && closed->err && !feedFailed) tell(closed->err.text());
    feedFailed = closed && closed->err;
    Refresh refresh = watcher.refresh(std::move(snapshot), closed ? &*closed : nullptr);
    // The view's first frame is the table as it is: nothing has changed yet.
    if (output == WatchOutput::view && n == 0) {
      for (auto& row : refresh.rows) row.mark = Mark::none;
      refresh.opened = 0;
    }
    for (const auto& err : refresh.errors) tell(err.text());
    if (refresh.lost) tell("the system dropped reports of closing sockets");
    end.failed = end.failed || refresh.failed;
    // Interface names anew each refresh: an interface may come or be renamed.
    EndpointTexts texts(io.system.interfaceName);
    BlockWriter out(io.out);
    switch (output) {
      case WatchOutput::view:
        (void)out.write(frameText(refresh, options, io.size(), color, io.system.interfaceName));
        break;
      case WatchOutput::events: writeEventLines(refresh, texts, out); break;
      case WatchOutput::json: writeJsonLines(refresh, texts, out); break;
    }
    if (!out.finish()) {
      end.outputStopped = true;
      break;
    }
  }
  if (output == WatchOutput::view) {
    if (!end.outputStopped && !put(leaveScreen)) end.outputStopped = true;
    for (const auto& line : viewErrors) io.error(line);
  }
  return end;
}

}  // namespace iphelper::stat
