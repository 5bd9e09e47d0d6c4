/*
 * Turns successive snapshots of the endpoint tables into refreshes, whose rows are marked opened,
 * changed or closed, and runs the loop that writes them out until a stop. The Watcher compares a
 * snapshot with the tables it kept from the last one, adds owners, rates and history, and folds in
 * the reports of closing sockets. Its state (known endpoints, owners, reports held back) passes
 * from one refresh to the next, so snapshots must come in the order of time, and flush() belongs
 * after the last. SummaryWatcher does the same for counts: it compares the totals of a refresh
 * with those before. runWatch() ties them to the output, the clock and the keys.
 */
#include "process/stat/watch.h"

#include <algorithm>
#include <array>
#include <limits>
#include <tuple>

#include "process/stat/view.h"

namespace iphelper::stat {
namespace {

// Takes pointers, so that tables can be sorted and searched without copying their entries.
bool identityLess(const connectionEntry* a, const connectionEntry* b) {
  return EndpointLess(*a, *b);
}

// The endpoints of one table, ordered by identity, to find an endpoint in.
std::vector<const connectionEntry*> byIdentity(const Tables& tables) {
  // The result points into `tables`, which must stay unmoved and unchanged while it is used.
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
  // The search compares less than the sort did. That works because the local side comes first in
  // the identity order, so entries with equal local sides stand together and the first of them is
  // found here, whatever its peer.
  const auto at = std::lower_bound(entries.begin(), entries.end(), e,
                                   [](const connectionEntry* held, const connectionEntry& r) {
                                     return localSide(*held) < localSide(r);
                                   });
  return at != entries.end() && localSide(**at) == localSide(e);
}

// An opened or changed endpoint of the difference, to be found by its row.
struct Marked {
  // `used` lets equal entries of a table take one mark each: without it, two equal endpoints
  // opened in one refresh would both find the same mark.
  connectionEntry entry;
  Mark mark;
  connectionEntry before;
  bool used = false;
};

// The TCP listeners of a snapshot, by which a connection is told inbound.
class Listening {
 public:
  explicit Listening(const Snapshot& snapshot) {
    for (std::size_t t = 0; t < snapshotTables.size(); ++t) {
      if (snapshotTables[t].protocol != TCP) continue;
      for (const auto& e : snapshot.tables[t].listeners)
        ports_.emplace_back(e.LocalPort(), e.LocalIP());
    }
    // Sorted by port first, as the search by port alone in of() needs.
    std::sort(ports_.begin(), ports_.end());
  }

  // Inbound where a listener holds the connection's local port on its
  // address or on every address; a UDP socket with a peer was connected
  // from here.
  [[nodiscard]] Direction of(const connectionEntry& e) const {
    const Endpoint endpoint{&e, nullptr};
    if (endpoint.listening()) return Direction::none;
    if (e.Protocol() != TCP) return Direction::out;
    // Walks the listeners on the connection's local port. With listeners on ports 22, 443, 443 and
    // 8080 and a connection from local port 443, it starts at the second and ends before the
    // fourth.
    const auto from =
        std::lower_bound(ports_.begin(), ports_.end(), e.LocalPort(),
                         [](const auto& p, std::uint16_t port) { return p.first < port; });
    for (auto at = from; at != ports_.end() && at->first == e.LocalPort(); ++at) {
      const ipAddress& address = at->second;
      // An address of zero bytes only is the wildcard. The list mixes both IP versions, so a
      // wildcard listener of one version also makes a connection of the other inbound on that
      // port.
      const bool any = std::all_of(address.data(), address.data() + address.size(),
                                   [](std::uint8_t b) { return b == 0; });
      if (any || address == e.LocalIP()) return Direction::in;
    }
    return Direction::out;
  }

 private:
  std::vector<std::pair<std::uint16_t, ipAddress>> ports_;
};

}  // namespace

std::string_view directionText(Direction direction) noexcept {
  switch (direction) {
    case Direction::in: return "in";
    case Direction::out: return "out";
    case Direction::none: break;
  }
  return "";
}

// The later members are made from options_, not from the parameter, which has been moved from by
// then; options_ must therefore be declared before them.
Watcher::Watcher(Options options, System system)
    : options_(std::move(options)),
      ownerless_(options_.filter),
      system_(std::move(system)),
      users_(looksUpOwnerDetails(options_)) {
  // The filter without its pids, for endpoints that have lost their process: their entry no longer
  // carries the pid, so shown() compares the former pid itself and leaves the other conditions to
  // this filter.
  ownerless_.pids.clear();
}

std::shared_ptr<const OwnerInfo> Watcher::ownerOf(std::int64_t pid) const {
  const auto at = owners_.find(pid);
  return at != owners_.end() ? at->second : nullptr;
}

// Works out rates from the totals kept in `known` and replaces them, so it is to be called once
// for an endpoint in a refresh. Bytes sent going from 1000 to 4000 within 2 seconds give 1500 out.
Rates Watcher::ratesOf(Known& known, const ConnectionStatistics* numbers,
                       std::chrono::system_clock::time_point now) {
  // Without byte counts the kept totals and their time stay as they are, so the next rates span
  // the whole gap.
  if (numbers == nullptr || !(numbers->bytesSent || numbers->bytesReceived)) return {};
  const Known::Totals totals{numbers->bytesSent.value_or(0), numbers->bytesReceived.value_or(0),
                             numbers->retransmittedSegments.value_or(0)};
  Rates rates;
  const double seconds = std::chrono::duration<double>(now - known.counted).count();
  // No rates at the first reading, when no time has passed or the clock went back, or when a total
  // shrank, as it does where a new socket has taken the same identity.
  if (known.totals && seconds > 0 && totals.sent >= known.totals->sent &&
      totals.received >= known.totals->received &&
      totals.retransmitted >= known.totals->retransmitted) {
    rates.in = static_cast<double>(totals.received - known.totals->received) / seconds;
    rates.out = static_cast<double>(totals.sent - known.totals->sent) / seconds;
    // A count for the time between the two readings, not divided by the seconds as the bytes are.
    if (numbers->retransmittedSegments)
      rates.retransmissions = totals.retransmitted - known.totals->retransmitted;
  }
  // Stored even where no rates came out: after a total that shrank, the next reading is compared
  // with the new, lower one.
  known.totals = totals;
  known.counted = now;
  return rates;
}

// The former process is told only where the entry has none now but had one earlier; an endpoint
// not known gets an empty story.
Story Watcher::storyOf(const connectionEntry& entry, const Known* known) {
  Story story;
  if (known == nullptr) return story;
  story.firstSeen = known->firstSeen;
  story.direction = known->direction;
  if (entry.Pid() <= 0 && known->lastPid > 0) {
    story.wasPid = known->lastPid;
    story.wasOwner = known->lastOwner;
  }
  return story;
}

bool Watcher::shown(const WatchRow& row) const {
  if (options_.filter.matches(row.endpoint())) return true;
  // An endpoint that no process holds any more, by the owner it had.
  const Story& story = row.story;
  // Example: with a filter for pid 42, a connection that process 42 held and that now shows pid 0
  // fails the plain match above, but has 42 as wasPid and so stays visible if the rest of the
  // filter agrees.
  if (story.wasPid <= 0) return false;
  const auto& pids = options_.filter.pids;
  if (!pids.empty() && std::find(pids.begin(), pids.end(), story.wasPid) == pids.end())
    return false;
  return ownerless_.matches({&row.entry, story.wasOwner.get()});
}

// A row for an endpoint that opened and closed between two refreshes, known from a close report
// alone: no owner, no statistics. It is marked closed, and the callers count it as opened too.
WatchRow Watcher::briefRow(const connectionEntry& entry, Direction direction) {
  WatchRow row{entry, nullptr, Mark::closed, {}, nullptr, {}};
  row.story.direction = direction;
  row.story.brief = true;
  return row;
}

// Works in steps that build on each other: the difference, the tables to keep, the owners, the
// history of the endpoints, the closed rows, the close reports, then the rows in table order.
// `closed` may be null where there is no feed. The kept tables are replaced near the end, since
// the steps before still compare with them.
Refresh Watcher::refresh(Snapshot snapshot, const CloseFeed::Closed* closed,
                         SnapshotNumbers numbers) {
  Refresh refresh;
  refresh.time = snapshot.time;
  lastTime_ = snapshot.time;
  ++refreshes_;
  // The first refresh has nothing to compare with: no changes are computed, and the rows of the
  // tables are all marked opened further down.
  const bool first = !previous_;
  if (first) previous_.emplace();
  std::vector<EndpointChange> changes;
  // Must come before the loop below, which moves the tables out of `snapshot`.
  if (!first) changes = Difference(*previous_, snapshot);
  // Each table as last read without an error.
  Snapshot current;
  current.time = snapshot.time;
  std::array<bool, snapshotTables.size()> wanted{};
  for (std::size_t t = 0; t < snapshotTables.size(); ++t) {
    wanted[t] = options_.filter.wantsTable(snapshotTables[t].protocol, snapshotTables[t].ipVersion);
    Tables& read = snapshot.tables[t];
    // `failed` is set at each refresh in which a wanted table fails, but the error text is added
    // only when the failure begins, so a lasting one is not repeated.
    if (read.err && wanted[t]) {
      refresh.failed = true;
      if (!failing_[t]) refresh.errors.push_back(read.err);
    }
    failing_[t] = static_cast<bool>(read.err);
    // A table that fails now keeps its last good content, so its endpoints stay listed through the
    // failure.
    current.tables[t] =
        read.err && !previous_->tables[t].err ? previous_->tables[t] : std::move(read);
  }

  // The owners of this refresh: those of the last one kept, the others
  // looked up at once.
  oldOwners_ = std::move(owners_);
  // A moved-from map has no promised content, so it is emptied before it is filled again.
  owners_.clear();
  std::vector<std::int64_t> pids;
  // Puts a null in place at once, so that a pid holding many endpoints is queued for lookup a
  // single time. A null from the last refresh is carried over as well: a process whose lookup
  // found nothing is not looked up again while it still holds endpoints.
  const auto own = [&](std::int64_t pid) {
    if (owners_.contains(pid)) return;
    const auto known = oldOwners_.find(pid);
    if (known != oldOwners_.end()) {
      owners_.emplace(pid, known->second);
    } else {
      owners_.emplace(pid, nullptr);
      pids.push_back(pid);
    }
  };
  for (std::size_t t = 0; t < snapshotTables.size(); ++t) {
    if (wanted[t]) forEachEntry(current.tables[t], [&](const connectionEntry& e) { own(e.Pid()); });
  }
  // The process that held a changed endpoint before may hold nothing now, yet beforeOwner needs
  // it.
  for (const auto& change : changes)
    if (change.change == Change::Changed) own(change.before.Pid());
  OwnerRecords found;
  lookUpOwners(system_, users_, pids, found);
  for (auto& [pid, info] : found)
    if (info) owners_[pid] = std::make_shared<const OwnerInfo>(std::move(*info));
  // Closed endpoints are in no current table, so their process may be missing from owners_; the
  // owners of the last refresh still have it.
  const auto oldOwner = [this](std::int64_t pid) -> std::shared_ptr<const OwnerInfo> {
    const auto at = oldOwners_.find(pid);
    return at != oldOwners_.end() ? at->second : nullptr;
  };

  // What is known of each endpoint that the tables hold, in the order of
  // the rows below (elements of an unordered_map stay where they are).
  const Listening listening(current);
  // The numbers, shared by the rows that point into them.
  const auto shared = std::make_shared<const SnapshotNumbers>(std::move(numbers));
  std::vector<const Known*> knownInOrder;
  std::vector<Rates> ratesInOrder;
  for (std::size_t t = 0; t < snapshotTables.size(); ++t) {
    if (!wanted[t]) continue;
    // First walk over the tables: updates what is known of the endpoints and collects it in
    // walking order. The second walk, which builds the rows, reads these two lists by position, so
    // both walks must visit the same entries in the same order.
    forEachEntry(current.tables[t], (*shared)[t],
                 [&](const connectionEntry& e, const ConnectionStatistics* n) {
                   auto [at, added] = known_.try_emplace(e);
                   Known& known = at->second;
                   knownInOrder.push_back(&known);
                   // Set once, at first sight: a connection accepted through a listener stays
                   // inbound after that listener has closed.
                   if (added) {
                     known.firstSeen = snapshot.time;
                     known.direction = listening.of(e);
                   }
                   // The stamp by which the clean-up at the end tells endpoints still in a table
                   // from those gone.
                   known.seen = refreshes_;
                   // Not overwritten when the pid drops to 0, so the last process that held the
                   // endpoint can still be named.
                   if (e.Pid() > 0) {
                     known.lastPid = e.Pid();
                     known.lastOwner = ownerOf(e.Pid());
                   }
                   ratesInOrder.push_back(ratesOf(known, n, snapshot.time));
                 });
  }
  const auto knownOf = [this](const connectionEntry& e) -> const Known* {
    const auto at = known_.find(e);
    return at != known_.end() ? &at->second : nullptr;
  };

  std::array<std::vector<Marked>, snapshotTables.size()> marked;
  std::array<std::vector<WatchRow>, snapshotTables.size()> gone;
  // Counts the rows of endpoints that opened and closed between refreshes. They are added to the
  // closed rows below, so their openings have to be counted apart.
  std::size_t brief = 0;
  for (const auto& change : changes) {
    const std::size_t t = tableOf(change.entry);
    if (change.change == Change::Closed) {
      // A TIME_WAIT entry's socket was destroyed as it entered the state.
      if (closed != nullptr && change.entry.Protocol() == TCP &&
          change.entry.State() != TcpState::TimeWait) {
        // Remembers the endpoint so that a later report of its destruction is not told as a second
        // closing. The list is bounded: when full, its oldest entry makes room.
        if (leftTables_.size() == leftTablesMax) leftTables_.erase(leftTables_.begin());
        leftTables_.emplace_back(change.entry, snapshot.time);
      }
      // Built before known_ is cleaned up, so the story of the closed endpoint is still there.
      WatchRow row{change.entry, oldOwner(change.entry.Pid()),
                   Mark::closed, {},
                   nullptr,      storyOf(change.entry, knownOf(change.entry))};
      if (shown(row)) gone[t].push_back(std::move(row));
    } else {
      marked[t].push_back({change.entry,
                           change.change == Change::Opened ? Mark::opened : Mark::changed,
                           change.before});
    }
  }
  if (closed != nullptr) refresh.lost = closed->lost;
  // Sorting the tables by identity is spared where there is no report to look up.
  const bool reports = closed != nullptr && !closed->endpoints.empty();
  if (reports || !held_.empty()) {
    // Both hold pointers into previous_ and `current`, so neither may be replaced before this
    // block ends.
    std::array<std::vector<const connectionEntry*>, snapshotTables.size()> seen, now;
    for (std::size_t t = 0; t < snapshotTables.size(); ++t) {
      seen[t] = byIdentity(previous_->tables[t]);
      now[t] = byIdentity(current.tables[t]);
    }
    // A report held since the last refresh: a socket still in a table
    // (TIME_WAIT) is this refresh's to tell as opened; one in none opened
    // and closed between the two.
    for (const auto& [entry, direction] : held_) {
      const std::size_t t = tableOf(entry);
      if (holdsReported(now[t], entry)) continue;
      WatchRow row = briefRow(entry, direction);
      if (shown(row)) gone[t].push_back(std::move(row)), ++brief;
    }
    held_.clear();
    if (reports) {
      // A report of an endpoint that a refresh saw is the difference's to tell.
      for (const auto& entry : closed->endpoints) {
        const std::size_t t = tableOf(entry);
        // In the last tables but not in these, the endpoint is already a closed row; in these, it
        // still has a row of its own. A second row here would count it twice.
        if (holdsReported(seen[t], entry) || holdsReported(now[t], entry)) continue;
        // A socket that left its table is reported again when it is
        // destroyed, which may be much later: it closed once.
        const auto told =
            std::find_if(leftTables_.begin(), leftTables_.end(),
                         [&entry](const auto& left) { return SameEndpoint(left.first, entry); });
        if (told != leftTables_.end()) {
          // One report uses up the memory, so a later socket with the same identity can be told
          // again.
          leftTables_.erase(told);
          continue;
        }
        // A TCP socket may yet show in TIME_WAIT: the next refresh tells.
        if (entry.Protocol() == TCP) {
          // The direction is worked out now, with the listeners of this refresh, as the listener
          // may be gone when the report is told.
          held_.emplace_back(entry, listening.of(entry));
          continue;
        }
        WatchRow row = briefRow(entry, listening.of(entry));
        if (shown(row)) gone[t].push_back(std::move(row)), ++brief;
      }
    }
  }

  // Position in the lists of the first walk. It must advance for each entry visited, shown or not,
  // which is why it is raised before the early return below.
  std::size_t inOrder = 0;
  for (std::size_t t = 0; t < snapshotTables.size(); ++t) {
    if (!wanted[t]) continue;
    auto& marks = marked[t];
    // Sorted with the operator that the search below uses; the search is wrong if the two differ.
    std::sort(marks.begin(), marks.end(),
              [](const Marked& a, const Marked& b) { return a.entry < b.entry; });
    forEachEntry(
        current.tables[t], (*shared)[t],
        [&](const connectionEntry& entry, const ConnectionStatistics* n) {
          const Known* known = knownInOrder[inOrder];
          WatchRow row{entry,   ownerOf(entry.Pid()), first ? Mark::opened : Mark::none, {},
                       nullptr, storyOf(entry, known)};
          // Points at one connection's numbers but shares ownership of the whole set, so the row
          // can outlive this call without copying them.
          if (n != nullptr) row.statistics = std::shared_ptr<const ConnectionStatistics>(shared, n);
          row.rates = ratesInOrder[inOrder++];
          // Finds the first mark for this entry, then steps over those that equal entries have
          // taken. With two equal entries and two marks, the second entry gets the second mark.
          auto at = std::lower_bound(
              marks.begin(), marks.end(), entry,
              [](const Marked& m, const connectionEntry& e) { return m.entry < e; });
          while (at != marks.end() && at->entry == entry && at->used) ++at;
          if (at != marks.end() && at->entry == entry) {
            at->used = true;
            row.mark = at->mark;
            if (row.mark == Mark::changed) {
              row.before = at->before;
              row.beforeOwner = ownerOf(at->before.Pid());
            }
          }
          const bool isShown = shown(row);
          // A change out of the filter's reach is still told, by what it was.
          if (!isShown &&
              !(row.mark == Mark::changed && options_.filter.matches(row.beforeEndpoint()))) {
            return;
          }
          // A changed row that has left the filter is listed and counted as changed, but not as
          // open.
          if (isShown) ++refresh.open;
          if (row.mark == Mark::opened) ++refresh.opened;
          if (row.mark == Mark::changed) ++refresh.changed;
          refresh.rows.push_back(std::move(row));
        });
    // Includes the brief rows. With 3 closings from the difference and 2 brief rows in the wanted
    // tables, closed is 5, and the 2 are added to opened after the loop.
    refresh.closed += gone[t].size();
    std::move(gone[t].begin(), gone[t].end(), std::back_inserter(refresh.rows));
  }
  refresh.opened += brief;
  *previous_ = std::move(current);
  // What no table holds any more is forgotten, now that it is told.
  for (auto at = known_.begin(); at != known_.end();)
    at = at->second.seen == refreshes_ ? std::next(at) : known_.erase(at);
  // Entries whose report has not come within leftTablesKept are dropped, so that they don't hide a
  // much later socket with the same identity.
  const auto forgotten = std::remove_if(
      leftTables_.begin(), leftTables_.end(),
      [&](const auto& left) { return snapshot.time - left.second > leftTablesKept; });
  leftTables_.erase(forgotten, leftTables_.end());
  return refresh;
}

// Tells the reports still held, for which no further refresh will come to look whether the socket
// is in a table. The rows carry the time of the last refresh. A second call returns none, as the
// list is emptied.
Refresh Watcher::flush() {
  Refresh refresh;
  refresh.time = lastTime_;
  for (const auto& [entry, direction] : held_) {
    WatchRow row = briefRow(entry, direction);
    if (!shown(row)) continue;
    refresh.rows.push_back(std::move(row));
    ++refresh.opened, ++refresh.closed;
  }
  held_.clear();
  return refresh;
}

// Counts the endpoints of a refresh by process, protocol and state and compares each count with
// the one before. A count of 5 that becomes 3 gives a change of -2; a combination not there before
// counts from 0.
LiveSummary SummaryWatcher::update(const Refresh& refresh) {
  std::vector<Endpoint> endpoints;
  endpoints.reserve(refresh.rows.size());
  // Closed rows are in the refresh to be told, but no longer count as endpoints.
  for (const auto& row : refresh.rows)
    if (row.mark != Mark::closed) endpoints.push_back(row.endpoint());
  const Summary summary = summarize(endpoints, byProcess_);
  LiveSummary live;
  live.time = refresh.time;
  live.first = first_;
  live.byProcess = byProcess_;
  std::map<Key, std::size_t> now;
  std::map<std::int64_t, std::shared_ptr<const OwnerInfo>> owners;
  for (const auto& row : refresh.rows)
    if (byProcess_ && row.owner) owners.try_emplace(row.entry.Pid(), row.owner);
  for (const SummaryRow& row : summary.rows) {
    const Key key{row.pid, row.protocol, row.state};
    const std::size_t total = row.ipv4 + row.ipv6;
    now[key] = total;
    const auto before = before_.find(key);
    const std::size_t was = before != before_.end() ? before->second : 0;
    // Converted to signed before the subtraction, which would otherwise wrap round for a count
    // that fell.
    SummaryChange change{row, static_cast<std::ptrdiff_t>(total) - static_cast<std::ptrdiff_t>(was),
                         nullptr};
    if (const auto owner = owners.find(row.pid); owner != owners.end())
      change.owner = owner->second;
    // The raw pointer is set to the owner that `change` itself shares, so it stays valid after the
    // refresh is gone and when the row is moved.
    change.row.owner = change.owner.get();
    live.rows.push_back(std::move(change));
  }
  // The rows that are gone, with no endpoint left.
  for (const auto& [key, total] : before_) {
    if (now.contains(key)) continue;
    SummaryChange change;
    change.row.pid = std::get<0>(key);
    change.row.protocol = std::get<1>(key);
    change.row.state = std::get<2>(key);
    change.change = -static_cast<std::ptrdiff_t>(total);
    live.rows.push_back(std::move(change));
  }
  before_ = std::move(now);
  first_ = false;
  return live;
}

// Reads, shows, then waits for the next refresh, until the count is reached, a stop or quit comes,
// or the output fails. A failed table read does not end it but is kept in the result.
WatchEnd runWatch(const Options& options, WatchOutput output, bool color, WatchIo& io) {
  Watcher watcher(options, io.system);
  NamespacesWatcher namespaces(options, io.system);
  SummaryWatcher summaries(options.byProcess);
  const bool summary = options.watch.summary;
  std::optional<WatchView> view;
  if (output == WatchOutput::view) view.emplace(options);
  WatchEnd end;
  std::vector<std::string> viewErrors;
  // Lines written while the view is drawn would spoil the screen, so they are collected, equal
  // ones once, and written after the screen is given back. Without a view they go out at once.
  const auto tell = [&](std::string_view line) {
    if (!view) {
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
  const auto localTime = io.localTime ? io.localTime : utcTime;
  // Needs a view; the callers reach it only where there is one.
  const auto draw = [&] {
    return put(view->frame(io.size(), color, localTime(view->time()), io.system.interfaceName));
  };
  // Returns false once the output no longer takes what is written, which ends the loop.
  const auto show = [&](const Refresh& refresh) {
    BlockWriter out(io.out);
    EndpointTexts texts(io.system.interfaceName, options.info);
    if (summary) {
      const LiveSummary live = summaries.update(refresh);
      switch (output) {
        case WatchOutput::view: view->update(live, refresh); return draw();
        case WatchOutput::events: writeSummaryLines(live, out); break;
        case WatchOutput::json: writeSummaryJson(live, out); break;
      }
    } else {
      switch (output) {
        case WatchOutput::view: view->update(refresh); return draw();
        case WatchOutput::events: writeEventLines(refresh, texts, out); break;
        case WatchOutput::json: writeJsonLines(refresh, texts, out); break;
      }
    }
    return out.finish();
  };
  if (view && !put(enterScreen)) return {false, true};
  NumberNotes notes(output != WatchOutput::json, io.system.statisticsPerConnection);

  // Reports of closing sockets taken while the view is paused, for the
  // refresh after it.
  std::optional<CloseFeed::Closed> heldCloses;
  // Called at each deadline during a pause too, so reports are gathered while no refresh runs.
  // Endpoints are appended in the order they came, a loss once seen stays set, and the error is
  // that of the latest take.
  const auto takeCloses = [&] {
    std::optional<CloseFeed::Closed> taken = io.closed ? io.closed() : std::nullopt;
    if (taken && heldCloses) {
      heldCloses->endpoints.insert(heldCloses->endpoints.end(), taken->endpoints.begin(),
                                   taken->endpoints.end());
      heldCloses->lost = heldCloses->lost || taken->lost;
      heldCloses->err = taken->err;
    } else if (taken) {
      heldCloses = std::move(taken);
    }
  };
  auto next = io.now();
  bool feedFailed = false, stop = false;
  for (std::uint64_t n = 0; !stop;) {
    Refresh refresh;
    // Here the tables come from several namespaces, and no reports of closing sockets are taken.
    if (io.namespaces) {
      NamespaceReads reads = io.namespaces();
      for (const SnapshotNumbers& numbers : reads.numbers)
        for (const std::string& line : notes.of(numbers)) tell(line);
      refresh = namespaces.refresh(std::move(reads));
    } else {
      SnapshotNumbers numbers;
      Snapshot snapshot = io.snapshot(&numbers);
      for (const std::string& line : notes.of(numbers)) tell(line);
      takeCloses();
      // Empties the held reports as they are handed over, so none is told at two refreshes.
      std::optional<CloseFeed::Closed> closed = std::exchange(heldCloses, std::nullopt);
      // Told when the feed begins to fail; a take without an error clears the flag, so a new
      // failure is told again.
      if (closed && closed->err && !feedFailed) tell(closed->err.text());
      feedFailed = closed && closed->err;
      refresh =
          watcher.refresh(std::move(snapshot), closed ? &*closed : nullptr, std::move(numbers));
    }
    for (const auto& err : refresh.errors) tell(err.text());
    if (refresh.lost) tell("the system dropped reports of closing sockets");
    // One failed refresh marks the whole run, even if later ones succeed.
    end.failed = end.failed || refresh.failed;
    if (!show(refresh)) {
      end.outputStopped = true;
      break;
    }
    // A count of 0 means no limit. The check stands before the wait, so a count of 1 ends right
    // after its output instead of one interval later.
    if (options.watch.count != 0 && ++n == options.watch.count) break;
    // A refresh that took longer than the interval is followed at once.
    next = std::max(next + interval, io.now());
    // Until the next refresh is due: the keys, the terminal's changes, a pause.
    for (bool due = false; !due && !stop;) {
      Woken woken = io.wait(next);
      bool redraw = false;
      switch (woken.why) {
        case Woken::Why::deadline:
          // A pause skips the refresh but keeps the cadence, so the loop wakes at each interval
          // just to take the reports.
          if (view && view->paused()) {
            takeCloses();
            next = std::max(next + interval, io.now());
          } else {
            due = true;
          }
          break;
        case Woken::Why::stop: stop = true; break;
        case Woken::Why::keys:
          for (const Key& key : woken.keys) {
            // Keys mean nothing without a view, and those typed after a quit in the same batch are
            // dropped. A batch leads to a single redraw, after its last key.
            if (!view || stop) break;
            switch (view->key(key, io.size())) {
              case ViewAction::none: break;
              case ViewAction::redraw: redraw = true; break;
              case ViewAction::quit: stop = true; break;
              case ViewAction::pause:
                // Once the pause is over, the deadline is set to now, so the next wait ends in a
                // refresh; beginning a pause leaves the deadline alone.
                redraw = true;
                // Going on: a refresh at once, and the cadence from there.
                if (!view->paused()) next = io.now();
                break;
            }
          }
          break;
        case Woken::Why::resized: redraw = view.has_value(); break;
        // The terminal's own screen is restored before the process stops, so the shell finds it
        // usable. After going on, the view's screen is entered again and the frame redrawn, as its
        // content is gone.
        case Woken::Why::suspend:
          if (!view) break;
          (void)put(leaveScreen);
          if (io.suspend) io.suspend();
          redraw = put(enterScreen);
          break;
        // Going on after a stop that did not pass through the suspend case: the view's screen is
        // entered again before the redraw.
        case Woken::Why::resumed: redraw = view && put(enterScreen); break;
      }
      if (redraw && !stop && !draw()) {
        end.outputStopped = true;
        stop = true;
      }
    }
  }
  // The reports still held close the story of their endpoints.
  if (!view && !summary && !end.outputStopped) {
    const Refresh rest = watcher.flush();
    if (!rest.rows.empty() && !show(rest)) end.outputStopped = true;
  }
  if (view) {
    // Tried even after a stop or a failed write: the terminal's screen back.
    if (!put(leaveScreen)) end.outputStopped = true;
    // Written after the screen is left, or they would vanish with it.
    for (const auto& line : viewErrors) io.error(line);
  }
  return end;
}

}  // namespace iphelper::stat
