// --watch --all-namespaces: a Watcher for each namespace, their refreshes
// as one.

#include <utility>

#include "process/stat/watch.h"

namespace iphelper::stat {

// Each namespace that could be read has its Watcher moved from `watched_` to `next`; what then
// remains in `watched_` is closed, and the parts are merged into one Refresh. An error of the
// whole list returns before any member is touched, so the next good list is compared with the last
// good one.
Refresh NamespacesWatcher::refresh(NamespaceReads reads) {
  Refresh all;
  all.time = std::chrono::system_clock::now();
  if (reads.err) {
    all.errors.push_back(std::move(reads.err));
    all.failed = true;
    return all;
  }
  // Gives every table an element in `numbers`, so that `reads.numbers[n]` below stays in range
  // where fewer were read.
  reads.numbers.resize(reads.tables.size());
  for (const NamespaceSnapshot& read : reads.tables) {
    if (!read.err) {
      all.time = read.snapshot.time;
      break;
    }
  }
  std::vector<Refresh> parts;
  const auto add = [&parts](Refresh part, const std::shared_ptr<const NetworkNamespace>& ns) {
    for (WatchRow& row : part.rows) row.netns = ns;
    parts.push_back(std::move(part));
  };
  std::map<Key, Watched> next;
  for (std::size_t n = 0; n < reads.namespaces.size() && n < reads.tables.size(); ++n) {
    const NetworkNamespace& ns = reads.namespaces[n];
    const Key key{ns.device, ns.inode, ns.id};
    NamespaceSnapshot& read = reads.tables[n];
    if (read.err) {
      // The caller's own fails the watch, as a table that cannot be read;
      // another is told once, and its rows close below.
      if (ns.caller) {
        all.errors.push_back(read.err);
        all.failed = true;
      } else if (told_.insert(key).second) {
        all.errors.push_back(read.err);
      }
      // The entry stays in `watched_`, which is what makes the loop after this one close its rows.
      continue;
    }
    told_.erase(key);
    Watched watched;
    if (const auto at = watched_.find(key); at != watched_.end()) {
      watched = std::move(at->second);
      watched_.erase(at);
    } else {
      watched.ns = std::make_shared<const NetworkNamespace>(ns);
      watched.watcher = std::make_unique<Watcher>(options_, system_);
    }
    add(watched.watcher->refresh(std::move(read.snapshot), nullptr, std::move(reads.numbers[n])),
        watched.ns);
    next.emplace(key, std::move(watched));
  }
  // The namespaces not read this time: each one's rows closed.
  Snapshot none;
  none.time = all.time;
  for (auto& [key, watched] : watched_) add(watched.watcher->refresh(none, nullptr), watched.ns);
  // Drops the Watchers just closed: a namespace that comes back gets a new one, without the
  // earlier stories.
  watched_ = std::move(next);

  for (Refresh& part : parts) {
    all.rows.insert(all.rows.end(), std::make_move_iterator(part.rows.begin()),
                    std::make_move_iterator(part.rows.end()));
    all.open += part.open, all.opened += part.opened, all.closed += part.closed,
        all.changed += part.changed;
    all.errors.insert(all.errors.end(), part.errors.begin(), part.errors.end());
    all.failed = all.failed || part.failed;
  }
  // The owners' services, each pid's kept while it holds some row.
  std::unordered_map<std::int64_t, std::shared_ptr<const Service>> services;
  std::vector<std::uint32_t> wanted;
  for (const WatchRow& row : all.rows) {
    const std::int64_t pid = row.entry.Pid();
    // The upper bound keeps the cast to 32 bits below lossless, and `contains` has a pid with
    // several rows asked for once.
    if (pid <= 0 || pid > 0xffffffff || services.contains(pid)) continue;
    const auto at = services_.find(pid);
    // A new pid gets a null entry first. If its lookup fails the null stays and is carried over,
    // so the pid is not asked for again while it holds a row.
    services[pid] = at != services_.end() ? at->second : nullptr;
    if (at == services_.end()) wanted.push_back(static_cast<std::uint32_t>(pid));
  }
  if (system_.services && !wanted.empty()) {
    std::vector<Service> found = system_.services(wanted);
    // Results are matched to pids by position.
    for (std::size_t i = 0; i < wanted.size() && i < found.size(); ++i) {
      if (!found[i].err) services[wanted[i]] = std::make_shared<const Service>(std::move(found[i]));
    }
  }
  services_ = std::move(services);
  for (WatchRow& row : all.rows) {
    const auto at = services_.find(row.entry.Pid());
    if (at != services_.end()) row.service = at->second;
  }
  return all;
}

}  // namespace iphelper::stat
