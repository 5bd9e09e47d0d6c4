// The difference of two snapshots, on hand-made tables, and the close feed's
// entries over a fake source of reports.

#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "platform/socket_closes.h"
#include "process/iphelper/internal.h"

namespace iphelper {
namespace {

// Builds endpoint tables by hand and checks what is made of them: the changes between two
// snapshots, the order of endpoints, a snapshot of tables that cannot be read, and the entries
// that a close feed hands out. Entries made by the small helpers go through `snapshotOf` into one
// of four tables, `Difference` turns two snapshots into changes, and `texts` turns those into
// lines, so that a failure prints readable endpoints. The expected lines come either from a
// written case or, for random tables, from `modelDifference`, which works out the same answer with
// a map and sorted lists.
ipAddress v4(std::uint8_t last) {
  const std::uint8_t bytes[] = {10, 0, 0, last};
  return {bytes, 4};
}

// A link-local address with zeros between prefix and last byte: `v6(2)` prints as fe80::2. Its 16
// bytes are what sends an entry to an IPv6 table in `snapshotOf`.
ipAddress v6(std::uint8_t last) {
  std::uint8_t bytes[16] = {0xfe, 0x80};
  bytes[15] = last;
  return {bytes, 16};
}

// Connections and listeners by the fields that matter here.
connectionEntry tcp(const ipAddress& local, std::uint16_t port, const ipAddress& remote,
                    std::uint16_t remotePort, TcpState state, std::int64_t pid,
                    std::uint32_t scope = 0) {
  // The one scope goes to both ends, so a case that changes it changes the local and the remote
  // part of the identity together.
  return entryAccess::make(pid, local, port, remote, remotePort, TCP, state, scope, scope);
}
connectionEntry listener(const ipAddress& local, std::uint16_t port, std::int64_t pid) {
  // The empty remote address with port 0 is what prints as `<nil>:0`, and it keeps a listener's
  // identity apart from that of a connection on the same local port.
  return entryAccess::make(pid, local, port, {}, 0, TCP, TcpState::Listen, 0, 0);
}
connectionEntry udp(const ipAddress& local, std::uint16_t port, std::int64_t pid) {
  // State `None` has an empty name, which is why the expected UDP lines have two spaces before
  // "scope".
  return entryAccess::make(pid, local, port, {}, 0, UDP, TcpState::None, 0, 0);
}

constexpr auto est = TcpState::Established;

// A snapshot holding `entries`, each in its table; `failed` tables carry an error.
Snapshot snapshotOf(const std::vector<connectionEntry>& entries,
                    const std::vector<std::size_t>& failed = {}) {
  Snapshot s;
  for (const auto& e : entries) {
    // Table order is TCP over IPv4, TCP over IPv6, UDP over IPv4, UDP over IPv6. A UDP entry with
    // a 16-byte address gets 2 + 1 = 3. The `failed` numbers in the cases below count in this
    // order too.
    const std::size_t t = (e.Protocol() == UDP ? 2 : 0) + (e.LocalIP().size() == 16 ? 1 : 0);
    // UDP entries have no listening state to go by, so the protocol alone puts them among the
    // listeners.
    auto& list = e.State() == TcpState::Listen || e.Protocol() == UDP ? s.tables[t].listeners
                                                                      : s.tables[t].connections;
    list.push_back(e);
  }
  // Done after the filling, since it replaces the whole table: entries put into a failed table are
  // dropped and only the error stays.
  for (const std::size_t t : failed) s.tables[t] = {{}, {}, Error("cannot read")};
  return s;
}

// `String()` gives the owner and the two endpoints but neither state nor scope. They are added
// here because a change in either would not show in the compared lines otherwise.
std::string text(const connectionEntry& e) {
  return e.String() + " " + std::string(StateName(e.State())) + " scope " +
         std::to_string(e.LocalScopeId());
}

std::vector<std::string> texts(const std::vector<EndpointChange>& changes) {
  std::vector<std::string> out;
  for (const auto& c : changes) {
    // "+" is opened, "-" closed and "~" changed. For a changed endpoint `entry` is the later form
    // and `before` the earlier one; `before` is printed for no other kind of change.
    const char* mark = c.change == Change::Opened ? "+ " : c.change == Change::Closed ? "- " : "~ ";
    std::string line = mark + text(c.entry);
    if (c.change == Change::Changed) line += " was " + text(c.before);
    out.push_back(line);
  }
  return out;
}

// The lines are compared as a list, so the cases fix the order of the changes as well as their
// content. In the shared-port case, owners 1 and 2 become 3 and 2: the two entries of owner 2
// cancel out first, which leaves one change from 1 to 3 rather than two changes. Where the later
// TCP table failed, `a` is not told as closed, while the UDP entry, whose table was read, is.
TEST(SnapshotDifference, TellsOpenedClosedAndChangedEndpoints) {
  const auto a = tcp(v4(1), 5000, v4(2), 80, est, 10);
  const struct Case {
    const char* name;
    std::vector<connectionEntry> before, after;
    std::vector<std::size_t> beforeFailed, afterFailed;
    std::vector<std::string> changes;
  } cases[] = {
      {"the same tables", {a, udp(v4(1), 53, 3)}, {udp(v4(1), 53, 3), a}, {}, {}, {}},
      {"opened", {}, {a}, {}, {}, {"+ " + text(a)}},
      {"closed", {a}, {}, {}, {}, {"- " + text(a)}},
      {"a new state",
       {a},
       {tcp(v4(1), 5000, v4(2), 80, TcpState::CloseWait, 10)},
       {},
       {},
       {"~ PID=10 10.0.0.1:5000 <> 10.0.0.2:80 CLOSE_WAIT scope 0 was " + text(a)}},
      {"a new owner",
       {a},
       {tcp(v4(1), 5000, v4(2), 80, est, 11)},
       {},
       {},
       {"~ PID=11 10.0.0.1:5000 <> 10.0.0.2:80 ESTABLISHED scope 0 was " + text(a)}},
      {"another scope is another endpoint",
       {tcp(v6(1), 22, v6(2), 4000, est, 5, 2)},
       {tcp(v6(1), 22, v6(2), 4000, est, 5, 3)},
       {},
       {},
       {"- PID=5 fe80::1:22 <> fe80::2:4000 ESTABLISHED scope 2",
        "+ PID=5 fe80::1:22 <> fe80::2:4000 ESTABLISHED scope 3"}},
      {"a listener is not a connection from its address",
       {listener(v4(1), 5000, 10)},
       {tcp(v4(1), 5000, v4(2), 80, TcpState::SynSent, 10)},
       {},
       {},
       {"- PID=10 10.0.0.1:5000 <> <nil>:0 LISTEN scope 0",
        "+ PID=10 10.0.0.1:5000 <> 10.0.0.2:80 SYN_SENT scope 0"}},
      {"UDP is not TCP",
       {listener(v4(1), 53, 3)},
       {udp(v4(1), 53, 3)},
       {},
       {},
       {"- PID=3 10.0.0.1:53 <> <nil>:0 LISTEN scope 0",
        "+ PID=3 10.0.0.1:53 <> <nil>:0  scope 0"}},
      {"sockets sharing a port pair off unchanged ones first",
       {udp(v4(1), 53, 1), udp(v4(1), 53, 2)},
       {udp(v4(1), 53, 3), udp(v4(1), 53, 2)},
       {},
       {},
       {"~ PID=3 10.0.0.1:53 <> <nil>:0  scope 0 was PID=1 10.0.0.1:53 <> <nil>:0  scope 0"}},
      {"one more socket on a shared port",
       {udp(v4(1), 53, 1)},
       {udp(v4(1), 53, 1), udp(v4(1), 53, 1)},
       {},
       {},
       {"+ PID=1 10.0.0.1:53 <> <nil>:0  scope 0"}},
      {"a table that the later snapshot could not read changes nothing",
       {a, udp(v4(1), 53, 3)},
       {},
       {},
       {0},
       {"- PID=3 10.0.0.1:53 <> <nil>:0  scope 0"}},
      {"nor one that the earlier could not read", {}, {a, udp(v6(1), 546, 4)}, {0, 3}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        texts(Difference(snapshotOf(c.before, c.beforeFailed), snapshotOf(c.after, c.afterFailed))),
        c.changes);
  }
}

// The difference as a plain model, table by table and identity by identity
// in order: entries that both snapshots hold pair off; the rest pair off as
// changed in order of state and owner; what is left opened or closed.
std::vector<std::string> modelDifference(const Snapshot& before, const Snapshot& after) {
  // What makes two entries the same endpoint. State and owner are left out, so a difference in
  // these alone comes out as a change and not as a close and an open.
  const auto identity = [](const connectionEntry& e) {
    return std::tuple(e.Protocol(), e.LocalIP(), e.LocalPort(), e.LocalScopeId(), e.RemoteIP(),
                      e.RemotePort(), e.RemoteScopeId());
  };
  // Compares whole entries: identity first, then state and owner. Under this order two entries are
  // equal only if all of these fields agree.
  const auto full = [&identity](const connectionEntry& a, const connectionEntry& b) {
    return std::tuple_cat(identity(a), std::tuple(a.State(), a.Pid())) <
           std::tuple_cat(identity(b), std::tuple(b.State(), b.Pid()));
  };
  std::vector<std::string> out;
  for (std::size_t t = 0; t < before.tables.size(); ++t) {
    std::map<decltype(identity(connectionEntry{})),
             std::pair<std::vector<connectionEntry>, std::vector<connectionEntry>>>
        groups;
    // Listeners and connections of a table share one map. A listener's empty remote address
    // already separates it from connections.
    for (const auto* list : {&before.tables[t].listeners, &before.tables[t].connections}) {
      for (const auto& e : *list) groups[identity(e)].first.push_back(e);
    }
    for (const auto* list : {&after.tables[t].listeners, &after.tables[t].connections}) {
      for (const auto& e : *list) groups[identity(e)].second.push_back(e);
    }
    // The map runs through its keys in order of identity, and this gives the model the order of
    // its output lines within a table.
    for (auto& [id, group] : groups) {
      auto& [was, is] = group;
      // `std::set_difference` needs both lists sorted by the comparison it is given, and the
      // sorting also fixes which leftovers pair off below.
      std::sort(was.begin(), was.end(), full);
      std::sort(is.begin(), is.end(), full);
      std::vector<connectionEntry> gone, come;
      // Repeated entries are counted, not merged: an entry held twice before and once after leaves
      // one copy in `gone`.
      std::set_difference(was.begin(), was.end(), is.begin(), is.end(), std::back_inserter(gone),
                          full);
      std::set_difference(is.begin(), is.end(), was.begin(), was.end(), std::back_inserter(come),
                          full);
      std::vector<EndpointChange> changes;
      // With two gone and one come, the first pair becomes a change and the second gone entry a
      // close. At most one of the two loops after the pairing has anything left to do.
      const std::size_t paired = std::min(gone.size(), come.size());
      for (std::size_t k = 0; k < paired; ++k)
        changes.push_back({Change::Changed, come[k], gone[k]});
      for (std::size_t k = paired; k < come.size(); ++k)
        changes.push_back({Change::Opened, come[k], {}});
      for (std::size_t k = paired; k < gone.size(); ++k)
        changes.push_back({Change::Closed, gone[k], {}});
      for (auto& line : texts(changes)) out.push_back(std::move(line));
    }
  }
  return out;
}

// Snapshots drawn at random from few ports, addresses, states and owners, so
// that endpoints share identities and whole entries repeat, the later one in
// the earlier one's order or in any: the difference agrees with the plain
// model.
TEST(SnapshotDifference, AgreesWithThePlainModelOnRandomTables) {
  // The fixed seed makes the engine give the same numbers on each run, so a failing trial can be
  // repeated.
  std::mt19937 random(20261221);
  // Gives 0 to n - 1. `n` must be above zero, because the remainder by zero is undefined.
  const auto draw = [&random](int n) { return static_cast<int>(random() % n); };
  const TcpState states[] = {est, TcpState::CloseWait, TcpState::Listen};
  const auto entry = [&] {
    const auto port = static_cast<std::uint16_t>(1 + draw(3));
    const std::int64_t pid = 1 + draw(3);
    // One third each for UDP over IPv4, UDP over IPv6 and TCP over IPv4. Table 1, TCP over IPv6,
    // stays empty in these trials.
    switch (draw(3)) {
      case 0: return udp(v4(static_cast<std::uint8_t>(1 + draw(2))), port, pid);
      case 1: return udp(v6(1), port, pid);
      default: {
        const TcpState state = states[draw(3)];
        return state == TcpState::Listen
                   ? listener(v4(1), port, pid)
                   : tcp(v4(1), port, v4(2), static_cast<std::uint16_t>(80 + draw(2)), state, pid);
      }
    }
  };
  for (int trial = 0; trial < 500; ++trial) {
    SCOPED_TRACE(trial);
    std::vector<connectionEntry> before, after;
    // Zero to 29 entries, so an empty earlier snapshot comes up as well. With three ports and
    // three owners, many of the entries collide.
    for (int i = draw(30); i > 0; --i) before.push_back(entry());
    after = before;
    // Half of them in the same order, less some and with some more anywhere.
    if (trial % 2 == 0) std::shuffle(after.begin(), after.end(), random);
    // Takes out up to three entries. The check for an empty list ends the loop early and keeps
    // `draw` from being called with 0.
    for (int i = draw(4); i > 0 && !after.empty(); --i) {
      after.erase(after.begin() + draw(static_cast<int>(after.size())));
    }
    for (int i = draw(4); i > 0; --i) {
      // The + 1 lets an entry go in behind the last one, and makes the call `draw(1)`, which gives
      // 0, when the list is empty.
      after.insert(after.begin() + draw(static_cast<int>(after.size()) + 1), entry());
    }
    const Snapshot a = snapshotOf(before), b = snapshotOf(after);
    EXPECT_EQ(texts(Difference(a, b)), modelDifference(a, b));
  }
}

TEST(SnapshotDifference, OrdersChangesByTableThenEndpoint) {
  const auto later = snapshotOf({udp(v6(1), 546, 4), tcp(v4(9), 1, v4(2), 2, est, 1),
                                 tcp(v4(1), 1, v4(2), 2, est, 1), udp(v4(1), 53, 3)});
  EXPECT_EQ(texts(Difference(snapshotOf({}), later)),
            (std::vector<std::string>{"+ PID=1 10.0.0.1:1 <> 10.0.0.2:2 ESTABLISHED scope 0",
                                      "+ PID=1 10.0.0.9:1 <> 10.0.0.2:2 ESTABLISHED scope 0",
                                      "+ PID=3 10.0.0.1:53 <> <nil>:0  scope 0",
                                      "+ PID=4 fe80::1:546 <> <nil>:0  scope 0"}));
}

TEST(EndpointOrder, OrdersByIdentityAndLeavesStateAndOwnerOut) {
  const connectionEntry base = tcp(v4(1), 80, v4(2), 5000, est, 1);
  struct Case {
    const char* name;
    connectionEntry other;
    bool same;
  };
  const Case cases[] = {
      {"another state and owner", tcp(v4(1), 80, v4(2), 5000, TcpState::CloseWait, 9), true},
      {"another local port", tcp(v4(1), 81, v4(2), 5000, est, 1), false},
      {"another remote address", tcp(v4(1), 80, v4(3), 5000, est, 1), false},
      {"another remote port", tcp(v4(1), 80, v4(2), 5001, est, 1), false},
      {"another scope id", tcp(v4(1), 80, v4(2), 5000, est, 1, 3), false},
      {"another family", tcp(v6(1), 80, v6(2), 5000, est, 1), false},
      {"another protocol", udp(v4(1), 80, 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SameEndpoint(base, c.other), c.same);
    // Exactly one before the other unless they are the same endpoint.
    EXPECT_EQ(EndpointLess(base, c.other) + EndpointLess(c.other, base), c.same ? 0 : 1);
    // No entry comes before itself, which sorting and ordered containers require of a comparison.
    EXPECT_FALSE(EndpointLess(c.other, c.other));
  }
}

// Handed to `TakeSnapshot` as its clock, so that the snapshot's time can be compared exactly.
std::chrono::system_clock::time_point fixedTime() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
}

TEST(Snapshot, ReadsTheFourTablesAtItsTime) {
  const IPHelper invalid;  // every table fails: the snapshot says which, table by table
  const Snapshot s = TakeSnapshot(invalid, fixedTime);
  EXPECT_EQ(s.time, fixedTime());
  for (const auto& table : s.tables) {
    EXPECT_TRUE(table.err);
    EXPECT_TRUE(table.connections.empty() && table.listeners.empty());
  }
}

// Hands over its reports once and gives the same `answer` on each call until the test sets another
// one. The test can so change the reports and the outcome separately.
class FakeCloses final : public platform::SocketCloses {
 public:
  std::vector<platform::ClosedSocket> reports;
  Taken answer;
  Taken take(std::vector<platform::ClosedSocket>& out) override {
    // Appends and leaves what `out` already holds in place. The clearing after it is what makes a
    // second call find nothing.
    out.insert(out.end(), reports.begin(), reports.end());
    reports.clear();
    return answer;
  }
};

platform::ClosedSocket closedSocket(std::uint8_t protocol, std::uint8_t version, std::uint16_t port,
                                    std::uint16_t remotePort) {
  platform::ClosedSocket s;
  s.protocol = protocol;
  s.ipVersion = version;
  s.local = {10, 0, 0, 1};
  s.remote = {10, 0, 0, 2};
  // Version 6 overwrites the IPv4 addresses set above with fe80::1 and fe80::2.
  if (version == 6) s.local = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (version == 6) s.remote = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  s.localPort = port;
  s.remotePort = remotePort;
  // Set on IPv4 reports as well, so the test can see that their entries still come out with scope
  // 0.
  s.scopeId = 7;
  return s;
}

TEST(CloseFeed, GivesReportsAsTheTablesWouldHoldTheirEndpoints) {
  auto fake = std::make_unique<FakeCloses>();
  // The reference is taken before the pointer moves into the feed. The move leaves the object
  // where it is, so the test can go on changing it for as long as `feed` lives.
  FakeCloses& closes = *fake;
  const auto feed = feedAccess::make(std::move(fake));
  // Seven reports give four entries. The TCP report without a remote port, the UDP one without a
  // local port and the one with protocol 99 yield none.
  closes.reports = {closedSocket(TCP, 4, 5000, 80), closedSocket(TCP, 6, 22, 4000),
                    closedSocket(UDP, 4, 53, 9),    closedSocket(UDP, 6, 546, 0),
                    closedSocket(TCP, 4, 5001, 0),  // no peer: a listener or only bound
                    closedSocket(UDP, 4, 0, 0),     // never bound
                    closedSocket(99, 4, 1, 1)};
  closes.answer.lost = true;
  const auto closed = feed->Take();
  EXPECT_TRUE(closed.lost);
  EXPECT_FALSE(closed.err);
  std::vector<std::string> got;
  for (const auto& e : closed.endpoints)
    got.push_back(text(e) + " remote scope " + std::to_string(e.RemoteScopeId()));
  // TCP entries come out as CLOSED, UDP ones without a state. The UDP report with remote port 9
  // loses its peer, because a UDP table entry has none, and for the same reason the UDP entry over
  // IPv6 keeps scope 7 on its local end only.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "PID=0 10.0.0.1:5000 <> 10.0.0.2:80 CLOSED scope 0 remote scope 0",
                     "PID=0 fe80::1:22 <> fe80::2:4000 CLOSED scope 7 remote scope 7",
                     "PID=0 10.0.0.1:53 <> <nil>:0  scope 0 remote scope 0",
                     "PID=0 fe80::1:546 <> <nil>:0  scope 7 remote scope 0"}));
  // Each report once; a failure passes through.
  closes.answer = {false, Error("cannot read the closing sockets: gone")};
  const auto again = feed->Take();
  EXPECT_TRUE(again.endpoints.empty());
  EXPECT_EQ(again.err.text(), "cannot read the closing sockets: gone");
}

}  // namespace
}  // namespace iphelper
