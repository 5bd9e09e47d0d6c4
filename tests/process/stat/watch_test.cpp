// iphelper-stat --watch on fake snapshots and a fake clock: its options, the
// refreshes' marks and names, the change lines, JSON lines, the terminal
// frame and the loop's ends.

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process/iphelper/internal.h"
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
connectionEntry udp(std::uint16_t port, std::int64_t pid) {
  return entryAccess::make(pid, v4(1), port, {}, 0, UDP, TcpState::None, 0, 0);
}

constexpr auto est = TcpState::Established;
const system_clock::time_point t0 = system_clock::time_point(milliseconds(1'766'257'201'123));

Snapshot snapshotOf(const std::vector<connectionEntry>& entries, std::int64_t msAfter = 0,
                    bool udpFails = false) {
  Snapshot s;
  s.time = t0 + milliseconds(msAfter);
  for (const auto& e : entries) {
    if (e.Protocol() == UDP) {
      s.tables[2].listeners.push_back(e);
    } else {
      s.tables[0].connections.push_back(e);
    }
  }
  if (udpFails) s.tables[2] = {{}, {}, Error("unexpected error: The parameter is incorrect.")};
  return s;
}

// Owner names from a table; every look-up counted.
struct FakeOwners {
  std::map<std::uint32_t, std::string> names;
  std::map<std::uint32_t, int> lookups;
  System system() {
    System s;
    s.owner = [this](std::uint32_t pid) -> Owner {
      ++lookups[pid];
      const auto at = names.find(pid);
      if (at == names.end()) return {"", "", Error("no such process")};
      return {at->second, "/bin/" + at->second, {}};
    };
    return s;
  }
};

ParsedOptions parse(std::vector<const char*> args) {
  args.insert(args.begin(), "iphelper-stat");
  return parseOptions(static_cast<int>(args.size()), args.data());
}

TEST(WatchOptions, TakeSecondsCountEventsAndColour) {
  const struct Case {
    std::vector<const char*> args;
    double seconds;
    std::uint64_t count;
    bool events;
    Color color;
  } cases[] = {
      {{"--watch"}, 1, 0, false, Color::automatic},
      {{"--watch=0.1", "--count", "3"}, 0.1, 3, false, Color::automatic},
      {{"--watch=2.5", "--events", "--color=never", "-t"}, 2.5, 0, true, Color::never},
      {{"--color", "always", "--watch=86400"}, 86400, 0, false, Color::always},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const ParsedOptions parsed = parse(c.args);
    ASSERT_EQ(parsed.action, Action::run) << parsed.error;
    EXPECT_EQ(parsed.options.mode, Mode::watch);
    EXPECT_EQ(parsed.options.watch.seconds, c.seconds);
    EXPECT_EQ(parsed.options.watch.count, c.count);
    EXPECT_EQ(parsed.options.watch.events, c.events);
    EXPECT_EQ(parsed.options.watch.color, c.color);
  }
  EXPECT_EQ(parse({"-t"}).options.mode, Mode::list);
}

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
      {{"--count", "2"}, "option '--count' needs --watch"},
      {{"--events"}, "option '--events' needs --watch"},
      {{"--color=never"}, "option '--color' needs --watch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const ParsedOptions parsed = parse(c.args);
    EXPECT_EQ(parsed.action, Action::usageError);
    EXPECT_EQ(parsed.error,
              std::string("iphelper-stat: ") + c.error + "; see 'iphelper-stat --help'\n");
  }
}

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

TEST(WatchRefresh, MarksEachChangeOnceWithTheNamesItWasSeenWith) {
  FakeOwners owners;
  owners.names = {{10, "curl"}, {11, "wget"}, {20, "dns\x7f"}};  // DEL escaped as the table does
  Options options;
  Watcher watcher(options, owners.system());
  const auto lines = [&](Snapshot s) { return eventLines(watcher.refresh(std::move(s), nullptr)); };
  // The first refresh gives every endpoint as opened.
  EXPECT_EQ(lines(snapshotOf({tcp(1, 5000, est, 10), udp(53, 20)})),
            "+ 2025-12-20T19:00:01.123Z tcp 10.0.0.1:5000 10.0.0.99:443 ESTABLISHED 10 curl\n"
            "+ 2025-12-20T19:00:01.123Z udp 10.0.0.1:53 *:* - 20 dns\\x7f\n");
  // The owner goes: its endpoint, still there, keeps the name it was seen with.
  owners.names.erase(10);
  EXPECT_EQ(lines(snapshotOf({tcp(1, 5000, est, 10), udp(53, 20)}, 1000)), "");
  EXPECT_EQ(
      lines(snapshotOf({tcp(1, 5000, TcpState::FinWait1, 10), tcp(2, 5001, est, 11)}, 2000)),
      "~ 2025-12-20T19:00:03.123Z tcp 10.0.0.1:5000 10.0.0.99:443 ESTABLISHED->FIN_WAIT1 10 curl\n"
      "+ 2025-12-20T19:00:03.123Z tcp 10.0.0.2:5001 10.0.0.99:443 ESTABLISHED 11 wget\n"
      "- 2025-12-20T19:00:03.123Z udp 10.0.0.1:53 *:* - 20 dns\\x7f\n");
  EXPECT_EQ(lines(snapshotOf({tcp(1, 5000, TcpState::FinWait1, 0), tcp(2, 5001, est, 11)}, 3000)),
            "~ 2025-12-20T19:00:04.123Z tcp 10.0.0.1:5000 10.0.0.99:443 FIN_WAIT1 10->0\n");
  EXPECT_EQ(lines(snapshotOf({}, 4000)),
            "- 2025-12-20T19:00:05.123Z tcp 10.0.0.1:5000 10.0.0.99:443 FIN_WAIT1 0\n"
            "- 2025-12-20T19:00:05.123Z tcp 10.0.0.2:5001 10.0.0.99:443 ESTABLISHED 11 wget\n");
  // Each pid looked up when it first showed, never again while it held endpoints.
  EXPECT_EQ(owners.lookups, (std::map<std::uint32_t, int>{{10, 1}, {11, 1}, {20, 1}}));
}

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
  EXPECT_FALSE(back.failed);
  EXPECT_EQ(eventLines(back),
            "+ 2025-12-20T19:00:04.123Z udp 10.0.0.1:54 *:* - 0\n"
            "- 2025-12-20T19:00:04.123Z udp 10.0.0.1:53 *:* - 0\n");
}

TEST(WatchRefresh, ReportedClosesAddOnlyWhatNoRefreshSaw) {
  FakeOwners owners;
  owners.names = {{10, "curl"}};
  Options options;
  options.filter.udp = false;  // the filter applies to reported closes too
  Watcher watcher(options, owners.system());
  (void)watcher.refresh(snapshotOf({tcp(1, 5000, est, 10), tcp(2, 5001, est, 10)}), nullptr);
  CloseFeed::Closed closed;
  const auto reported = [](std::uint8_t last, std::uint16_t port) {
    return entryAccess::make(0, v4(last), port, v4(99), 443, TCP, TcpState::Closed, 0, 0);
  };
  closed.endpoints = {reported(1, 5000),  // seen: the difference tells it, with its owner
                      reported(2, 5001),  // still in the table (TIME_WAIT): not closed
                      reported(3, 6000),  // never seen: closed between two refreshes
                      udp(53, 0)};
  closed.lost = true;
  const Refresh r =
      watcher.refresh(snapshotOf({tcp(2, 5001, TcpState::TimeWait, 0)}, 1000), &closed);
  EXPECT_TRUE(r.lost);
  EXPECT_EQ(
      eventLines(r),
      "~ 2025-12-20T19:00:02.123Z tcp 10.0.0.2:5001 10.0.0.99:443 ESTABLISHED->TIME_WAIT 10->0\n"
      "- 2025-12-20T19:00:02.123Z tcp 10.0.0.1:5000 10.0.0.99:443 ESTABLISHED 10 curl\n"
      "- 2025-12-20T19:00:02.123Z tcp 10.0.0.3:6000 10.0.0.99:443 CLOSED 0\n");
  const std::string json = jsonLines(r, {});
  EXPECT_EQ(
      json.substr(0, json.find("\"before\"")),
      R"({"time":"2025-12-20T19:00:02.123Z","event":"changed","protocol":"tcp","family":4,)"
      R"("local_address":"10.0.0.2","local_port":5001,"remote_address":"10.0.0.99","remote_port":443,)"
      R"("state":"TIME_WAIT","pid":0,"process":null,"user":null,"path":null,"local_scope_id":null,)"
      R"("local_interface":null,"remote_scope_id":null,"remote_interface":null,)");
  EXPECT_NE(
      json.find(
          R"(,"before":{"protocol":"tcp","family":4,"local_address":"10.0.0.2","local_port":5001,)"
          R"("remote_address":"10.0.0.99","remote_port":443,"state":"ESTABLISHED","pid":10,)"
          R"("process":"curl","user":null,"path":"/bin/curl","local_scope_id":null,)"
          R"("local_interface":null,"remote_scope_id":null,"remote_interface":null}})"
          "\n"),
      std::string::npos);
  // The socket that left its table is destroyed later: it closed once.
  CloseFeed::Closed later;
  later.endpoints = {reported(1, 5000)};
  EXPECT_EQ(
      eventLines(watcher.refresh(snapshotOf({tcp(2, 5001, TcpState::TimeWait, 0)}, 2000), &later)),
      "");
  // A TIME_WAIT endpoint leaves its table with no report to wait for: a new
  // connection on the same ends, seen only by its report, closed.
  CloseFeed::Closed none;
  EXPECT_EQ(eventLines(watcher.refresh(snapshotOf({}, 3000), &none)),
            "- 2025-12-20T19:00:04.123Z tcp 10.0.0.2:5001 10.0.0.99:443 TIME_WAIT 0\n");
  CloseFeed::Closed again;
  again.endpoints = {reported(2, 5001)};
  EXPECT_EQ(eventLines(watcher.refresh(snapshotOf({}, 4000), &again)),
            "- 2025-12-20T19:00:05.123Z tcp 10.0.0.2:5001 10.0.0.99:443 CLOSED 0\n");
}

TEST(WatchRefresh, FiltersApplyToEitherSideOfAChange) {
  FakeOwners owners;
  const ParsedOptions parsed = parse({"--watch", "--state", "ESTABLISHED"});
  Watcher watcher(parsed.options, owners.system());
  (void)watcher.refresh(snapshotOf({tcp(1, 5000, TcpState::SynSent, 0), tcp(2, 5001, est, 0)}),
                        nullptr);
  const Refresh r = watcher.refresh(
      snapshotOf({tcp(1, 5000, est, 0), tcp(2, 5001, TcpState::CloseWait, 0)}, 1000), nullptr);
  EXPECT_EQ(
      eventLines(r),
      "~ 2025-12-20T19:00:02.123Z tcp 10.0.0.1:5000 10.0.0.99:443 SYN_SENT->ESTABLISHED 0\n"
      "~ 2025-12-20T19:00:02.123Z tcp 10.0.0.2:5001 10.0.0.99:443 ESTABLISHED->CLOSE_WAIT 0\n");
  EXPECT_EQ(r.open, 1u);
}

Options every(double seconds) {
  Options options;
  options.watch.seconds = seconds;
  return options;
}

Refresh viewRefresh(std::size_t rows) {
  Refresh r;
  r.time = t0;
  for (std::size_t i = 0; i < rows; ++i) {
    WatchRow row;
    row.entry = tcp(static_cast<std::uint8_t>(i + 1), 5000, est, 10);
    row.mark = i == 0 ? Mark::opened : i == 1 ? Mark::closed : i == 2 ? Mark::changed : Mark::none;
    r.rows.push_back(row);
  }
  r.open = rows - 1, r.opened = 1, r.closed = 1, r.changed = 1;
  return r;
}

// The frame's lines without the cursor and clearing sequences.
std::vector<std::string> frameLines(const std::string& frame) {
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
  lines.push_back(text.substr(at));
  return lines;
}

TEST(WatchView, FitsTheTerminalAndColoursEachChange) {
  const std::string frame = frameText(viewRefresh(4), every(0.5), {200, 24}, true, {});
  EXPECT_EQ(frame.rfind("\x1b[H", 0), 0u);
  EXPECT_EQ(frameLines(frame),
            (std::vector<std::string>{
                "19:00:01.123 UTC  every 0.5s  3 endpoints  +1 -1 ~1  2025-12-20  iphelper-stat",
                "  Proto  Local Address  Peer Address   State        PID  Process",
                "\x1b[32m+ tcp    10.0.0.1:5000  10.0.0.99:443  ESTABLISHED   10  -\x1b[0m",
                "\x1b[31m- tcp    10.0.0.2:5000  10.0.0.99:443  ESTABLISHED   10  -\x1b[0m",
                "\x1b[33m~ tcp    10.0.0.3:5000  10.0.0.99:443  ESTABLISHED   10  -\x1b[0m",
                "  tcp    10.0.0.4:5000  10.0.0.99:443  ESTABLISHED   10  -"}));
  // Cut to 6 rows and 12 columns, without colour: the rest counted on the last line.
  EXPECT_EQ(frameLines(frameText(viewRefresh(10), every(1), {12, 6}, false, {})),
            (std::vector<std::string>{"19:00:01.123", "  Proto  Loc", "+ tcp    10.",
                                      "- tcp    10.", "~ tcp    10.", "... 7 more n"}));
  // Each row on one line of its own, none past the last.
  const std::string exact = frameText(viewRefresh(4), every(1), {80, 6}, false, {});
  EXPECT_EQ(frameLines(exact).size(), 6u);
  EXPECT_EQ(exact.substr(exact.size() - 6), "\x1b[K\x1b[J");
}

TEST(WatchView, CutsAWideCharacterWhole) {
  Refresh r = viewRefresh(1);
  const OwnerInfo owner{"d\xc3\xa9mon", "", ""};  // "démon"
  r.rows[0].owner = &owner;
  const auto lines = frameLines(frameText(r, every(1), {59, 10}, false, {}));
  ASSERT_EQ(lines.size(), 3u);
  // The row's 59th character is the "é", two bytes.
  EXPECT_EQ(lines[2].substr(lines[2].size() - 3), "d\xc3\xa9");
}

// A fake world for the loop: snapshots as asked, a clock that the waits move.
struct FakeWorld {
  std::vector<Snapshot> snapshots;
  std::size_t taken = 0;
  std::chrono::steady_clock::time_point clock{};
  std::vector<std::chrono::steady_clock::duration> waits;
  std::size_t stopAtWait = 1000;
  std::size_t failWrite = 1000;
  std::vector<std::string> written, errors;

  WatchIo io() {
    WatchIo io;
    io.snapshot = [this] {
      Snapshot s = snapshots[std::min(taken, snapshots.size() - 1)];
      ++taken;
      clock += milliseconds(30);  // a refresh takes time
      return s;
    };
    io.now = [this] { return clock; };
    io.wait = [this](std::chrono::steady_clock::time_point deadline) {
      waits.push_back(deadline - std::chrono::steady_clock::time_point{});
      clock = std::max(clock, deadline);
      return waits.size() < stopAtWait;
    };
    io.size = [] { return ViewSize{80, 24}; };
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
            (std::vector<std::string>{"+ 2025-12-20T19:00:01.123Z udp 10.0.0.1:53 *:* - 0\n",
                                      "+ 2025-12-20T19:00:01.623Z udp 10.0.0.1:54 *:* - 0\n"
                                      "- 2025-12-20T19:00:01.623Z udp 10.0.0.1:53 *:* - 0\n"}));
}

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
    ASSERT_EQ(world.written.size(), 4u);
    EXPECT_EQ(world.written.front(), enterScreen);
    EXPECT_EQ(world.written.back(), leaveScreen);
    // The first frame marks nothing: the table as it is.
    EXPECT_EQ(world.written[1].find("\x1b[32m"), std::string::npos);
    EXPECT_NE(world.written[1].find("\n  udp "), std::string::npos);
    // The view's errors wait until the screen is back.
    EXPECT_EQ(world.errors,
              std::vector<std::string>{"unexpected error: The parameter is incorrect."});
  }
  {
    FakeWorld world;
    world.snapshots = {snapshotOf({udp(53, 0)}), snapshotOf({}, 1000)};
    world.failWrite = 1;
    auto io = world.io();
    const WatchEnd end = runWatch(options, WatchOutput::json, false, io);
    EXPECT_TRUE(end.outputStopped);
    EXPECT_EQ(world.taken, 2u);  // the first refresh gave nothing to write
  }
}

}  // namespace
}  // namespace iphelper::stat
