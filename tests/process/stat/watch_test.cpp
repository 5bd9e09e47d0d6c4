// iphelper-stat --watch on fake snapshots and a fake clock: its options, the
// refreshes' marks, names and stories, the change lines, JSON lines, the
// live summary, the terminal view (its rows, keys and frames) and the
// loop's ends.

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process/iphelper/internal.h"
#include "process/stat/keys.h"
#include "process/stat/view.h"
#include "process/stat/watch.h"

namespace iphelper::stat {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

ipAddress v4(std::uint8_t last) {
  const std::uint8_t bytes[] = {10, 0, 0, last};
  return {bytes, 4};
}

connectionEntry tcp(std::uint8_t last, std::uint16_t port, TcpState state, std::int64_t pid) {
  return entryAccess::make(pid, v4(last), port, v4(99), 443, TCP, state, 0, 0);
}
// An empty remote address with port 0 is what a socket without a peer carries, and it is written
// as *:* in the change lines.
connectionEntry listener(std::uint16_t port, std::int64_t pid) {
  return entryAccess::make(pid, v4(1), port, {}, 0, TCP, TcpState::Listen, 0, 0);
}
// A connection accepted on listener(port): its peer at 10.0.0.last.
connectionEntry accepted(std::uint16_t port, std::uint8_t last, TcpState state, std::int64_t pid) {
  // The local side is the very one listener(port) has. The watcher compares these sides to tell a
  // connection that came in from one that went out, so both helpers must keep 10.0.0.1.
  return entryAccess::make(pid, v4(1), port, v4(last), 50000, TCP, state, 0, 0);
}
// Shaped like a listener, but with TcpState::None, as UDP has no states; the change lines write
// that as "-".
connectionEntry udp(std::uint16_t port, std::int64_t pid) {
  return entryAccess::make(pid, v4(1), port, {}, 0, UDP, TcpState::None, 0, 0);
}
// What the kernel's close report gives of a TCP socket: owner 0, CLOSED.
connectionEntry reported(std::uint8_t last, std::uint16_t port) {
  // The four ends must equal those of tcp(last, port, ...), since that is how a report is matched
  // to the endpoint the tables showed. The pid and the state differ from the table's on purpose.
  return entryAccess::make(0, v4(last), port, v4(99), 443, TCP, TcpState::Closed, 0, 0);
}

constexpr auto est = TcpState::Established;
constexpr auto timeWait = TcpState::TimeWait;
// This instant is 2025-12-20T19:00:01.123Z, the time in the expected lines of first refreshes. A
// snapshot taken msAfter 1000 therefore reads 19:00:02.123Z, and one at 4500 reads 19:00:05.623Z.
// Changing it breaks the expected texts throughout.
const system_clock::time_point t0 = system_clock::time_point(milliseconds(1'766'257'201'123));

// Sorts the entries into the tables the watcher reads: TCP over IPv4 at index 0, UDP over IPv4 at
// index 2, with their given order kept inside a table. The time is t0 plus msAfter, so lifetimes
// and rates in the tests follow from the arguments and not from a real clock.
Snapshot snapshotOf(const std::vector<connectionEntry>& entries, std::int64_t msAfter = 0,
                    bool udpFails = false) {
  Snapshot s;
  s.time = t0 + milliseconds(msAfter);
  for (const auto& e : entries) {
    // The protocol is asked first: a UDP entry goes among the listeners even when it has a remote
    // end, as the connected socket in the direction test does.
    if (e.Protocol() == UDP) {
      s.tables[2].listeners.push_back(e);
    } else if (e.State() == TcpState::Listen) {
      s.tables[0].listeners.push_back(e);
    } else {
      s.tables[0].connections.push_back(e);
    }
  }
  // A failed read replaces the whole table, so UDP entries passed together with udpFails are
  // dropped and the error alone is left in their place.
  if (udpFails) s.tables[2] = {{}, {}, Error("unexpected error: The parameter is incorrect.")};
  return s;
}

// Owner names from a table; every look-up counted.
struct FakeOwners {
  // A pid missing here makes the look-up fail with an error. A test may change the maps between
  // two refreshes, and the next look-up sees the change, because the functions made by system()
  // read the maps through this object.
  std::map<std::uint32_t, std::string> names;
  std::map<std::uint32_t, std::string> paths;  // none: /bin/NAME
  std::map<std::uint32_t, std::string> users;
  // Look-ups by pid, counted before the name is searched for, so that failed ones count too.
  std::map<std::uint32_t, int> lookups;
  // The functions of the returned System hold a pointer to this FakeOwners, so it has to outlive
  // the watcher that uses them and must not be moved meanwhile.
  System system() {
    System s;
    s.owner = [this](std::uint32_t pid) -> Owner {
      ++lookups[pid];
      const auto at = names.find(pid);
      if (at == names.end()) return {"", "", Error("no such process")};
      const auto path = paths.find(pid);
      // With no entry in paths, the path is made from the name: "curl" gives "/bin/curl". A test
      // that needs the file's name to differ from the process's sets the path itself.
      return {at->second, path != paths.end() ? path->second : "/bin/" + at->second, {}};
    };
    // An unknown user is an empty string and not an error, unlike an unknown owner.
    s.user = [this](std::uint32_t pid) {
      const auto at = users.find(pid);
      return at != users.end() ? at->second : std::string();
    };
    return s;
  }
};

// Puts the program's name in front, since parseOptions takes its arguments as main does, with
// argv[0] first. The vector is passed by value so that the insertion leaves the case's own
// arguments as they were, for the trace and for later use.
ParsedOptions parse(std::vector<const char*> args) {
  args.insert(args.begin(), "iphelper-stat");
  return parseOptions(static_cast<int>(args.size()), args.data());
}

// Each case gives the full set of watch options, so a flag that disturbs another one shows up. The
// first row holds the defaults: one second, count 0, automatic colour, marks kept for 3 refreshes,
// no order. Count 0 stands for no --count, as the next test shows that "--count 0" is refused.
TEST(WatchOptions, TakeSecondsCountEventsColourKeepSortAndSummary) {
  const struct Case {
    std::vector<const char*> args;
    double seconds;
    std::uint64_t count;
    bool events;
    Color color;
    std::size_t keep;
    SortColumn sort;
    bool descending, summary;
  } cases[] = {
      {{"--watch"}, 1, 0, false, Color::automatic, 3, SortColumn::none, false, false},
      {{"--watch=0.1", "--count", "3"},
       0.1,
       3,
       false,
       Color::automatic,
       3,
       SortColumn::none,
       false,
       false},
      {{"--watch=2.5", "--events", "--color=never", "-t"},
       2.5,
       0,
       true,
       Color::never,
       3,
       SortColumn::none,
       false,
       false},
      {{"--color", "always", "--watch=86400", "--keep", "10"},
       86400,
       0,
       false,
       Color::always,
       10,
       SortColumn::none,
       false,
       false},
      {{"--watch", "--sort", "-age"},
       1,
       0,
       false,
       Color::automatic,
       3,
       SortColumn::age,
       true,
       false},
      {{"--watch", "--sort=remote"},
       1,
       0,
       false,
       Color::automatic,
       3,
       SortColumn::peer,
       false,
       false},
      {{"--watch", "-s", "--by-process"},
       1,
       0,
       false,
       Color::automatic,
       3,
       SortColumn::none,
       false,
       true},
  };
  // The cases also settle some spellings: a value may follow "=" or stand as the next argument, a
  // dash before a column sorts it from the largest, "remote" is taken as the peer column, and -s
  // together with --watch gives the live summary and leaves the mode at watch.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ParsedOptions parsed = parse(c.args);
    // An assertion and not an expectation: after a usage error the options hold nothing worth
    // comparing, and the parser's own message says why.
    ASSERT_EQ(parsed.action, Action::run) << parsed.error;
    EXPECT_EQ(parsed.options.mode, Mode::watch);
    // Exact equality of doubles is right here: the parsed 0.1 must be the same nearest double that
    // the compiler makes of the literal 0.1.
    EXPECT_EQ(parsed.options.watch.seconds, c.seconds);
    EXPECT_EQ(parsed.options.watch.count, c.count);
    EXPECT_EQ(parsed.options.watch.events, c.events);
    EXPECT_EQ(parsed.options.watch.color, c.color);
    EXPECT_EQ(parsed.options.watch.keep, c.keep);
    EXPECT_EQ(parsed.options.sort.column, c.sort);
    EXPECT_EQ(parsed.options.sort.descending, c.descending);
    EXPECT_EQ(parsed.options.watch.summary, c.summary);
  }
  EXPECT_EQ(parse({"-t"}).options.mode, Mode::list);
  // The listing sorts too, by the columns it has.
  const ParsedOptions listed = parse({"--sort", "-pid"});
  EXPECT_EQ(listed.options.mode, Mode::list);
  EXPECT_EQ(listed.options.sort.column, SortColumn::pid);
  EXPECT_TRUE(listed.options.sort.descending);
  // The pid is in the tables themselves, so sorting by it needs no look-up of the process's path,
  // user or command line.
  EXPECT_FALSE(looksUpOwnerDetails(listed.options));
  // An order by what only a look-up finds asks for it.
  for (const char* column : {"user", "-command"}) {
    SCOPED_TRACE(column);
    const ParsedOptions byOwner = parse({"--sort", column});
    ASSERT_EQ(byOwner.action, Action::run) << byOwner.error;
    EXPECT_TRUE(looksUpOwnerDetails(byOwner.options));
  }
}

// The cases sit just outside the limits (0.05 below 0.1, 1001 above 1000) or have a form that is
// refused. "1e3" is 1000 and would be in range, but an exponent is not accepted; "nan" would slip
// past a check made of plain comparisons. In "--count -2" the dash does not make the second word
// an option: it is taken as the value and then refused.
TEST(WatchOptions, ABadValueOrAnOptionWithoutWatchIsAUsageError) {
  const struct Case {
    std::vector<const char*> args;
    const char* error;
  } cases[] = {
      {{"--watch=0.05"}, "--watch: '0.05' is not a number of seconds (0.1 to 86400)"},
      {{"--watch=1e3"}, "--watch: '1e3' is not a number of seconds (0.1 to 86400)"},
      {{"--watch=-1"}, "--watch: '-1' is not a number of seconds (0.1 to 86400)"},
      {{"--watch=1.2.3"}, "--watch: '1.2.3' is not a number of seconds (0.1 to 86400)"},
      {{"--watch=nan"}, "--watch: 'nan' is not a number of seconds (0.1 to 86400)"},
      {{"--watch", "--count", "0"}, "--count: '0' is not a number of refreshes (1 or more)"},
      {{"--watch", "--count", "-2"}, "--count: '-2' is not a number of refreshes (1 or more)"},
      {{"--watch", "--color=blue"}, "--color: 'blue' is not auto, always or never"},
      {{"--watch", "--keep", "0"}, "--keep: '0' is not a number of refreshes (1 to 1000)"},
      {{"--watch", "--keep", "1001"}, "--keep: '1001' is not a number of refreshes (1 to 1000)"},
      {{"--sort", "size"},
       "--sort: 'size' is not a column (proto, local, peer, state, dir, age, pid, process, user, "
       "path, command, recv-q, send-q, bytes, retrans, in, out, rate; -COLUMN from the largest)"},
      {{"--sort", "age"}, "--sort: 'age' needs --watch"},
      {{"--sort", "-rate"}, "--sort: '-rate' needs --watch"},
      {{"--watch", "-s", "--sort", "pid"}, "--sort does not go with --summary"},
      {{"--count", "2"}, "option '--count' needs --watch"},
      {{"--events"}, "option '--events' needs --watch"},
      {{"--color=never"}, "option '--color' needs --watch"},
      {{"--keep", "5"}, "option '--keep' needs --watch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const ParsedOptions parsed = parse(c.args);
    EXPECT_EQ(parsed.action, Action::usageError);
    // The whole text is compared, with the program's name in front and the pointer to --help
    // behind. The value is quoted as it was typed, so "-rate" keeps its dash in the message.
    EXPECT_EQ(parsed.error,
              std::string("iphelper-stat: ") + c.error + "; see 'iphelper-stat --help'\n");
  }
}

// The view's own options change nothing where change lines or JSON take
// its place: a warning, as for -H with --json.
TEST(WatchOptions, TheViewsOwnOptionsAreWarnedAboutWhereNoViewIsDrawn) {
  // The first three cases must give no warning: the view and the live summary use --keep, and a
  // listing in JSON is still sorted. In the others the option has no effect, yet the run goes
  // ahead. In "-ano 5 --keep 5" the interval takes the place of --watch, so --keep is not a usage
  // error there.
  const struct Case {
    std::vector<const char*> args;
    std::vector<std::string> warnings;
  } cases[] = {
      {{"--watch", "--sort", "pid", "--keep", "5", "--color=never"}, {}},
      {{"--watch", "-s", "--keep", "5"}, {}},
      {{"--sort", "pid", "--json"}, {}},
      {{"--watch", "--events", "--sort", "pid"}, {"--sort changes nothing with --events"}},
      {{"--watch", "--json", "--keep", "5", "--sort", "-age"},
       {"--sort changes nothing with --json", "--keep changes nothing with --json"}},
      {{"--watch", "-s", "--events", "--keep", "2"}, {"--keep changes nothing with --events"}},
      {{"--color=always", "--watch", "--events"}, {"--color changes nothing with --events"}},
      {{"-ano", "5", "--keep", "5"},
       {"--keep changes nothing with an interval, which writes change lines"}},
      {{"--prometheus", "--sort", "pid"}, {"--sort changes nothing with the exposition"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ParsedOptions parsed = parse(c.args);
    ASSERT_EQ(parsed.action, Action::run) << parsed.error;
    std::vector<std::string> expected;
    for (const auto& w : c.warnings) expected.push_back("iphelper-stat: warning: " + w + "\n");
    // The order of the warnings is compared as well. It does not follow the command line: with
    // "--keep 5 --sort -age" the one about --sort still comes first.
    EXPECT_EQ(parsed.warnings, expected);
  }
}

// The instants are where calendar arithmetic goes wrong. One millisecond before 1970 has to be
// rounded down to the day before, to 23:59:59.999, where plain division would cut towards zero.
// The next two lie on either side of the end of February in the leap years 2000 and 2024.
TEST(WatchTime, IsRfc3339InUtcWithMilliseconds) {
  const struct Case {
    std::int64_t ms;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {951'868'799'999, "2000-02-29T23:59:59.999Z"},
      {1'709'251'200'000, "2024-03-01T00:00:00.000Z"},
      {1'766'257'201'123, "2025-12-20T19:00:01.123Z"},
      {7'258'118'399'999, "2199-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rfc3339(system_clock::time_point(milliseconds(c.ms))), c.text);
  }
}

// Follows three endpoints through five refreshes. The twelve fields of a line are mark, time,
// protocol, local and peer ends, state, pid, process, direction, seconds since first seen, and the
// last owner's pid and name, with "-" where there is nothing to say.
TEST(WatchRefresh, MarksEachChangeOnceWithTheNamesItWasSeenWith) {
  FakeOwners owners;
  owners.names = {{10, "curl"}, {11, "Web Content"}, {20, "dns\x7f"}};
  Options options;
  Watcher watcher(options, owners.system());
  // The null second argument means that there is no feed of close reports, so closes are found by
  // comparing one snapshot with the one before.
  const auto lines = [&](Snapshot s) { return eventLines(watcher.refresh(std::move(s), nullptr)); };
  // The first refresh gives every endpoint as opened; every line has twelve
  // fields, a name with a blank quoted, a control escaped.
  EXPECT_EQ(lines(snapshotOf({tcp(1, 5000, est, 10), udp(53, 20)})),
            "+ 2025-12-20T19:00:01.123Z tcp 10.0.0.1:5000 10.0.0.99:443 ESTABLISHED 10 curl out 0 "
            "- -\n"
            "+ 2025-12-20T19:00:01.123Z udp 10.0.0.1:53 *:* - 20 dns\\x7f - 0 - -\n");
  // The owner goes: its endpoint, still there, keeps the name it was seen with.
  owners.names.erase(10);
  // Nothing is written although a second has passed and pid 10 can no longer be looked up: growing
  // older is not a change, and neither is an owner that has gone while its endpoint stays.
  EXPECT_EQ(lines(snapshotOf({tcp(1, 5000, est, 10), udp(53, 20)}, 1000)), "");
  EXPECT_EQ(
      lines(snapshotOf({tcp(1, 5000, TcpState::FinWait1, 10), tcp(2, 5001, est, 11)}, 2000)),
      "~ 2025-12-20T19:00:03.123Z tcp 10.0.0.1:5000 10.0.0.99:443 ESTABLISHED->FIN_WAIT1 10 curl "
      "out 2 - -\n"
      "+ 2025-12-20T19:00:03.123Z tcp 10.0.0.2:5001 10.0.0.99:443 ESTABLISHED 11 \"Web Content\" "
      "out 0 - -\n"
      "- 2025-12-20T19:00:03.123Z udp 10.0.0.1:53 *:* - 20 dns\\x7f - 2 - -\n");
  // Held by no process any more: the last owner is kept, as "was".
  EXPECT_EQ(lines(snapshotOf({tcp(1, 5000, timeWait, 0), tcp(2, 5001, est, 11)}, 3000)),
            "~ 2025-12-20T19:00:04.123Z tcp 10.0.0.1:5000 10.0.0.99:443 FIN_WAIT1->TIME_WAIT 10->0 "
            "- out 3 10 curl\n");
  // The lifetimes run from the first sighting, through state changes: port 5000 was seen from 0 to
  // 4500 ms, hence 4.5, and port 5001 from 2000 to 4500 ms, hence 2.5.
  EXPECT_EQ(lines(snapshotOf({}, 4500)),
            "- 2025-12-20T19:00:05.623Z tcp 10.0.0.1:5000 10.0.0.99:443 TIME_WAIT 0 - out 4.5 10 "
            "curl\n"
            "- 2025-12-20T19:00:05.623Z tcp 10.0.0.2:5001 10.0.0.99:443 ESTABLISHED 11 "
            "\"Web Content\" out 2.5 - -\n");
  // Each pid looked up when it first showed, never again while it held endpoints.
  EXPECT_EQ(owners.lookups, (std::map<std::uint32_t, int>{{10, 1}, {11, 1}, {20, 1}}));
}

// A connection is "in" when its local side is also that of a listener in the tables, and "out"
// when it has a peer and no such listener. Sockets without a peer get "-". The pids are all 0,
// which keeps owners out of the expected lines.
TEST(WatchRefresh, TellsEachConnectionsDirection) {
  FakeOwners owners;
  Options options;
  Watcher watcher(options, owners.system());
  // A UDP socket with a peer. Nothing listens on its port 5353, so it counts as outgoing, in
  // contrast to the unconnected socket on port 53.
  const connectionEntry peer =
      entryAccess::make(0, v4(1), 5353, v4(7), 53, UDP, TcpState::None, 0, 0);
  const std::string lines =
      eventLines(watcher.refresh(snapshotOf({listener(22, 0), accepted(22, 9, est, 0),
                                             tcp(1, 22, TcpState::SynSent, 0), udp(53, 0), peer}),
                                 nullptr));
  EXPECT_EQ(lines,
            "+ 2025-12-20T19:00:01.123Z tcp 10.0.0.1:22 *:* LISTEN 0 - - 0 - -\n"
            "+ 2025-12-20T19:00:01.123Z tcp 10.0.0.1:22 10.0.0.9:50000 ESTABLISHED 0 - in 0 - -\n"
            // The same local side to another peer: accepted too.
            "+ 2025-12-20T19:00:01.123Z tcp 10.0.0.1:22 10.0.0.99:443 SYN_SENT 0 - in 0 - -\n"
            "+ 2025-12-20T19:00:01.123Z udp 10.0.0.1:53 *:* - 0 - - 0 - -\n"
            "+ 2025-12-20T19:00:01.123Z udp 10.0.0.1:5353 10.0.0.7:53 - 0 - out 0 - -\n");
}

// If a table cannot be read, its endpoints must not look closed, or one bad read would give a
// false close and then a false open. The UDP socket on port 53 is in the first snapshot, and the
// next two refreshes fail to read its table.
TEST(WatchRefresh, AReadFailureIsToldOnceAndHidesNoChange) {
  FakeOwners owners;
  Options options;
  Watcher watcher(options, owners.system());
  (void)watcher.refresh(snapshotOf({udp(53, 0), tcp(1, 5000, est, 0)}), nullptr);
  std::vector<std::string> told;
  std::string lines;
  for (int n = 1; n <= 2; ++n) {
    const Refresh r =
        watcher.refresh(snapshotOf({tcp(1, 5000, est, 0)}, std::int64_t{n} * 1000, true), nullptr);
    // The failed flag is set at both refreshes, while the error's text comes with the first alone.
    // A caller can thus give the right exit status without repeating the message.
    EXPECT_TRUE(r.failed);
    for (const auto& e : r.errors) told.emplace_back(e.text());
    lines += eventLines(r);
    // The table not read keeps its endpoints in the view.
    EXPECT_EQ(r.open, 2u);
  }
  EXPECT_EQ(told, std::vector<std::string>{"unexpected error: The parameter is incorrect."});
  EXPECT_EQ(lines, "");
  // Read again, the table is compared with the last good read.
  const Refresh back =
      watcher.refresh(snapshotOf({tcp(1, 5000, est, 0), udp(54, 0)}, 3000), nullptr);
  // The good read at 3000 ms is compared with the one at 0 ms, so the close of port 53 has a
  // lifetime of 3: the two failed refreshes did not restart its story.
  EXPECT_FALSE(back.failed);
  EXPECT_EQ(eventLines(back),
            "+ 2025-12-20T19:00:04.123Z udp 10.0.0.1:54 *:* - 0 - - 0 - -\n"
            "- 2025-12-20T19:00:04.123Z udp 10.0.0.1:53 *:* - 0 - - 3 - -\n");
}

// The connection's story over refreshes and close reports that come in any
// order: each endpoint opened once, then closed once.
TEST(WatchRefresh, EachEndpointOpensOnceThenClosesOnceWhateverTheOrderOfReports) {
  // One refresh: what the tables hold, which close reports came with it, and the change lines that
  // have to result. The steps are one second apart, so a lifetime in the expected lines is the
  // number of steps since the endpoint was first seen.
  struct Step {
    std::vector<connectionEntry> table;
    std::vector<connectionEntry> reports;
    std::string lines;  // the refresh's change lines, without the time
  };
  // A TCP report without a known endpoint is held for one refresh, because the tables may still
  // show that socket in TIME_WAIT. If they do, the row tells the story; if not, the report is told
  // as an open and a close together, with "-" for the lifetime. UDP has no TIME_WAIT, so its
  // report need not wait. A report of an endpoint whose close was already told adds nothing.
  const struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string flushed;  // the lines of the reports still held at the end
  } cases[] = {
      {"a report read after the refresh that missed it, then TIME_WAIT",
       {{{}, {}, ""},
        {{}, {reported(3, 6000)}, ""},
        {{tcp(3, 6000, timeWait, 0)},
         {},
         "+ tcp 10.0.0.3:6000 10.0.0.99:443 TIME_WAIT 0 - out 0 - -\n"},
        {{}, {}, "- tcp 10.0.0.3:6000 10.0.0.99:443 TIME_WAIT 0 - out 1 - -\n"}},
       ""},
      {"a report of a socket that no table ever held",
       {{{}, {}, ""},
        {{}, {reported(3, 6000)}, ""},
        {{},
         {},
         "+ tcp 10.0.0.3:6000 10.0.0.99:443 CLOSED 0 - out - - -\n"
         "- tcp 10.0.0.3:6000 10.0.0.99:443 CLOSED 0 - out - - -\n"}},
       ""},
      {"seen, then in TIME_WAIT with its report at the same refresh",
       {{{}, {}, ""},
        {{tcp(3, 6000, est, 10)},
         {},
         "+ tcp 10.0.0.3:6000 10.0.0.99:443 ESTABLISHED 10 curl out 0 - -\n"},
        {{tcp(3, 6000, timeWait, 0)},
         {reported(3, 6000)},
         "~ tcp 10.0.0.3:6000 10.0.0.99:443 ESTABLISHED->TIME_WAIT 10->0 - out 1 10 curl\n"},
        {{tcp(3, 6000, timeWait, 0)}, {reported(3, 6000)}, ""},
        {{}, {}, "- tcp 10.0.0.3:6000 10.0.0.99:443 TIME_WAIT 0 - out 3 10 curl\n"}},
       ""},
      {"seen, gone, and reported once its holder lets it go",
       {{{}, {}, ""},
        {{tcp(3, 6000, est, 10)},
         {},
         "+ tcp 10.0.0.3:6000 10.0.0.99:443 ESTABLISHED 10 curl out 0 - -\n"},
        {{}, {}, "- tcp 10.0.0.3:6000 10.0.0.99:443 ESTABLISHED 10 curl out 1 - -\n"},
        {{}, {reported(3, 6000)}, ""},
        {{}, {}, ""}},
       ""},
      {"first in TIME_WAIT, its report after",
       {{{}, {}, ""},
        {{tcp(3, 6000, timeWait, 0)},
         {reported(3, 6000)},
         "+ tcp 10.0.0.3:6000 10.0.0.99:443 TIME_WAIT 0 - out 0 - -\n"},
        {{}, {}, "- tcp 10.0.0.3:6000 10.0.0.99:443 TIME_WAIT 0 - out 1 - -\n"}},
       ""},
      {"a report at the last refresh, told at the end",
       {{{listener(22, 10)}, {}, "+ tcp 10.0.0.1:22 *:* LISTEN 10 curl - 0 - -\n"},
        {{listener(22, 10)},
         {entryAccess::make(0, v4(1), 22, v4(5), 40000, TCP, TcpState::Closed, 0, 0)},
         ""}},
       "+ tcp 10.0.0.1:22 10.0.0.5:40000 CLOSED 0 - in - - -\n"
       "- tcp 10.0.0.1:22 10.0.0.5:40000 CLOSED 0 - in - - -\n"},
      {"a UDP socket seen only in its report, told at once",
       {{{}, {}, ""},
        {{},
         {udp(53, 0)},
         "+ udp 10.0.0.1:53 *:* - 0 - - - - -\n"
         "- udp 10.0.0.1:53 *:* - 0 - - - - -\n"}},
       ""},
  };
  // The change lines without their time, which each case's refresh sets.
  const auto untimed = [](std::string lines) {
    // Takes out a blank and the 24 characters of a time such as 2025-12-20T19:00:01.123Z, 25 in
    // all; the blank after the time stays as the separator. The search goes on from the same
    // place, since the rest of the text has moved up to it.
    for (std::size_t at = lines.find(" 2025-"); at != std::string::npos;
         at = lines.find(" 2025-", at))
      lines.erase(at, 25);
    return lines;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOwners owners;
    owners.names = {{10, "curl"}};
    // A new watcher for each case, as it remembers endpoints and held reports from one refresh to
    // the next.
    Watcher watcher(Options{}, owners.system());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = c.steps[i];
      CloseFeed::Closed closed;
      closed.endpoints = step.reports;
      // The pointer is given even when the step has no reports: an empty list says that the feed
      // works and had nothing, while a null pointer would say that there is no feed.
      const Refresh r =
          watcher.refresh(snapshotOf(step.table, static_cast<std::int64_t>(i) * 1000), &closed);
      EXPECT_EQ(untimed(eventLines(r)), step.lines);
    }
    // The flush hands over reports still waiting for the next refresh. Without it, a connection
    // that ended just before the watch did would not be told at all.
    EXPECT_EQ(untimed(eventLines(watcher.flush())), c.flushed);
  }
}

// A change is told if the endpoint passes the filter before it or after it, so a reader with
// --state ESTABLISHED sees a connection both enter and leave that state.
TEST(WatchRefresh, FiltersApplyToEitherSideOfAChangeAndToTheLastOwner) {
  FakeOwners owners;
  const ParsedOptions parsed = parse({"--watch", "--state", "ESTABLISHED"});
  Watcher watcher(parsed.options, owners.system());
  (void)watcher.refresh(snapshotOf({tcp(1, 5000, TcpState::SynSent, 0), tcp(2, 5001, est, 0)}),
                        nullptr);
  const Refresh r = watcher.refresh(
      snapshotOf({tcp(1, 5000, est, 0), tcp(2, 5001, TcpState::CloseWait, 0)}, 1000), nullptr);
  EXPECT_EQ(eventLines(r),
            "~ 2025-12-20T19:00:02.123Z tcp 10.0.0.1:5000 10.0.0.99:443 SYN_SENT->ESTABLISHED 0 - "
            "out 1 - -\n"
            "~ 2025-12-20T19:00:02.123Z tcp 10.0.0.2:5001 10.0.0.99:443 ESTABLISHED->CLOSE_WAIT 0 "
            "- out 1 - -\n");
  // The count of open endpoints goes by the state they have now: port 5000 has become ESTABLISHED
  // and counts, port 5001 has left it and does not.
  EXPECT_EQ(r.open, 1u);

  // --pid, --name (by either name) and --user find an endpoint in TIME_WAIT
  // by the owner it had, to its close.
  owners.names = {{10, "curl"}, {11, "wget"}};
  // The file's name differs from the process's, so the cases can show that --name matches either
  // of them. Pid 11 has no path here and gets /bin/wget.
  owners.paths = {{10, "/usr/bin/curl-openssl"}};
  owners.users = {{10, "alice"}, {11, "bob"}};
  const std::string closedLine =
      "- 2025-12-20T19:00:03.123Z tcp 10.0.0.1:5000 10.0.0.99:443 TIME_WAIT 0 - out 2 10 curl\n";
  const struct Case {
    std::vector<const char*> args;
    std::string lines;
  } cases[] = {
      {{"--pid", "10"}, closedLine},
      {{"--name", "curl"}, closedLine},
      {{"--name", "curl-openssl"}, closedLine},
      {{"--name", "CURL*"}, ""},
      {{"--user", "alice"}, closedLine},
      {{"--pid", "10", "--name", "c*", "--user", "alice"}, closedLine},
      {{"--pid", "10", "--user", "bob"}, ""},
  };
  // Every case runs the same three snapshots: two connections held by pids 10 and 11, then both in
  // TIME_WAIT under pid 0, then none. The line expected at the end is the close of the connection
  // that pid 10 had, or nothing. "CURL*" finds nothing because this system does not fold case, and
  // pid 10 with user bob finds nothing because all the filters given have to match.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<const char*> args = {"--watch"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ParsedOptions byOwner = parse(args);
    ASSERT_EQ(byOwner.action, Action::run) << byOwner.error;
    Watcher w(byOwner.options, owners.system());
    (void)w.refresh(snapshotOf({tcp(1, 5000, est, 10), tcp(2, 5001, est, 11)}), nullptr);
    (void)w.refresh(snapshotOf({tcp(1, 5000, timeWait, 0), tcp(2, 5001, timeWait, 0)}, 1000),
                    nullptr);
    EXPECT_EQ(eventLines(w.refresh(snapshotOf({}, 2000), nullptr)), c.lines);
  }
}

// Keys are written with null when there is no value, so a reader of the lines can rely on the same
// set each time. The three refreshes give an opened, a changed and a closed line, and then the
// pair for a socket known from its close report alone.
TEST(WatchJson, EveryLineHasEveryKey) {
  FakeOwners owners;
  owners.names = {{10, "curl"}};
  Watcher watcher(Options{}, owners.system());
  std::string json = jsonLines(watcher.refresh(snapshotOf({tcp(2, 5001, est, 10)}), nullptr), {});
  CloseFeed::Closed closed;
  closed.endpoints = {reported(3, 6000)};
  // The report for port 6000 comes with the refresh at one second but is held, so its lines carry
  // the time of the third refresh, 19:00:03.123.
  json += jsonLines(watcher.refresh(snapshotOf({tcp(2, 5001, timeWait, 0)}, 1000), &closed), {});
  json += jsonLines(watcher.refresh(snapshotOf({}, 2000), nullptr), {});
  const std::string keys =
      R"("protocol":"tcp","family":4,"local_address":"10.0.0.2","local_port":5001,)"
      R"("remote_address":"10.0.0.99","remote_port":443,)";
  const std::string unscoped =
      R"("local_scope_id":null,"local_interface":null,"remote_scope_id":null,)"
      R"("remote_interface":null,)";
  // With no table ever having shown this socket, its lifetime and last owner are null; the
  // direction can still be told from the ends. Its opened and closed lines share this text and
  // differ in the event alone.
  const std::string brief =
      R"("protocol":"tcp","family":4,"local_address":"10.0.0.3","local_port":6000,)"
      R"("remote_address":"10.0.0.99","remote_port":443,"state":"CLOSED","pid":0,"process":null,)"
      R"("user":null,"path":null,"cmdline":null,)" +
      unscoped + R"("direction":"out","lifetime":null,"was_pid":null,"was_process":null,)";
  // In the changed line, "before" holds the endpoint as it was, without direction, lifetime or
  // last owner, which belong to the story and not to one state. Its object ends with the interface
  // keys, hence the substr that takes the trailing comma off unscoped.
  EXPECT_EQ(
      json,
      R"({"time":"2025-12-20T19:00:01.123Z","event":"opened",)" + keys +
          R"("state":"ESTABLISHED","pid":10,"process":"curl","user":null,"path":"/bin/curl",)"
          R"("cmdline":null,)" +
          unscoped +
          R"("direction":"out","lifetime":0,"was_pid":null,"was_process":null,"before":null})"
          "\n" +
          R"({"time":"2025-12-20T19:00:02.123Z","event":"changed",)" + keys +
          R"("state":"TIME_WAIT","pid":0,"process":null,"user":null,"path":null,"cmdline":null,)" +
          unscoped +
          R"("direction":"out","lifetime":1,"was_pid":10,"was_process":"curl","before":{)" + keys +
          R"("state":"ESTABLISHED","pid":10,"process":"curl","user":null,"path":"/bin/curl",)"
          R"("cmdline":null,)" +
          unscoped.substr(0, unscoped.size() - 1) + "}}\n" +
          R"({"time":"2025-12-20T19:00:03.123Z","event":"closed",)" + keys +
          R"("state":"TIME_WAIT","pid":0,"process":null,"user":null,"path":null,"cmdline":null,)" +
          unscoped +
          R"("direction":"out","lifetime":2,"was_pid":10,"was_process":"curl","before":null})"
          "\n" +
          R"({"time":"2025-12-20T19:00:03.123Z","event":"opened",)" + brief +
          R"("before":null})"
          "\n" +
          R"({"time":"2025-12-20T19:00:03.123Z","event":"closed",)" + brief +
          R"("before":null})"
          "\n");
}

// In the lines the numbers are IPv4, IPv6, total and change, and only rows whose count moved are
// written, followed by the overall total.
TEST(WatchSummary, CountsByStateAndProcessWithTheChangeSinceTheLastRefresh) {
  FakeOwners owners;
  owners.names = {{10, "curl"}, {11, "Web Content"}};
  Options options;
  options.byProcess = true;
  Watcher watcher(options, owners.system());
  SummaryWatcher summaries(true);
  std::string lines, json;
  // Both writers get the same LiveSummary. The update must run once for a snapshot, because it
  // makes that snapshot the base for the next comparison; a second call would find no change.
  const auto step = [&](Snapshot s) {
    const LiveSummary live = summaries.update(watcher.refresh(std::move(s), nullptr));
    lines += wholeText([&](BlockWriter& out) { writeSummaryLines(live, out); });
    json += wholeText([&](BlockWriter& out) { writeSummaryJson(live, out); });
  };
  step(snapshotOf({tcp(1, 5000, est, 10), tcp(2, 5001, TcpState::CloseWait, 11)}));
  step(snapshotOf({tcp(1, 5000, est, 10), tcp(2, 5001, TcpState::CloseWait, 11)}, 1000));
  step(snapshotOf(
      {tcp(2, 5001, TcpState::CloseWait, 11), tcp(3, 5002, TcpState::CloseWait, 11), udp(53, 10)},
      2000));
  // At the third refresh pid 10's only ESTABLISHED connection is gone: its row is written a last
  // time with 0 and -1, so that a reader sees the count end. The name is "-" there, though pid 10
  // still appears as curl in its UDP row. The total moves by +1 for udp, +1 for CLOSE_WAIT and -1
  // for ESTABLISHED, from 2 to 3.
  EXPECT_EQ(lines,
            "2025-12-20T19:00:01.123Z 10 curl tcp ESTABLISHED 1 0 1 +1\n"
            "2025-12-20T19:00:01.123Z 11 \"Web Content\" tcp CLOSE_WAIT 1 0 1 +1\n"
            "2025-12-20T19:00:01.123Z - - all - 2 0 2 +2\n"
            // Nothing changed at the second refresh; then CLOSE_WAIT grows.
            "2025-12-20T19:00:03.123Z 10 curl udp - 1 0 1 +1\n"
            "2025-12-20T19:00:03.123Z 11 \"Web Content\" tcp CLOSE_WAIT 2 0 2 +1\n"
            "2025-12-20T19:00:03.123Z 10 - tcp ESTABLISHED 0 0 0 -1\n"
            "2025-12-20T19:00:03.123Z - - all - 3 0 3 +1\n");
  // The inner objects begin with "pid", so the last "{"time"" is the start of the last line.
  const std::string last = json.substr(json.rfind("{\"time\""));
  EXPECT_EQ(last,
            R"({"time":"2025-12-20T19:00:03.123Z","total":3,"ipv4":3,"ipv6":0,"change":1,"rows":[)"
            R"({"pid":10,"process":"curl","protocol":"udp","state":null,"ipv4":1,"ipv6":0,)"
            R"("total":1,"change":1},)"
            R"({"pid":11,"process":"Web Content","protocol":"tcp","state":"CLOSE_WAIT","ipv4":2,)"
            R"("ipv6":0,"total":2,"change":1},)"
            R"({"pid":10,"process":null,"protocol":"tcp","state":"ESTABLISHED","ipv4":0,)"
            R"("ipv6":0,"total":0,"change":-1}]})"
            "\n");
}

// The reader turns bytes into keys as they come and holds an unfinished sequence or character
// until the next add. The flush ends the waiting: a held escape becomes the Escape key, and a held
// part of a character is dropped.
TEST(WatchKeys, BytesOfATerminalAreKeys) {
  using N = Key::Name;
  const auto k = [](N name) { return Key{name, {}}; };
  // A character key carries its whole UTF-8 text, so a letter of three bytes is one key and not
  // three.
  const auto c = [](std::string text) { return Key{N::character, std::move(text)}; };
  const struct Case {
    std::vector<std::string> reads;  // the bytes as the reads of a terminal give them
    std::vector<Key> keys;
    bool flushed = false;  // the held bytes given up at the end
  } cases[] = {
      {{"q /1"}, {c("q"), c(" "), c("/"), c("1")}},
      {{"\x1b[A\x1b[B\x1bOA\x1b[5~\x1b[6~"},
       {k(N::up), k(N::down), k(N::up), k(N::pageUp), k(N::pageDown)}},
      // Home and End as xterm, VT220 and rxvt send them, with a modifier too.
      {{"\x1b[H\x1b[F\x1b[1~\x1b[4~\x1b[7~\x1b[8~\x1bOH\x1b[1;5H"},
       {k(N::home), k(N::end), k(N::home), k(N::end), k(N::home), k(N::end), k(N::home),
        k(N::home)}},
      {{"\r\n\x7f\b"}, {k(N::enter), k(N::enter), k(N::backspace), k(N::backspace)}},
      // A sequence and a character cut between two reads.
      {{"\x1b[", "6~\xe6", "\x97\xa5"}, {k(N::pageDown), c("\xe6\x97\xa5")}},
      // An escape alone is the Escape key once nothing follows; unknown
      // sequences and controls are dropped.
      {{"\x1b"}, {k(N::escape)}, true},
      {{"\x1b[2~\x01\x1b[99z\x1b\x1b[D"}, {k(N::escape), k(N::left)}},
      {{"\xff\xc3"}, {}, true},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(::testing::PrintToString(t.reads));
    KeyReader reader;
    std::vector<Key> keys;
    for (const auto& bytes : t.reads) reader.add(bytes, keys);
    // Asked before the flush. In the last case 0xff, which starts no UTF-8 character, is dropped
    // at once, while 0xc3 waits for a second byte; so the reader is holding something although no
    // key will come of it. In the case before, the first of two escapes is known to be the Escape
    // key as soon as the second arrives.
    EXPECT_EQ(reader.holding(), t.flushed);
    reader.flush(keys);
    EXPECT_EQ(keys, t.keys);
  }
}

// A row needs the sum of its columns, two blanks between neighbours and two at the start for the
// mark. The second case needs 65 + 14 + 2 = 81 columns, one more than 80, so the age goes with its
// gap and 75 are left.
TEST(WatchView, ColumnsShortenBeforeAnyGoesAndStatePidAndProcessStay) {
  using W = std::vector<std::size_t>;
  const struct Case {
    W natural;  // Proto, Local, Peer, State, Dir, Age, PID, Process[, User, Path][, Command]
    std::size_t width;
    W widths;
  } cases[] = {
      // Room for all.
      {{5, 15, 15, 11, 3, 4, 5, 7}, 100, {5, 15, 15, 11, 3, 4, 5, 7}},
      // IPv4 on 80 columns: the age goes first.
      {{5, 15, 15, 11, 3, 4, 5, 7}, 80, {5, 15, 15, 11, 3, 0, 5, 7}},
      // Long IPv6 addresses on 80: shortened to 23, the age and the direction go,
      // then the addresses are shortened more.
      {{5, 41, 41, 11, 3, 4, 5, 7}, 80, {5, 20, 20, 11, 0, 0, 5, 7}},
      // 60 columns: the age and the direction go, the addresses are shortened.
      {{5, 15, 15, 11, 3, 4, 5, 7}, 60, {5, 10, 10, 11, 0, 0, 5, 7}},
      // -e: the command, then the path, then the user go before an address
      // is shortened.
      {{5, 15, 15, 11, 3, 4, 5, 7, 6, 30, 40}, 80, {5, 15, 15, 11, 3, 0, 5, 7, 0, 0, 0}},
      {{5, 15, 15, 11, 3, 4, 5, 7, 6, 30, 40}, 110, {5, 15, 15, 11, 3, 4, 5, 7, 6, 19, 0}},
      // The command is shortened before it goes, and before any other is.
      {{5, 15, 15, 11, 3, 4, 5, 7, 6, 30, 40}, 140, {5, 15, 15, 11, 3, 4, 5, 7, 6, 30, 17}},
      {{5, 15, 15, 11, 3, 4, 5, 7, 6, 30, 40}, 130, {5, 15, 15, 11, 3, 4, 5, 7, 6, 30, 0}},
      // --cmdline alone.
      {{5, 15, 15, 11, 3, 4, 5, 7, 30}, 100, {5, 15, 15, 11, 3, 4, 5, 7, 17}},
      {{5, 15, 15, 11, 3, 4, 5, 7, 30}, 80, {5, 15, 15, 11, 3, 0, 5, 7, 0}},
      // Too narrow for what stays: the least they may be, the frame cuts the rest.
      {{5, 41, 41, 11, 3, 4, 5, 15}, 30, {4, 9, 9, 11, 0, 0, 5, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.natural) + " in " + std::to_string(c.width));
    // The number of widths tells which columns a case has: 8 are the plain ones, 9 add the
    // command, and 11 add user, path and command.
    const bool extended = c.natural.size() == 11, commandLine = c.natural.size() > 8;
    EXPECT_EQ(fitColumns(endpointColumns(extended, commandLine), c.natural, c.width), c.widths);
  }
}

// Shortening in the middle keeps the port, the part that tells two connections of one host apart:
// in 10 columns "127", the ellipsis and ":41234" make 3 + 1 + 6. Shortening at the end keeps the
// start, as suits a name.
TEST(WatchView, ShortensTextAndAges) {
  // One expected text is written as two literals because a hex escape takes in every hex digit
  // that follows: joined to "535", the last byte of the ellipsis would be read as a much larger
  // number.
  const struct Case {
    std::string_view text;
    std::size_t width;
    bool middle;
    std::string_view shown;
  } cases[] = {
      {"127.0.0.1:41234", 15, true, "127.0.0.1:41234"},
      {"127.0.0.1:41234", 10, true, "127\xe2\x80\xa6:41234"},
      {"[2001:db8::1234:5678:9abc%eth0]:443", 20, true, "[2001:db8::123\xe2\x80\xa6]:443"},
      // Too narrow for the port: the end as much as the start.
      {"[2001:db8::1]:65535", 8, true,
       "[200\xe2\x80\xa6"
       "535"},
      {"systemd-resolved", 10, false, "systemd-r\xe2\x80\xa6"},
      // Wide characters whole: three of two columns in seven.
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe5\x90\x8d", 7, false,
       "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe2\x80\xa6"},
      {"abc", 1, false, "\xe2\x80\xa6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string got = shortened(c.text, c.width, c.middle);
    EXPECT_EQ(got, c.shown);
    // At most the width, not exactly: where a character of two columns would straddle the limit,
    // it is left out and one column stays free.
    EXPECT_LE(displayWidth(got), c.width);
  }
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  const struct Age {
    system_clock::duration age;
    std::string_view text;
  } ages[] = {
      {milliseconds(0), "0.0s"},          {milliseconds(9'950), "9.9s"},    {seconds(42), "42s"},
      {minutes(3) + seconds(5), "3m05s"}, {hours(2) + minutes(7), "2h07m"}, {hours(76), "3d04h"},
      {milliseconds(-5), "0.0s"},
  };
  // Ages are cut and not rounded, so 9.95 s shows as 9.9s and does not run ahead to 10. Below ten
  // seconds there are tenths; above, the two largest units, as 76 hours = 3 days and 4 hours. A
  // negative age, possible when the system's clock is set back, shows as zero.
  for (const auto& a : ages) EXPECT_EQ(ageText(a.age), a.text);
}

// A refresh of `rows` endpoints, the first opened, the second closed, the
// third changed, each owned by pid 10 "curl".
Refresh viewRefresh(std::size_t rows, std::int64_t msAfter = 0) {
  // The counts are fixed for a table of at least three rows, one for each mark. Tests that pass 1
  // compare the row's own line and not the title. All the rows were first seen at t0, so the Age
  // column shows msAfter.
  Refresh r;
  r.time = t0 + milliseconds(msAfter);
  const auto owner = std::make_shared<const OwnerInfo>(OwnerInfo{"curl", "/usr/bin/curl", ""});
  for (std::size_t i = 0; i < rows; ++i) {
    WatchRow row;
    // The row number becomes the last byte of the local address, which keeps the rows distinct up
    // to 255 of them.
    row.entry = tcp(static_cast<std::uint8_t>(i + 1), 5000, est, 10);
    row.owner = owner;
    row.story.direction = Direction::out;
    row.story.firstSeen = t0;
    row.mark = i == 0 ? Mark::opened : i == 1 ? Mark::closed : i == 2 ? Mark::changed : Mark::none;
    r.rows.push_back(row);
  }
  // The closed row is still in the list, to be shown, but is not open any more, hence one less.
  r.open = rows - 1, r.opened = 1, r.closed = 1, r.changed = 1;
  return r;
}

// The frame's lines without the cursor and clearing sequences.
std::vector<std::string> frameLines(const std::string& frame) {
  // Takes out the codes for going home and for clearing, and leaves the colours, which some tests
  // look at. It then splits at each line end.
  std::string text = frame;
  for (const std::string_view seq : {"\x1b[H", "\x1b[K", "\x1b[J"}) {
    for (auto at = text.find(seq); at != std::string::npos; at = text.find(seq))
      text.erase(at, seq.size());
  }
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (auto end = text.find("\r\n"); end != std::string::npos; end = text.find("\r\n", at)) {
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  // What follows the last line end is a line too: a frame does not end with one, since that would
  // scroll a full screen by a row and push the title off.
  lines.push_back(text.substr(at));
  return lines;
}

// A view after a first refresh (the table as it is) and `r`.
WatchView viewOf(const Options& options, const Refresh& r) {
  // A view takes its first update as the state of things and marks nothing in it, so a test that
  // wants marks has to send two. The first has the same rows, half a second earlier.
  WatchView view(options);
  Refresh first = r;
  first.time -= milliseconds(500);
  view.update(first);
  view.update(r);
  return view;
}

// The time in the title comes from here and not from the refresh, so it stays the same in each
// frame whatever msAfter is.
const LocalTime clock{"20:00:01.123", "CET", "2025-12-20"};

Options every(double seconds) {
  Options options;
  options.watch.seconds = seconds;
  return options;
}

// The numbers of a snapshot's TCP over IPv4 connections (snapshotOf's
// table 0), by local port; none for a port not given.
SnapshotNumbers numbersOf(const Snapshot& s,
                          const std::map<std::uint16_t, ConnectionStatistics>& byPort) {
  // The numbers are matched to the snapshot's entries by position, so the lists must have the same
  // length and order. A connection without numbers gets an empty ConnectionStatistics; leaving it
  // out would shift the numbers of those after it.
  SnapshotNumbers numbers;
  numbers[0].listeners.resize(s.tables[0].listeners.size());
  for (const auto& e : s.tables[0].connections) {
    const auto at = byPort.find(e.LocalPort());
    numbers[0].connections.push_back(at != byPort.end() ? at->second : ConnectionStatistics{});
  }
  return numbers;
}

// Totals since the connection began, as the kernel counts them, not amounts per refresh. The
// retransmissions may be nullopt, for a system that does not give them, which differs from 0. The
// queues are the constants 10 and 20 that the Recv-Q and Send-Q columns show below.
ConnectionStatistics carried(std::uint64_t sent, std::uint64_t received,
                             std::optional<std::uint64_t> retransmitted = 0) {
  ConnectionStatistics s;
  s.bytesSent = sent;
  s.bytesReceived = received;
  s.retransmittedSegments = retransmitted;
  s.receiveQueue = 10;
  s.sendQueue = 20;
  return s;
}

// The rates over the snapshots' times, which the test sets: no sleep, no
// real clock.
TEST(WatchRates, BytesPerSecondAndRetransmissionsSinceTheRefreshBefore) {
  // Steps two connections through five refreshes at chosen times and works the rates out by hand,
  // then shows the results in the view and in JSON.
  Options options = every(1);
  options.info = true;
  FakeOwners owners;
  owners.names = {{10, "curl"}, {11, "rsync"}};
  Watcher watcher(options, owners.system());
  const auto step = [&](std::int64_t ms,
                        const std::map<std::uint16_t, ConnectionStatistics>& byPort) {
    Snapshot s = snapshotOf({tcp(1, 5000, est, 10), tcp(2, 5001, est, 11)}, ms);
    // Built before the snapshot is moved into refresh, as it reads the snapshot's entries.
    SnapshotNumbers numbers = numbersOf(s, byPort);
    return watcher.refresh(std::move(s), nullptr, std::move(numbers));
  };
  const auto rates = [](const Refresh& r, std::size_t row) { return r.rows.at(row).rates; };
  // The first refresh has nothing to compare with.
  const Refresh first = step(0, {{5000, carried(1000, 500, 1)}, {5001, carried(0, 0)}});
  EXPECT_FALSE(rates(first, 0).in || rates(first, 0).out || rates(first, 0).retransmissions);
  ASSERT_TRUE(first.rows[0].statistics);
  EXPECT_EQ(first.rows[0].statistics->receiveQueue, 10u);
  // Two seconds later.
  const Refresh second =
      step(2000, {{5000, carried(5000, 2500, 3)}, {5001, carried(1'000'000, 0)}});
  // Two seconds passed: (5000 - 1000) / 2 = 2000 bytes per second out and (2500 - 500) / 2 = 1000
  // in. The retransmissions are a plain difference, 3 - 1 = 2, not divided by the time.
  EXPECT_EQ(rates(second, 0).out, 2000.0);
  EXPECT_EQ(rates(second, 0).in, 1000.0);
  EXPECT_EQ(rates(second, 0).retransmissions, 2u);
  EXPECT_EQ(rates(second, 1).out, 500'000.0);
  // Half a second later: the first's totals went back (another socket of
  // the same ends), the second came without numbers.
  const Refresh third = step(2500, {{5000, carried(10, 0, 0)}});
  // The total fell from 5000 to 10. A difference would be negative, or huge in unsigned
  // arithmetic, so no rate is given for this refresh; the new total becomes the base for the next.
  EXPECT_FALSE(rates(third, 0).out || rates(third, 0).retransmissions);
  EXPECT_FALSE(rates(third, 1).out);
  EXPECT_FALSE(third.rows[1].statistics && third.rows[1].statistics->bytesSent);
  // From the totals of the last refresh that read them, over its time.
  const Refresh fourth = step(3500, {{5000, carried(1010, 0, 0)}, {5001, carried(3'000'000, 0)}});
  // The first connection is measured from the total that had gone back: (1010 - 10) over one
  // second. The second had no numbers at 2500 ms, so its base is 1,000,000 at 2000 ms, and the
  // 2,000,000 bytes since then are spread over 1.5 seconds.
  EXPECT_EQ(rates(fourth, 0).out, 1000.0);
  EXPECT_EQ(rates(fourth, 1).out, 2'000'000.0 / 1.5);
  // Without retransmissions given, none per refresh.
  const Refresh fifth =
      step(4500, {{5000, carried(1010, 0, std::nullopt)}, {5001, carried(3'000'000, 0)}});
  // The same total twice is a rate of 0, which is known and shown, unlike a rate that could not be
  // worked out.
  EXPECT_EQ(rates(fifth, 0).out, 0.0);
  EXPECT_FALSE(rates(fifth, 0).retransmissions);

  // The view: the numbers after the owner's columns, the busiest first on r.
  WatchView view(options);
  view.update(first);
  view.update(second);
  const auto rows = [&view] {
    // The title line is dropped; the rest is the header, the two rows and the line of keys.
    std::vector<std::string> lines = frameLines(view.frame({120, 24}, false, clock, {}));
    return std::vector<std::string>(lines.begin() + 1, lines.end());
  };
  EXPECT_EQ(rows(),
            (std::vector<std::string>{
                "  Proto  Local Address  Peer Address   State        Dir   Age  PID  "
                "Process  Recv-Q  Send-Q  In/s   Out/s  Retr",
                "  tcp    10.0.0.1:5000  10.0.0.99:443  ESTABLISHED  out  2.0s   10  curl  "
                "       10      20  1.0k    2.0k     2",
                "  tcp    10.0.0.2:5001  10.0.0.99:443  ESTABLISHED  out  2.0s   11  rsync "
                "       10      20     0  500.0k     0",
                "rows 1-2 of 2  q quit  space pause  / search  1-9,0 r sort  arrows scroll"}));
  // The first r puts rsync on top with 500.0k against curl's 2.0k, and the title names the order.
  // The second r brings curl back to the top.
  EXPECT_EQ(view.key({Key::Name::character, "r"}, {120, 24}), ViewAction::redraw);
  EXPECT_NE(rows()[1].find("rsync"), std::string::npos);
  EXPECT_NE(frameLines(view.frame({120, 24}, false, clock, {}))[0].find("by rate, largest first"),
            std::string::npos);
  EXPECT_EQ(view.key({Key::Name::character, "r"}, {120, 24}), ViewAction::redraw);
  EXPECT_NE(rows()[1].find("curl"), std::string::npos);
  // Without -i, r sorts nothing.
  WatchView plain(every(1));
  // The answer none tells the caller that nothing changed and no new frame is needed; without
  // --info there is no rate to sort by.
  EXPECT_EQ(plain.key({Key::Name::character, "r"}, {120, 24}), ViewAction::none);

  // JSON lines: the numbers' keys and the rates last.
  Watcher lines(options, owners.system());
  Snapshot one = snapshotOf({tcp(1, 5000, est, 10)});
  SnapshotNumbers numbers = numbersOf(one, {{5000, carried(1000, 500, 1)}});
  const std::string json =
      jsonLines(lines.refresh(std::move(one), nullptr, std::move(numbers)), {}, true);
  EXPECT_NE(json.find(R"("remote_interface":null,"receive_queue":10,"send_queue":20,)"),
            std::string::npos)
      << json;
  EXPECT_TRUE(json.ends_with(R"("before":null,"bytes_in_per_second":null,)"
                             R"("bytes_out_per_second":null,"retransmissions_per_refresh":null})"
                             "\n"))
      << json;
}

// The unit is chosen after rounding, so no text reads "1000" or "1000.0k": 999.4 gives 999 but
// 999.5 gives 1.0k, and 999949 gives 999.9k but 999950 gives 1.0M. A half rounds up, 1.25 to 1.3,
// and a negative rate shows as 0.
TEST(WatchRates, RateTextsInPowersOfAThousand) {
  const struct Case {
    double rate;
    std::string_view text;
  } cases[] = {{0, "0"},        {0.4, "0"},       {512, "512"},       {999.4, "999"},
               {999.5, "1.0k"}, {12345, "12.3k"}, {999949, "999.9k"}, {999950, "1.0M"},
               {4.5e6, "4.5M"}, {1.25e9, "1.3G"}, {-1, "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(rateText(c.rate), c.text);
  }
}

// Colours wrap the whole line, green for opened, red for closed and yellow for changed, with the
// reset at its end so that the next line starts plain. The title counts 3 endpoints for 4 rows,
// since the closed one is shown but no longer open.
TEST(WatchView, FitsTheTerminalAndColoursEachChange) {
  WatchView view = viewOf(every(0.5), viewRefresh(4, 1500));
  const std::string frame = view.frame({200, 24}, true, clock, {});
  // Searching backwards from position 0 can match at the start alone, so this checks that the
  // frame begins by moving the cursor home and draws over the old one.
  EXPECT_EQ(frame.rfind("\x1b[H", 0), 0u);
  EXPECT_EQ(frameLines(frame),
            (std::vector<std::string>{
                "20:00:01.123 CET  every 0.5s  3 endpoints  +1 -1 ~1  2025-12-20  iphelper-stat",
                "  Proto  Local Address  Peer Address   State        Dir   Age  PID  Process",
                ("\x1b[32m+ tcp    10.0.0.1:5000  10.0.0.99:443  ESTABLISHED  out  1.5s   10  "
                 "curl\x1b[0m"),
                ("\x1b[31m- tcp    10.0.0.2:5000  10.0.0.99:443  ESTABLISHED  out  1.5s   10  "
                 "curl\x1b[0m"),
                ("\x1b[33m~ tcp    10.0.0.3:5000  10.0.0.99:443  ESTABLISHED  out  1.5s   10  "
                 "curl\x1b[0m"),
                "  tcp    10.0.0.4:5000  10.0.0.99:443  ESTABLISHED  out  1.5s   10  curl",
                "rows 1-4 of 4  q quit  space pause  / search  1-9,0 sort  arrows scroll"}));
  // The first frame marks nothing.
  WatchView fresh(every(1));
  // The refresh does carry marks, and colour is on; they are ignored because this is the view's
  // first update.
  fresh.update(viewRefresh(4));
  for (const auto& line : frameLines(fresh.frame({200, 24}, true, clock, {})))
    EXPECT_EQ(line.find("\x1b[3"), std::string::npos) << line;
}

// 24 rows by 80 and by 60 columns, more rows than fit: the new and the
// closed rows on screen at the top, the counts in the title, what is off
// screen on the last line, every line within the terminal, State, PID and
// Process always there.
TEST(WatchView, ChangesStayInViewHoweverLongTheTable) {
  for (const std::size_t columns : {80u, 60u}) {
    SCOPED_TRACE(columns);
    Refresh r = viewRefresh(200, 1000);
    // The changes among the last rows of the tables' order.
    std::swap(r.rows[0], r.rows[150]);
    // After the three swaps the changed row is at 120, the opened one at 150 and the closed one at
    // 199, far below what the screen shows. That gives the order ~, +, - expected at the top.
    std::swap(r.rows[1], r.rows[199]);
    std::swap(r.rows[2], r.rows[120]);
    // A long IPv6 address, a name with a blank, and one of wide characters.
    const std::uint8_t six[16] = {0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0x78,
                                  0x9a, 0xbc, 0xde, 0xf0, 0x12, 0x34, 0x56, 0x78};
    r.rows[150].entry =
        entryAccess::make(10, ipAddress(six, 16), 5000, ipAddress(six, 16), 443, TCP, est, 0, 0);
    r.rows[199].owner = std::make_shared<const OwnerInfo>(OwnerInfo{"Isolated Web Co", "", ""});
    r.rows[120].owner = std::make_shared<const OwnerInfo>(
        OwnerInfo{"\xe6\x97\xa5\xe6\x9c\xac\xf0\x9f\x98\x80", "", ""});
    WatchView view = viewOf(every(1), r);
    const auto lines = frameLines(view.frame({columns, 24}, false, clock, {}));
    // Of the 24 lines one is the title, one the header and one the position, which leaves 21 for
    // rows.
    ASSERT_EQ(lines.size(), 24u);
    EXPECT_EQ(lines[0].substr(0, 51), "20:00:01.123 CET  every 1s  199 endpoints  +1 -1 ~1");
    EXPECT_NE(lines[1].find("State"), std::string::npos);
    EXPECT_NE(lines[1].find("PID"), std::string::npos);
    EXPECT_NE(lines[1].find("Process"), std::string::npos);
    // The marked rows in the tables' order.
    EXPECT_EQ(lines[2].substr(0, 2), "~ ");
    EXPECT_EQ(lines[3].substr(0, 8), "+ tcp6  ");
    EXPECT_EQ(lines[4].substr(0, 2), "- ");
    // The name has blanks and is therefore quoted. In 60 columns it is cut after the quoting, so
    // the opening quote stays and the ellipsis takes the place of the rest.
    EXPECT_NE(lines[4].find(columns == 80 ? "\"Isolated Web Co\"" : "\"Isolated\xe2\x80\xa6"),
              std::string::npos)
        << lines[4];
    for (const auto& line : lines) {
      // Measured in columns and not bytes: the ellipsis and the wide characters take several bytes
      // each, so the string's size would say nothing about whether the line wraps.
      EXPECT_LE(displayWidth(line), columns) << line;
      EXPECT_EQ(line.find_first_of("\n\r"), std::string::npos);
    }
    for (std::size_t i = 2; i < 23; ++i) {
      EXPECT_NE(lines[i].find("ESTABLISHED"), std::string::npos) << lines[i];
      EXPECT_NE(lines[i].find(" 10  "), std::string::npos) << lines[i];
    }
    // Rows 1 to 21 of 200 leave 179 below. Only the start of the line is compared, since the key
    // hints after it depend on the width.
    EXPECT_EQ(lines[23].substr(0, 37), "rows 1-21 of 200 (0 above, 179 below)");
  }
}

// With keep at 3 a mark is shown at the refresh that made it and, faint, at the next two; the
// third quiet refresh clears it. The view does this by itself, as the quiet refreshes carry no
// marks.
TEST(WatchView, AChangeStaysMarkedForKeepRefreshesFadedAfterTheFirst) {
  Options options = every(1);
  options.watch.keep = 3;
  WatchView view(options);
  view.update(viewRefresh(4));  // the table as it is
  view.update(viewRefresh(4, 1000));
  Refresh quiet = viewRefresh(4, 2000);
  // The closed row is taken out of the refresh, as the tables would no longer have it. That it is
  // still drawn shows that the view keeps its own copy until the mark runs out.
  quiet.rows.erase(quiet.rows.begin() + 1);  // the closed row is not in the tables any more
  for (auto& row : quiet.rows) row.mark = Mark::none;
  quiet.opened = quiet.closed = quiet.changed = 0;
  const auto marks = [&] {
    std::string text;
    // Collects the mark of each coloured line: the character after the "m" that ends the colour
    // code, with "faint" before it when the code starts with 2. The title, the header and unmarked
    // rows have no code and are passed over.
    for (const auto& line : frameLines(view.frame({200, 24}, true, clock, {}))) {
      if (line.starts_with("\x1b[2;")) text += "faint ";
      if (line.starts_with("\x1b[")) text += line.substr(line.find('m') + 1, 1) + " ";
    }
    return text;
  };
  EXPECT_EQ(marks(), "+ - ~ ");
  view.update(quiet);
  // The kept closed row now comes after the others, because it is no longer in the tables' order,
  // hence + ~ - in place of + - ~.
  EXPECT_EQ(marks(), "faint + faint ~ faint - ");
  quiet.time += milliseconds(1000);
  view.update(quiet);
  EXPECT_EQ(marks(), "faint + faint ~ faint - ");
  quiet.time += milliseconds(1000);
  view.update(quiet);
  EXPECT_EQ(marks(), "");
  // Title, header, the three rows left and the last line make 6.
  EXPECT_EQ(frameLines(view.frame({200, 24}, false, clock, {})).size(), 6u);  // the closed one gone
}

// --watch --all-namespaces: the same ends in two namespaces are two
// endpoints, each with its own story; a namespace no longer listed closes
// its rows, and one that cannot be read is told once (the caller's own
// fails the watch). The change lines end with Netns and Unit; the view
// keeps a closed row of one namespace beside the same ends open in another.
TEST(WatchNamespaces, EachNamespaceItsOwnEndpointsAndAGoneOneClosesItsRows) {
  FakeOwners names;
  names.names = {{7, "web"}, {8, "db"}};
  System system = names.system();
  // The answers must stand in the order of the pids asked about, one for each. Pid 7 belongs to
  // web.service; for the rest the look-up fails, and the Unit field shows "-".
  system.services = [](std::span<const std::uint32_t> pids) {
    std::vector<Service> services(pids.size());
    for (std::size_t i = 0; i < pids.size(); ++i) {
      if (pids[i] == 7) services[i].unit = "web.service";
      if (pids[i] != 7) services[i].err = Error("no such process");
    }
    return services;
  };
  Options options = every(1);
  options.allNamespaces = true;
  NamespacesWatcher watcher(options, system);
  NetworkNamespace a, b;
  // The inode sets the two namespaces apart, as the device is the same. Only the first has a name,
  // so the lines show "a" for it and the inode number 200 for the other. It is also marked as the
  // caller's own, which decides below whether an error fails the watch.
  a.device = b.device = 4, a.inode = 100, b.inode = 200, a.name = "a", a.caller = true;
  const auto reads = [&](std::vector<NetworkNamespace> listed, std::int64_t ms,
                         std::vector<Error> errors = {}) {
    NamespaceReads r;
    r.namespaces = listed;
    // Filled up with empty errors, so that a test need not pass any when every namespace can be
    // read.
    errors.resize(listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
      NamespaceSnapshot read;
      read.err = errors[i];
      if (!read.err) read.snapshot = snapshotOf({listener(80, listed[i].inode == 100 ? 7 : 8)}, ms);
      r.tables.push_back(std::move(read));
    }
    return r;
  };
  const Refresh first = watcher.refresh(reads({a, b}, 0));
  ASSERT_EQ(first.rows.size(), 2u);
  EXPECT_EQ(first.opened, 2u);
  EXPECT_EQ(eventLines(first),
            "+ 2025-12-20T19:00:01.123Z tcp 10.0.0.1:80 *:* LISTEN 7 web - 0 - - a web.service\n"
            "+ 2025-12-20T19:00:01.123Z tcp 10.0.0.1:80 *:* LISTEN 8 db - 0 - - 200 -\n");
  WatchView view(options);
  view.update(first);
  const Refresh gone = watcher.refresh(reads({a}, 1000));
  EXPECT_EQ(gone.opened + gone.changed, 0u);
  EXPECT_EQ(gone.closed, 1u);
  EXPECT_EQ(eventLines(gone),
            "- 2025-12-20T19:00:02.123Z tcp 10.0.0.1:80 *:* LISTEN 8 db - 1 - - 200 -\n");
  view.update(gone);
  view.update(watcher.refresh(reads({a}, 1500)));  // quiet: the closed row is kept, marked
  std::string shown;
  for (const auto& line : frameLines(view.frame({200, 24}, false, clock, {})))
    if (line.find("10.0.0.1:80") != std::string::npos) shown += line.substr(0, 1);
  // The first character of each row at that address: "-" for the closed one, which comes first
  // because it is marked, and a blank for the one still open in a.
  EXPECT_EQ(shown, "- ") << "the closed row of 200 stays beside a's open one";
  // Back, and then not readable: told once; the caller's own fails.
  EXPECT_EQ(watcher.refresh(reads({a, b}, 2000)).opened, 1u);
  const Error cannot("cannot enter network namespace 200 without CAP_SYS_ADMIN");
  const Refresh unread = watcher.refresh(reads({a, b}, 3000, {{}, cannot}));
  // A namespace that cannot be read closes its rows, unlike a table that fails in a plain watch,
  // which keeps its endpoints.
  EXPECT_EQ(unread.closed, 1u);
  ASSERT_EQ(unread.errors.size(), 1u);
  EXPECT_FALSE(unread.failed);
  // The same error at the next refresh is not told again.
  EXPECT_TRUE(watcher.refresh(reads({a, b}, 4000, {{}, cannot})).errors.empty());
  const Refresh own = watcher.refresh(reads({a, b}, 5000, {Error("gone"), cannot}));
  EXPECT_TRUE(own.failed);
  // The one row closed now is that of a; the row of 200 was closed at the refresh where it first
  // could not be read.
  EXPECT_EQ(own.closed, 1u);
}

// Drives one view through its keys in a single run, so each step depends on the order, search and
// scroll position left by the steps before it.
TEST(WatchView, KeysSortScrollSearchAndPause) {
  WatchView view = viewOf(every(1), viewRefresh(30, 1000));
  const ViewSize size{80, 10};  // seven rows shown
  const auto key = [&](std::string text) {
    return view.key({Key::Name::character, std::move(text)}, size);
  };
  const auto named = [&](Key::Name name) { return view.key({name, {}}, size); };
  const auto firstRows = [&] {
    // A row starts with two columns for the mark, five for the protocol and a gap of two, so the
    // local address begins at 9. The position line is cut before the key hints.
    std::vector<std::string> rows;
    const auto lines = frameLines(view.frame(size, false, clock, {}));
    // Each row's mark and local address.
    for (std::size_t i = 2; i + 1 < lines.size(); ++i)
      rows.push_back(lines[i].substr(0, 2) + lines[i].substr(9, lines[i].find(':') - 9));
    rows.push_back(lines.back().substr(0, lines.back().find("  q quit")));
    return rows;
  };
  using R = std::vector<std::string>;
  // Marked first, then the tables' order.
  EXPECT_EQ(firstRows(), (R{"+ 10.0.0.1", "- 10.0.0.2", "~ 10.0.0.3", "  10.0.0.4", "  10.0.0.5",
                            "  10.0.0.6", "  10.0.0.7", "rows 1-7 of 30 (0 above, 23 below)"}));
  // A page is the seven rows on screen, so the first row goes from 1 to 8. The three marked rows
  // are then out of sight, and the last line says so.
  EXPECT_EQ(named(Key::Name::pageDown), ViewAction::redraw);
  EXPECT_EQ(firstRows().back(), "rows 8-14 of 30 (7 above, 16 below, 3 marked above)");
  EXPECT_EQ(named(Key::Name::end), ViewAction::redraw);
  EXPECT_EQ(firstRows().back(), "rows 24-30 of 30 (23 above, 0 below, 3 marked above)");
  (void)named(Key::Name::up);
  EXPECT_EQ(firstRows().back(), "rows 23-29 of 30 (22 above, 1 below, 3 marked above)");
  (void)named(Key::Name::home);
  // 2: by the local address; again: the other way. The marked rows stay first.
  EXPECT_EQ(key("2"), ViewAction::redraw);
  EXPECT_EQ(key("2"), ViewAction::redraw);
  EXPECT_EQ(firstRows(), (R{"~ 10.0.0.3", "- 10.0.0.2", "+ 10.0.0.1", "  10.0.0.30", "  10.0.0.29",
                            "  10.0.0.28", "  10.0.0.27", "rows 1-7 of 30 (0 above, 23 below)"}));
  EXPECT_NE(frameLines(view.frame(size, false, clock, {}))[0].find("by local, largest first"),
            std::string::npos);
  // /: the rows that hold the text, as it is typed; q is text then.
  EXPECT_EQ(key("/"), ViewAction::redraw);
  for (const char* c : {"0", ".", "0", ".", "1", "q"}) EXPECT_EQ(key(c), ViewAction::redraw);
  EXPECT_EQ(frameLines(view.frame(size, false, clock, {})).back(),
            "/0.0.1q_  (Enter keeps it, Esc clears it)");
  (void)named(Key::Name::backspace);
  (void)named(Key::Name::enter);
  EXPECT_EQ(firstRows(),
            (R{"+ 10.0.0.1", "  10.0.0.19", "  10.0.0.18", "  10.0.0.17", "  10.0.0.16",
               "  10.0.0.15", "  10.0.0.14", "rows 1-7 of 11 (0 above, 4 below)"}));
  EXPECT_NE(frameLines(view.frame(size, false, clock, {}))[0].find("/0.0.1: 11"),
            std::string::npos);
  EXPECT_EQ(named(Key::Name::escape), ViewAction::redraw);
  EXPECT_EQ(firstRows().back(), "rows 1-7 of 30 (0 above, 23 below)");
  // Space pauses and goes on; q quits.
  EXPECT_EQ(key(" "), ViewAction::pause);
  EXPECT_TRUE(view.paused());
  EXPECT_NE(frameLines(view.frame(size, false, clock, {}))[0].find("PAUSED"), std::string::npos);
  EXPECT_EQ(key(" "), ViewAction::pause);
  EXPECT_FALSE(view.paused());
  // Here q quits, as the search has been closed; while it was open the same key was text.
  EXPECT_EQ(key("q"), ViewAction::quit);
}

// In TIME_WAIT the kernel gives no owner, so the row has pid 0 and a null owner, and the story
// alone remembers who had it. The PID column shows what the tables say now, and the Process column
// the earlier pid and name.
TEST(WatchView, ARowThatLostItsOwnerShowsTheOneItHad) {
  Refresh r = viewRefresh(1, 1000);
  r.rows[0].entry = tcp(1, 5000, timeWait, 0);
  r.rows[0].owner = nullptr;
  r.rows[0].story.wasPid = 8754;
  r.rows[0].story.wasOwner = std::make_shared<const OwnerInfo>(OwnerInfo{"python3", "", ""});
  WatchView view = viewOf(every(1), r);
  const auto lines = frameLines(view.frame({200, 24}, false, clock, {}));
  EXPECT_EQ(lines[2],
            "+ tcp    10.0.0.1:5000  10.0.0.99:443  TIME_WAIT  out  1.0s    0  was 8754 "
            "python3");
}

// --cmdline: the Command column last, escaped, and the first to go where
// the terminal is narrow.
TEST(WatchView, TheCommandLineIsLastAndTheFirstToGo) {
  Refresh r = viewRefresh(1, 1000);
  // The backslash in the command line is doubled in the view, so that an escaped control character
  // cannot be mistaken for text that was there.
  r.rows[0].owner =
      std::make_shared<const OwnerInfo>(OwnerInfo{"curl", "/usr/bin/curl", "", "curl -s C:\\a"});
  Options options = every(1);
  options.commandLine = true;
  WatchView view = viewOf(options, r);
  const auto wide = frameLines(view.frame({200, 24}, false, clock, {}));
  EXPECT_EQ(wide[1],
            "  Proto  Local Address  Peer Address   State        Dir   Age  PID  Process  Command");
  EXPECT_EQ(wide[2],
            "+ tcp    10.0.0.1:5000  10.0.0.99:443  ESTABLISHED  out  1.0s   10  curl     "
            "curl -s C:\\\\a");
  // 80 columns: the command goes before the age does.
  const auto narrow = frameLines(view.frame({80, 24}, false, clock, {}));
  // Without the command the row takes 75 columns. In 80 that leaves 3 for it after the gap, too
  // few, so it goes and the age can stay.
  EXPECT_EQ(narrow[2], "+ tcp    10.0.0.1:5000  10.0.0.99:443  ESTABLISHED  out  1.0s   10  curl");
}

// The title's +1 -1 counts endpoints, while the Change column compares the counts of a row:
// CLOSE_WAIT goes from 1 to 2 and UDP from 1 to 0. The overall total is 2 both times, so its
// change is left blank.
TEST(WatchView, TheSummaryWithItsChanges) {
  Options options = every(1);
  options.watch.summary = true;
  FakeOwners owners;
  Watcher watcher(options, owners.system());
  SummaryWatcher summaries(false);
  WatchView view(options);
  const auto step = [&](Snapshot s) {
    const Refresh r = watcher.refresh(std::move(s), nullptr);
    // The summary is worked out first, since the view takes the rows from it and the time and
    // counts of the title from the refresh.
    view.update(summaries.update(r), r);
    return frameLines(view.frame({80, 24}, false, clock, {}));
  };
  (void)step(snapshotOf({tcp(1, 5000, TcpState::CloseWait, 0), udp(53, 0)}));
  const auto lines = step(snapshotOf(
      {tcp(1, 5000, TcpState::CloseWait, 0), tcp(2, 5001, TcpState::CloseWait, 0)}, 1000));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       // Cut at the terminal's width.
                       ("20:00:01.123 CET  every 1s  2 endpoints  +1 -1 ~0  summary  2025-12-20  "
                        "iphelper"),
                       "  Proto  State       IPv4  IPv6  Total  Change",
                       "+ tcp    CLOSE_WAIT     2     0      2      +1",
                       "- udp    -              0     0      0      -1",
                       "  all    -              2     0      2",
                       "rows 1-3 of 3  q quit  space pause  arrows scroll"}));
}

// A fake world for the loop: snapshots as asked, a clock that the waits
// move, and what each wait gives.
struct FakeWorld {
  // The last snapshot is given again once the list is used up, so a test lists only those that
  // differ; there has to be at least one.
  std::vector<Snapshot> snapshots;
  std::size_t taken = 0;
  // Starts at the clock's zero point, so a deadline reads directly as the time since the watch
  // began.
  std::chrono::steady_clock::time_point clock{};
  std::vector<std::chrono::steady_clock::duration> waits;
  std::map<std::size_t, Woken> wakes;  // by wait, from 1: what wakes it instead of its deadline
  // The high default is a stop for a loop that would otherwise go on for ever; a test that wants
  // an earlier end sets it.
  std::size_t stopAtWait = 1000;
  // The index, from 0, of the first write that fails. Writes after it fail too, because a failed
  // block is not added to the list.
  std::size_t failWrite = 1000;
  std::size_t closesTaken = 0, suspended = 0;
  std::vector<std::string> written, errors;

  // The functions work on this object through a pointer, so the world has to outlive the WatchIo,
  // and a test can read the counts and texts after the run.
  WatchIo io() {
    WatchIo io;
    io.snapshot = [this](SnapshotNumbers*) {
      Snapshot s = snapshots[std::min(taken, snapshots.size() - 1)];
      ++taken;
      clock += milliseconds(30);  // a refresh takes time
      return s;
    };
    io.closed = [this] {
      ++closesTaken;
      return std::optional(CloseFeed::Closed{});
    };
    io.now = [this] { return clock; };
    io.wait = [this](std::chrono::steady_clock::time_point deadline) {
      waits.push_back(deadline - std::chrono::steady_clock::time_point{});
      // A wait that is woken early leaves the clock alone, as the deadline has not come. Otherwise
      // the clock moves to the deadline, but not back when that has already passed.
      if (const auto at = wakes.find(waits.size()); at != wakes.end()) return at->second;
      clock = std::max(clock, deadline);
      return Woken{waits.size() < stopAtWait ? Woken::Why::deadline : Woken::Why::stop, {}};
    };
    io.size = [] { return ViewSize{80, 24}; };
    io.suspend = [this] { ++suspended; };
    io.out = [this](std::string_view block) {
      if (written.size() == failWrite) return false;
      written.emplace_back(block);
      return true;
    };
    io.error = [this](std::string_view line) { errors.emplace_back(line); };
    io.system.owner = [](std::uint32_t) { return Owner{"", "", Error("none")}; };
    return io;
  }
};

// The middle refresh cannot read the UDP table: it writes nothing and gives one error, and the
// watch is reported as failed even though the last refresh went well. There are two waits for
// three refreshes, as none follows the last.
TEST(WatchLoop, RefreshesOnItsCadenceUntilTheCount) {
  FakeWorld world;
  world.snapshots = {snapshotOf({udp(53, 0)}), snapshotOf({udp(53, 0)}, 250, true),
                     snapshotOf({udp(54, 0)}, 500)};
  Options options;
  options.watch.seconds = 0.25;
  options.watch.count = 3;
  auto io = world.io();
  const WatchEnd end = runWatch(options, WatchOutput::events, false, io);
  EXPECT_TRUE(end.failed);
  EXPECT_FALSE(end.outputStopped);
  EXPECT_EQ(world.taken, 3u);
  // The deadlines keep to the start's cadence, whatever a refresh takes.
  EXPECT_EQ(world.waits, (std::vector<std::chrono::steady_clock::duration>{milliseconds(250),
                                                                           milliseconds(500)}));
  EXPECT_EQ(world.errors,
            std::vector<std::string>{"unexpected error: The parameter is incorrect."});
  EXPECT_EQ(world.written,
            (std::vector<std::string>{
                "+ 2025-12-20T19:00:01.123Z udp 10.0.0.1:53 *:* - 0 - - 0 - -\n",
                "+ 2025-12-20T19:00:01.623Z udp 10.0.0.1:54 *:* - 0 - - 0 - -\n"
                "- 2025-12-20T19:00:01.623Z udp 10.0.0.1:53 *:* - 0 - - 0.5 - -\n"}));
}

// Two ways to end, each in a world of its own: a stop during the second wait, and a write that is
// refused.
TEST(WatchLoop, EndsAtAStopOrAFailedWriteAndRestoresTheScreen) {
  Options options;
  {
    FakeWorld world;
    world.snapshots = {snapshotOf({udp(53, 0)}), snapshotOf({}, 1000, true)};
    world.stopAtWait = 2;
    auto io = world.io();
    const WatchEnd end = runWatch(options, WatchOutput::view, true, io);
    EXPECT_TRUE(end.failed);
    EXPECT_EQ(world.taken, 2u);
    // The four blocks are the code that takes the screen, a frame for each of the two refreshes,
    // and the code that gives the screen back. The last must come at a stop as well, or the shell
    // would be left on the view's screen.
    ASSERT_EQ(world.written.size(), 4u);
    EXPECT_EQ(world.written.front(), enterScreen);
    EXPECT_EQ(world.written.back(), leaveScreen);
    // The first frame marks nothing: the table as it is.
    EXPECT_EQ(world.written[1].find("\x1b[32m"), std::string::npos);
    // The row starts with two blanks where a mark would stand.
    EXPECT_NE(world.written[1].find("\n  udp "), std::string::npos);
    // The view's errors wait until the screen is back.
    EXPECT_EQ(world.errors,
              std::vector<std::string>{"unexpected error: The parameter is incorrect."});
  }
  {
    FakeWorld world;
    world.snapshots = {snapshotOf({udp(53, 0)}), snapshotOf({}, 1000)};
    // The opened line of the first refresh is written as block 0; the closed line of the second is
    // the one refused, which is why two snapshots are taken.
    world.failWrite = 1;
    auto io = world.io();
    const WatchEnd end = runWatch(options, WatchOutput::json, false, io);
    EXPECT_TRUE(end.outputStopped);
    EXPECT_EQ(world.taken, 2u);  // the first refresh gave nothing to write
  }
}

// Each wait is either woken as listed or reaches its deadline. Waits 2 and 4 are not listed: the
// first of them passes while paused, without a refresh, and the other brings the second refresh,
// right after the pause ends.
TEST(WatchLoop, TheViewsKeysAndTheTerminalsTurnsBetweenRefreshes) {
  FakeWorld world;
  world.snapshots = {snapshotOf({udp(53, 0)})};
  const auto keys = [](std::string text) {
    return Woken{Woken::Why::keys, {{Key::Name::character, std::move(text)}}};
  };
  // A pause: the deadline passes without a refresh, the reports are taken
  // still; going on refreshes at once. Ctrl-Z gives the screen back and
  // takes it again; q quits.
  world.wakes = {{1, keys(" ")},
                 {3, keys(" ")},
                 {5, Woken{Woken::Why::suspend, {}}},
                 {6, Woken{Woken::Why::resized, {}}},
                 {7, keys("q")}};
  Options options;
  auto io = world.io();
  const WatchEnd end = runWatch(options, WatchOutput::view, false, io);
  EXPECT_FALSE(end.outputStopped);
  EXPECT_EQ(world.taken, 2u);        // the first, and the one after the pause
  // Reports go on being taken during a pause so that they do not pile up in the feed, and none is
  // lost to the refresh that follows.
  EXPECT_EQ(world.closesTaken, 3u);  // at both refreshes, and at the deadline while paused
  EXPECT_EQ(world.suspended, 1u);
  std::vector<std::string> what;
  // Names each block written: the two screen codes by their exact text, and the rest as frames,
  // told apart by the word PAUSED in the title.
  for (const auto& w : world.written) {
    if (w == enterScreen) {
      what.emplace_back("enter");
    } else if (w == leaveScreen) {
      what.emplace_back("leave");
    } else {
      what.emplace_back(w.find("PAUSED") != std::string::npos ? "paused" : "frame");
    }
  }
  // After the paused frame comes one for going on and one for the refresh. The suspend gives the
  // pair leave and enter with a new frame, since the shell has used the terminal meanwhile; the
  // resize draws again, and q leaves for good.
  EXPECT_EQ(what, (std::vector<std::string>{"enter", "frame", "paused", "frame", "frame", "leave",
                                            "enter", "frame", "frame", "leave"}));
}

}  // namespace
}  // namespace iphelper::stat
