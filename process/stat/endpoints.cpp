/*
 * Reads the system's TCP and UDP tables, sifts their entries through a filter, joins them with the
 * processes that own them and groups the result for a summary. In collect, readTables fills one
 * slot for each wanted table, matchesEntry judges entries without their owners, the pids that
 * remain are looked up together, and Filter::matches decides again with the owner known. The
 * endpoints that come out are views into the tables, the numbers and the owner records, so all
 * three must outlive them unchanged. A table's slot, its seconds and its numbers share one index,
 * that of snapshotTables. Failed tables and failed look-ups are kept as data for the caller.
 */
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "process/stat/stat.h"

namespace iphelper::stat {
namespace {

// An empty list counts as no condition and lets every value through. A caller that needs more than
// that, such as the test for a peer in matchesEntry, asks about empty itself first.
template <class Value>
bool anyOf(const std::vector<Value>& wanted, Value value) {
  return wanted.empty() || std::find(wanted.begin(), wanted.end(), value) != wanted.end();
}

// The leading `bits` bits of a and b are the same.
bool samePrefix(const std::uint8_t* a, const std::uint8_t* b, unsigned bits) {
  // Both arrays must hold at least `bits` bits, as nothing here checks their length. For 20 bits,
  // whole is 2 and rest is 4: two bytes are compared outright, then the upper half of the third.
  const unsigned whole = bits / 8, rest = bits % 8;
  if (!std::equal(a, a + whole, b)) return false;
  // Must come before the masked compare: for a full IPv4 prefix of 32 bits, a[whole] would be
  // a[4], one past the end.
  if (rest == 0) return true;
  // With rest 4, 0xff << 4 is 0xff0, and the cast cuts it to 0xf0, the high four bits.
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

// Independent of the locale; bytes outside A to Z, those of UTF-8 sequences included, come back as
// they are.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A glob as the shell reads one: * any text, ? any byte, [abc], [a-z] and
// [!a] one byte of a set or outside it, \ takes the next byte as it is.
// With `fold`, ASCII letters in any case.
bool globMatches(std::string_view pattern, std::string_view text, bool fold) {
  const auto same = [fold](char a, char b) { return fold ? lower(a) == lower(b) : a == b; };
  // A set may be written in either case, so with fold the byte is tried in both: 'b' is outside
  // [A-Z] as it stands but inside it as 'B'. For a byte that is no letter, u equals l and nothing
  // is gained.
  const auto within = [fold](char c, char low, char high) {
    if (c >= low && c <= high) return true;
    if (!fold) return false;
    const char l = lower(c), u = l >= 'a' && l <= 'z' ? static_cast<char>(l - 'a' + 'A') : l;
    return (l >= low && l <= high) || (u >= low && u <= high);
  };
  // starP and starT hold the latest * and the text position from which the pattern after it was
  // last tried. Going back to the latest star is enough, since an earlier one taking more text
  // could open no new match, so no recursion is needed and the work stays within about pattern
  // length times text length.
  std::size_t p = 0, t = 0, starP = std::string_view::npos, starT = 0;
  while (t < text.size()) {
    bool step = false;
    // Where the pattern goes on if this byte matches; a set or an escape, being longer than one
    // byte, moves it further.
    std::size_t next = p + 1;
    // A used-up pattern with text left leaves step false, so the last star has to take more or the
    // match fails: the whole text must match, not a part of it.
    if (p < pattern.size()) {
      const char c = pattern[p];
      if (c == '*') {
        // The star first stands for no text at all: p passes it while t stays.
        starP = p++, starT = t;
        continue;
      }
      if (c == '?') {
        step = true;
      } else if (c == '[') {
        std::size_t i = p + 1;
        const bool negate = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
        if (negate) ++i;
        bool in = false, closed = false;
        // A ']' in first place is a member and does not close the set, so "[]a]" matches ']' or
        // 'a'.
        for (bool first = true; i < pattern.size(); first = false) {
          if (pattern[i] == ']' && !first) {
            closed = true;
            break;
          }
          const char low = pattern[i];
          char high = low;
          // A '-' just before the closing bracket is an ordinary member: "[a-]" matches 'a' or
          // '-'. A range written backwards, such as [z-a], holds nothing.
          if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
            high = pattern[i + 2];
            i += 2;
          }
          if (within(text[t], low, high)) in = true;
          ++i;
        }
        if (closed) {
          step = in != negate;
          next = i + 1;
        } else {
          step = text[t] == '[';  // an unclosed bracket is itself
        }
      } else if (c == '\\' && p + 1 < pattern.size()) {
        // A backslash that ends the pattern has no next byte, so it goes to the branch below and
        // matches itself.
        step = same(text[t], pattern[p + 1]);
        next = p + 2;
      } else {
        step = same(text[t], c);
      }
    }
    if (step) {
      p = next, ++t;
    } else if (starP != std::string_view::npos) {
      // Lets the star take one more byte and tries the rest again. For "a*c" on "abc", 'c' fails
      // against 'b' at position 1, starT becomes 2, and there 'c' matches.
      p = starP + 1, t = ++starT;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Once the text is used up, nothing but stars may remain, so an empty pattern matches just an
  // empty text.
  return p == pattern.size();
}

// A name matches the pattern, or the name without ".exe" (any case) does,
// so that "nginx" finds nginx.exe on Windows.
bool nameMatches(std::string_view pattern, std::string_view name, bool fold) {
  // The full name goes first, so a pattern that spells out the ending, such as "*.exe", still
  // matches.
  if (globMatches(pattern, name, fold)) return true;
  // A name of four bytes or fewer would have nothing left in front of the ending.
  if (name.size() <= 4) return false;
  const std::string_view tail = name.substr(name.size() - 4);
  const bool exe =
      std::equal(tail.begin(), tail.end(), ".exe", [](char a, char b) { return lower(a) == b; });
  return exe && globMatches(pattern, name.substr(0, name.size() - 4), fold);
}

// The file name at the end of a path, '/' or '\\' before it.
std::string_view fileName(std::string_view path) {
  // Both separators count on every platform. A path that ends in one gives an empty name.
  const auto slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The longer name that an owner's name may be the start of: the kernel keeps
// 15 bytes of a program's name, and a program started through a link has the
// link's name ("python3" runs /usr/bin/python3.11). The executable's file
// name, or where it cannot be read, the command's first word's.
std::string_view fullName(const OwnerInfo& owner) {
  // The result is a view into the strings of `owner` and lasts no longer than they do.
  if (!owner.path.empty()) return fileName(owner.path);
  const std::string_view command = owner.commandLine;
  if (command.starts_with('[')) return {};  // a kernel thread's "[name]"
  // Without a space, find gives npos and substr takes the whole command. "/usr/bin/python3 -m x"
  // becomes "python3".
  return fileName(command.substr(0, command.find(' ')));
}

}  // namespace

bool AddressMatch::matches(const ipAddress& ip, std::uint16_t ipPort,
                           std::uint32_t ipScopeId) const noexcept {
  // Conditions that are not set are passed over, so a match with neither port, scope nor address
  // accepts any endpoint.
  if (port && *port != ipPort) return false;
  if (scopeId && *scopeId != ipScopeId) return false;
  if (address.size() == 0) return true;
  if (address.size() == ip.size()) return samePrefix(address.data(), ip.data(), prefixLength);
  // An IPv4 condition on an IPv4-mapped address: its last four bytes.
  return address.size() == 4 && ip.IsIPv4Mapped() &&
         samePrefix(address.data(), ip.data() + 12, prefixLength);
}

// Judges a table as a whole, so that readTables need not read one from which no entry could pass.
// matchesEntry asks the same of each entry, which keeps the two in agreement.
bool Filter::wantsTable(std::uint8_t protocol, std::uint8_t ipVersion) const noexcept {
  if (!(protocol == TCP ? tcp : udp)) return false;
  if (!(ipVersion == IPv4 ? ipv4 : ipv6)) return false;
  if (!tables.empty()) {
    const bool listed = std::any_of(tables.begin(), tables.end(), [&](std::size_t t) {
      // `tables` holds indexes into snapshotTables and they are not checked here, so each must be
      // below its size.
      return snapshotTables[t].protocol == protocol && snapshotTables[t].ipVersion == ipVersion;
    });
    if (!listed) return false;
  }
  // An expression's states: UDP endpoints are ESTABLISHED or CLOSED there.
  if (const auto& s = expression.states) {
    // An expression that leaves no state possible can match nothing, so no table is worth reading.
    if (s->empty()) return false;
    if (protocol == UDP && !s->contains(TcpState::Established) && !s->contains(TcpState::Closed))
      return false;
  }
  // A condition on TCP states leaves UDP, which has none, out.
  return protocol == TCP || states.empty();
}

bool Filter::matchesEntry(const connectionEntry& entry) const noexcept {
  // Made without an owner, for its answers about version, listening and peer. No test in this
  // method may depend on the owner, because collect runs it before the owners are looked up.
  const Endpoint e{&entry, nullptr};
  if (!wantsTable(entry.Protocol(), e.ipVersion())) return false;
  const TcpState state = entry.State();
  if (listening && !e.listening()) return false;
  if (!states.empty() && !states.contains(state)) return false;
  // Limited to TCP, so that excluding a state never drops a UDP endpoint that happens to report
  // the same one.
  if (entry.Protocol() == TCP && excludedStates.contains(state)) return false;
  const bool peer = e.hasPeer();
  // Either side may satisfy `ports`: with 443, a listener on 443 passes by its local port and a
  // client of a remote 443 by its peer's. The remote port counts only where there is a peer, as it
  // means nothing otherwise.
  if (!ports.empty() && !anyOf(ports, entry.LocalPort()) &&
      !(peer && anyOf(ports, entry.RemotePort()))) {
    return false;
  }
  if (!anyOf(sports, entry.LocalPort())) return false;
  // Unlike `sports`, this needs a peer, so a listener never passes a condition on the remote port.
  if (!dports.empty() && !(peer && anyOf(dports, entry.RemotePort()))) return false;
  if (!local.empty() && std::none_of(local.begin(), local.end(), [&](const AddressMatch& m) {
        return m.matches(entry.LocalIP(), entry.LocalPort(), entry.LocalScopeId());
      })) {
    return false;
  }
  // A peer matches its conditions; no peer matches '*:*' alone.
  if (!remote.empty() && std::none_of(remote.begin(), remote.end(), [&](const AddressMatch& m) {
        return m.noPeer
                   ? !peer
                   : peer && m.matches(entry.RemoteIP(), entry.RemotePort(), entry.RemoteScopeId());
      })) {
    return false;
  }
  const std::int64_t pid = entry.Pid();
  // The range is tested before the cast, which would otherwise turn 4294967300 into 4 and match a
  // stranger's pid.
  if (!pids.empty() && !(pid >= 0 && pid <= std::numeric_limits<std::uint32_t>::max() &&
                         anyOf(pids, static_cast<std::uint32_t>(pid)))) {
    return false;
  }
  return expression.matches(entry);
}

bool Filter::matches(const Endpoint& e) const noexcept {
  // Repeated here so that the answer is complete for a caller that has not asked matchesEntry
  // before.
  if (!matchesEntry(*e.entry)) return false;
  // Without a condition on names or users the owner does not matter, and an endpoint whose owner
  // could not be found is kept. With one, the next line drops it.
  if (names.empty() && users.empty()) return true;
  if (e.owner == nullptr) return false;
  const OwnerInfo& owner = *e.owner;
  if (!users.empty() && std::find(users.begin(), users.end(), owner.user) == users.end())
    return false;
  if (names.empty()) return true;
  // The full name where the owner's name is a start of it.
  const std::string_view full = fullName(owner);
  // "systemd-resolve", cut at 15 bytes, is a start of "systemd-resolved", so both names are tried.
  // An executable name that does not continue the owner's name is ignored, and so is an empty
  // owner name, which would be a start of everything.
  const bool longer =
      !owner.name.empty() && full.size() > owner.name.size() && full.starts_with(owner.name);
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) {
    return nameMatches(n, owner.name, namesFoldCase) ||
           (longer && nameMatches(n, full, namesFoldCase));
  });
}

namespace {

// Zero and negative values stand for no process here; the upper bound lets the later casts to 32
// bits lose nothing.
bool namesAProcess(std::int64_t pid) {
  return pid > 0 && pid <= std::numeric_limits<std::uint32_t>::max();
}

}  // namespace

void lookUpOwners(const System& system, bool users, std::span<const std::int64_t> pids,
                  OwnerRecords& records) {
  // With neither callback there is no way to ask, and the records stay untouched.
  if (!system.owner && !system.owners) return;
  std::vector<std::uint32_t> ids;
  for (const std::int64_t pid : pids) {
    // The empty record goes in before the look-up. It drops duplicates and pids already known, and
    // if the look-up fails it stays as the sign that the pid was asked for, so it is not asked
    // again.
    if (namesAProcess(pid) && records.try_emplace(pid).second) {
      ids.push_back(static_cast<std::uint32_t>(pid));
    }
  }
  if (ids.empty()) return;
  std::vector<Owner> found;
  // One call for all pids is preferred over one call for each.
  if (system.owners) {
    found = system.owners(ids);
  } else {
    found.reserve(ids.size());
    for (const std::uint32_t id : ids) found.push_back(system.owner(id));
  }
  // Answers belong to pids by position. If fewer come back than were asked for, the remaining
  // records stay empty.
  for (std::size_t i = 0; i < ids.size() && i < found.size(); ++i) {
    Owner& owner = found[i];
    if (owner.err) continue;
    // User and command line take a further call for each pid, so they are fetched only when
    // `users` asks for them and the system offers them.
    records[ids[i]] =
        OwnerInfo{std::move(owner.name), std::move(owner.path),
                  users && system.user ? system.user(ids[i]) : std::string(),
                  users && system.commandLine ? system.commandLine(ids[i]) : std::string()};
  }
}

const OwnerInfo* Owners::of(std::int64_t pid) {
  if (!namesAProcess(pid)) return nullptr;
  // A pid not seen before costs a look-up of its own here, which is why collect hands all of its
  // pids to lookUp beforehand. An empty record counts as seen and gives null below.
  if (!owners_.contains(pid)) lookUp({&pid, 1});
  const auto at = owners_.find(pid);
  return at != owners_.end() && at->second ? &*at->second : nullptr;
}

std::size_t IdentityHash::operator()(const connectionEntry& e) const noexcept {
  // FNV-1a over what SameEndpoint compares.
  std::uint64_t hash = 0xcbf29ce484222325;
  // Feeds raw bytes, so the value depends on the machine's byte order and suits hash tables in
  // memory, not storage.
  const auto mix = [&hash](const void* bytes, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      hash ^= static_cast<const std::uint8_t*>(bytes)[i];
      hash *= 0x100000001b3;
    }
  };
  // Endpoints that compare equal must hash equal, so nothing may be mixed in that SameEndpoint
  // ignores. State and pid are left out: an endpoint that changes them keeps its hash.
  const std::uint8_t protocol = e.Protocol();
  const std::uint16_t ports[2] = {e.LocalPort(), e.RemotePort()};
  const std::uint32_t scopes[2] = {e.LocalScopeId(), e.RemoteScopeId()};
  mix(&protocol, 1);
  mix(e.LocalIP().data(), e.LocalIP().size());
  mix(e.RemoteIP().data(), e.RemoteIP().size());
  mix(ports, sizeof ports);
  mix(scopes, sizeof scopes);
  return static_cast<std::size_t>(hash);
}

std::size_t tableOf(const connectionEntry& entry) noexcept {
  const std::uint8_t ipVersion = Endpoint{&entry, nullptr}.ipVersion();
  for (std::size_t t = 0; t < snapshotTables.size(); ++t) {
    if (snapshotTables[t].protocol == entry.Protocol() && snapshotTables[t].ipVersion == ipVersion)
      return t;
  }
  // Also the answer for an entry that fits no table, so 0 alone does not prove that it belongs to
  // the first.
  return 0;
}

namespace {

// A TCP connection whose numbers are all missing, where collection may be off.
bool withoutNumbers(const connectionEntry& entry, const ConnectionStatistics& numbers) {
  // A TimeWait connection is passed over even when its numbers are empty, so collection is not
  // requested for it.
  return entry.State() != TcpState::TimeWait && numbers == ConnectionStatistics{};
}

// Switches collection on for the connections of `read` that have no numbers
// and reads theirs anew; the first refusal ends it.
void collectStatistics(const IPHelper& iph, TablesWithStatistics& read, TableNumbers& numbers) {
  for (auto& [entry, statistics] : read.connections) {
    if (!withoutNumbers(entry, statistics)) continue;
    if (Error err = CollectStatistics(iph, entry)) {
      // A connection that closed meanwhile is none of the system's refusals.
      if (err.text() == "no such connection") continue;
      // Connections handled before the refusal keep their new numbers; the later ones stay
      // without.
      numbers.collectErr = std::move(err);
      return;
    }
    // Counted before the numbers are read, since collection is on by now whatever the read brings.
    ++numbers.collected;
    FoundStatistics found = StatisticsOf(iph, entry);
    statistics = found.statistics;
  }
}

// One table with its numbers, as a table and the numbers beside it.
Tables tableWithNumbers(const IPHelper& iph, std::uint8_t protocol, std::uint8_t ipVersion,
                        bool collect, TableNumbers& numbers) {
  TablesWithStatistics read = GetTablesWithStatistics(iph, protocol, ipVersion);
  Tables tables;
  tables.err = std::move(read.err);
  // A table that could not be read returns with its error alone; the error of its numbers is not
  // passed on.
  if (tables.err) return tables;
  numbers.err = std::move(read.statisticsErr);
  // numbers.err says that some numbers are missing; without it there is nothing to switch on.
  if (collect && protocol == TCP && numbers.err) {
    collectStatistics(iph, read, numbers);
    // Each connection without numbers has them now.
    if (!numbers.collectErr) numbers.err = {};
  }
  // Entry i and numbers i must stay in step, as their index is all that ties them together after
  // the split.
  const auto split = [](std::vector<EntryWithStatistics>& from, std::vector<connectionEntry>& to,
                        std::vector<ConnectionStatistics>& of) {
    to.reserve(from.size());
    of.reserve(from.size());
    for (auto& [entry, statistics] : from) {
      to.push_back(entry);
      of.push_back(statistics);
    }
  };
  split(read.listeners, tables.listeners, numbers.listeners);
  split(read.connections, tables.connections, numbers.connections);
  return tables;
}

}  // namespace

NumbersWanted numbersWanted(const Options& options, const System& system) noexcept {
  NumbersWanted wanted;
  switch (options.mode) {
    case Mode::list:
    case Mode::summary:
    case Mode::watch: wanted.tcp = wanted.udp = options.info; break;
    case Mode::prometheus:
    // Where collection is a matter of each connection, these modes read no numbers, and as
    // `collect` below needs wanted.tcp, they never switch it on either.
    case Mode::prometheusFile: wanted.tcp = !system.statisticsPerConnection; break;
    case Mode::listen: wanted.tcp = true; break;
  }
  wanted.collect = wanted.tcp && options.collectStatistics && system.statisticsPerConnection;
  return wanted;
}

Snapshot readTables(const IPHelper& iph, const Filter& filter, bool firstErrorEnds,
                    const Clock& clock, TableSeconds* seconds, const NumbersWanted& wanted,
                    SnapshotNumbers* numbers) {
  Snapshot read;
  // Taken once, before the first read, and shared by all tables.
  read.time = std::chrono::system_clock::now();
  const bool timed = clock && seconds != nullptr;
  for (std::size_t t = 0; t < snapshotTables.size(); ++t) {
    const auto [protocol, ipVersion] = snapshotTables[t];
    // A table left out keeps its empty slot, so index t means the same table whatever the filter.
    if (!filter.wantsTable(protocol, ipVersion)) continue;
    const double start = timed ? clock() : 0;
    if (numbers != nullptr && wanted.of(protocol)) {
      read.tables[t] = tableWithNumbers(iph, protocol, ipVersion, wanted.collect, (*numbers)[t]);
    } else {
      read.tables[t] = iph.GetTablesWithPeers(protocol, ipVersion);
    }
    // Stored before the error check, so the time of a failed read is reported too.
    if (timed) (*seconds)[t] = clock() - start;
    // Without firstErrorEnds the loop goes on and each failed table carries its own error.
    if (firstErrorEnds && read.tables[t].err) break;
  }
  return read;
}

Collected collect(const IPHelper& iph, const Filter& filter, Owners& owners, const Clock& clock,
                  const NumbersWanted& wanted) {
  Collected result;
  result.tables =
      readTables(iph, filter, true, clock, &result.readSeconds, wanted, &result.numbers);
  for (const auto& tables : result.tables.tables) {
    if (tables.err) {
      // A fresh result, so that no half-read tables leave with the error; the times measured so
      // far are kept.
      Collected failed;
      failed.readSeconds = result.readSeconds;
      failed.err = tables.err;
      return failed;
    }
  }
  // The owners of the entries that may be kept, each pid once, in one look-up.
  std::vector<std::int64_t> pids;
  std::unordered_set<std::int64_t> seen;
  for (const auto& tables : result.tables.tables) {
    forEachEntry(tables, [&](const connectionEntry& entry) {
      const std::int64_t pid = entry.Pid();
      // A pid is marked as seen only once an entry of its passes: a refused entry must not hide a
      // later one of the same process.
      if (!seen.contains(pid) && filter.matchesEntry(entry)) {
        seen.insert(pid);
        pids.push_back(pid);
      }
    });
  }
  owners.lookUp(pids);
  // The views go into the tables and their numbers, which no longer change.
  for (std::size_t t = 0; t < snapshotTables.size(); ++t) {
    forEachEntry(result.tables.tables[t], result.numbers[t],
                 [&](const connectionEntry& entry, const ConnectionStatistics* numbers) {
                   // Without this test, owners.of would look up, one at a time, the pids of
                   // entries that the filter has already refused.
                   if (!filter.matchesEntry(entry)) return;
                   const Endpoint e{&entry, owners.of(entry.Pid()), numbers};
                   if (filter.matches(e)) result.endpoints.push_back(e);
                 });
  }
  // The endpoints point into the vectors of this same object. Moving it keeps their storage, but
  // the endpoints of a copy would still point into the original.
  return result;
}

// Each kind of note is given once in the life of the object, as the told flags outlast the call;
// repeated refreshes therefore do not repeat it.
std::vector<std::string> NumberNotes::of(const SnapshotNumbers& numbers) {
  std::vector<std::string> lines;
  std::size_t collected = 0;
  for (const TableNumbers& table : numbers) {
    collected += table.collected;
    if (table.err && people_ && !toldMissing_) {
      toldMissing_ = true;
      std::string line = "numbers missing (shown as -): " + std::string(table.err.text());
      if (collectable_ && table.err.text().starts_with("statistics collection is off"))
        line += "; --collect-statistics, as an administrator, switches it on";
      lines.push_back(std::move(line));
    }
    // Told whether or not people_ is set, unlike the note on missing numbers.
    if (table.collectErr && !toldRefused_) {
      toldRefused_ = true;
      lines.emplace_back(table.collectErr.text());
    }
  }
  if (collected != 0 && !toldCollected_) {
    toldCollected_ = true;
    lines.push_back("statistics collection switched on for " + std::to_string(collected) +
                    (collected == 1 ? " connection" : " connections") +
                    ", and for each as long as it lasts, beyond this command");
  }
  return lines;
}

Summary summarize(std::span<const Endpoint> endpoints, bool byProcess, bool bytes,
                  bool byNamespace) {
  // Keyed by namespace (in the order they first come; 0 without
  // byNamespace), pid (0 without --by-process), protocol (TCP first) and
  // state.
  using Key = std::tuple<std::size_t, std::int64_t, bool, std::uint32_t>;
  std::map<Key, SummaryRow> rows;
  std::map<const NetworkNamespace*, std::size_t> namespaces;
  for (const auto& e : endpoints) {
    const connectionEntry& entry = *e.entry;
    const std::int64_t pid = byProcess ? entry.Pid() : 0;
    // size() is evaluated before the insertion, so the first namespace gets 0, the second 1, and
    // one already known keeps its number.
    const std::size_t netns =
        byNamespace ? namespaces.try_emplace(e.netns, namespaces.size()).first->second : 0;
    // false sorts before true, which puts TCP ahead of the rest.
    const Key key{netns, pid, entry.Protocol() != TCP, static_cast<std::uint32_t>(entry.State())};
    auto [at, added] = rows.try_emplace(key);
    SummaryRow& row = at->second;
    // The first endpoint of a group supplies what the group shares; later ones only add to the
    // counts.
    if (added) {
      row.protocol = entry.Protocol();
      row.state = entry.State();
      row.pid = pid;
      row.owner = byProcess ? e.owner : nullptr;
      row.netns = byNamespace ? e.netns : nullptr;
    }
    ++(e.ipVersion() == IPv6 ? row.ipv6 : row.ipv4);
    if (bytes && e.statistics != nullptr) {
      const auto add = [](std::optional<std::uint64_t>& sum, std::optional<std::uint64_t> n) {
        // The sum stays unset until a number arrives, so unknown is not shown as zero: unset, 5
        // and 7 give 12, while all unset stays unset.
        if (n) sum = sum.value_or(0) + *n;
      };
      add(row.bytesSent, e.statistics->bytesSent);
      add(row.bytesReceived, e.statistics->bytesReceived);
    }
  }
  Summary summary;
  summary.byProcess = byProcess;
  summary.bytes = bytes;
  summary.byNamespace = byNamespace;
  summary.rows.reserve(rows.size());
  // The map's order is the order of the rows, so they need no sorting.
  for (auto& [key, row] : rows) summary.rows.push_back(row);
  return summary;
}

}  // namespace iphelper::stat
