#pragma once

// iphelper-stat --watch: refreshes of the four tables, each compared with the
// one before, shown as a terminal view redrawn in place, as change lines or
// as JSON lines, or as a summary. The loop takes its snapshots, closes,
// waits and output as parameters, so that tests drive it with fakes and a
// fake clock.

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <iphelper/snapshot.h>

#include "process/stat/endpoint_text.h"
#include "process/stat/keys.h"
#include "process/stat/stat.h"

namespace iphelper::stat {

// What a refresh says of a row: unchanged, or opened, closed or changed since
// the refresh before. The character is the row's mark.
enum class Mark : char { none = ' ', opened = '+', closed = '-', changed = '~' };

// Which side began a connection: inbound (accepted on a local listening
// port), outbound (connected from here); none for listeners and UDP
// sockets without a peer.
enum class Direction : std::uint8_t { none, in, out };
// "in", "out", or "" for none.
[[nodiscard]] std::string_view directionText(Direction direction) noexcept;

// What the watch knows of an endpoint beyond one refresh.
struct Story {
  Direction direction = Direction::none;
  // When a refresh first saw it; none for one seen only in a close report.
  std::optional<std::chrono::system_clock::time_point> firstSeen;
  // The last owner seen, where the endpoint has none now (pid 0: TIME_WAIT,
  // closed, or out of reach); 0 and none otherwise.
  std::int64_t wasPid = 0;
  std::shared_ptr<const OwnerInfo> wasOwner;
  // Opened and closed between two refreshes: seen only in a close report.
  bool brief = false;

  // The time from the first sight to `now`; none for a brief one.
  [[nodiscard]] std::optional<std::chrono::system_clock::duration> lifetime(
      std::chrono::system_clock::time_point now) const {
    if (!firstSeen) return std::nullopt;
    return now - *firstSeen;
  }
};

// What a connection carried between the refresh that last read its
// numbers and this one: bytes per second received and sent (acknowledged),
// and the segments retransmitted meanwhile. None where either refresh read
// no numbers of it, or its totals went back (another socket of the same ends).
struct Rates {
  std::optional<double> in, out;
  std::optional<std::uint64_t> retransmissions;
};

// One row of a refresh; `before` is the endpoint as it was, for changed. A
// row holds its owners and its numbers, so that it may outlive the refresh.
struct WatchRow {
  connectionEntry entry;
  std::shared_ptr<const OwnerInfo> owner;  // none where unknown
  Mark mark = Mark::none;
  connectionEntry before;
  std::shared_ptr<const OwnerInfo> beforeOwner;
  Story story;
  std::shared_ptr<const ConnectionStatistics> statistics = {};  // none where not read (-i)
  Rates rates = {};
  // With --all-namespaces: the namespace it is in, and its owner's service.
  std::shared_ptr<const NetworkNamespace> netns = {};
  std::shared_ptr<const Service> service = {};

  [[nodiscard]] Endpoint endpoint() const noexcept {
    return {&entry, owner.get(), statistics.get(), netns.get(), service.get()};
  }
  [[nodiscard]] Endpoint beforeEndpoint() const noexcept {
    return {&before, beforeOwner.get(), nullptr, netns.get(), service.get()};
  }
  // Its namespace's inode; 0 without one. Rows of two namespaces may have
  // the same ends.
  [[nodiscard]] std::uint64_t netnsInode() const noexcept { return netns ? netns->inode : 0; }
};

// What one refresh found, of the endpoints that the options list.
struct Refresh {
  std::chrono::system_clock::time_point time;
  // The endpoints of the snapshot in collect's order, each table's closed
  // ones after its open ones.
  std::vector<WatchRow> rows;
  std::size_t open = 0, opened = 0, closed = 0, changed = 0;
  std::vector<Error> errors;  // tables that could not be read, first time in a row only
  bool failed = false;        // some table could not be read
  bool lost = false;          // the close feed lost reports
};

// The state between refreshes: the last snapshot read without error (table
// by table), the owners of its endpoints and each endpoint's story. A pid's
// owner is looked up when the pid first shows and kept while it holds some
// endpoint; an endpoint that loses its owner (TIME_WAIT) keeps the last one
// as `was`, and the filter's --pid and --name match it by that owner. The
// first refresh gives every endpoint as opened.
//
// Each endpoint is opened once and closed once, in that order, whatever the
// order in which the close reports and the refreshes see it: a report of an
// endpoint that no refresh saw is held until the next refresh, which tells
// it opened where its socket is still in a table (TIME_WAIT), else opened
// and closed together (a brief row); `flush` tells those held at the end.
class Watcher {
 public:
  // How long an endpoint that left its table waits for the report of its
  // socket's destruction (a process may hold a closed socket that long).
  static constexpr std::chrono::seconds leftTablesKept{600};
  static constexpr std::size_t leftTablesMax = 4096;

  Watcher(Options options, System system);

  // The refresh of `snapshot` with the endpoints that `closed` reports, and
  // the numbers of the snapshot's endpoints where they were read; the
  // connections' rates from the numbers of the refresh before, over the
  // snapshots' times.
  [[nodiscard]] Refresh refresh(Snapshot snapshot, const CloseFeed::Closed* closed,
                                SnapshotNumbers numbers = {});
  // The reports still held, as brief rows at the time of the last refresh.
  [[nodiscard]] Refresh flush();

 private:
  // What is kept of an endpoint while some table holds it.
  struct Known {
    std::chrono::system_clock::time_point firstSeen;
    Direction direction = Direction::none;
    std::int64_t lastPid = 0;
    std::shared_ptr<const OwnerInfo> lastOwner;
    std::uint64_t seen = 0;  // the last refresh that saw it
    // The totals of the last refresh that read its numbers, and its time.
    struct Totals {
      std::uint64_t sent = 0, received = 0, retransmitted = 0;
    };
    std::optional<Totals> totals;
    std::chrono::system_clock::time_point counted{};
  };
  using Owners = std::unordered_map<std::int64_t, std::shared_ptr<const OwnerInfo>>;

  [[nodiscard]] std::shared_ptr<const OwnerInfo> ownerOf(std::int64_t pid) const;
  [[nodiscard]] static Story storyOf(const connectionEntry& entry, const Known* known);
  // The rates of a connection with `numbers` at `now` since those that
  // `known` kept, which it then keeps.
  [[nodiscard]] static Rates ratesOf(Known& known, const ConnectionStatistics* numbers,
                                     std::chrono::system_clock::time_point now);
  [[nodiscard]] bool shown(const WatchRow& row) const;
  [[nodiscard]] static WatchRow briefRow(const connectionEntry& entry, Direction direction);

  Options options_;
  Filter ownerless_;  // the filter without --pid, for an endpoint's last owner
  System system_;
  bool users_;
  std::optional<Snapshot> previous_;
  std::chrono::system_clock::time_point lastTime_{};
  std::uint64_t refreshes_ = 0;
  Owners owners_, oldOwners_;
  std::unordered_map<connectionEntry, Known, IdentityHash, IdentityEqual> known_;
  std::array<bool, snapshotTables.size()> failing_{};
  // The TCP endpoints that left their tables, each until its report of
  // destruction comes, for leftTablesKept at most.
  std::vector<std::pair<connectionEntry, std::chrono::system_clock::time_point>> leftTables_;
  // Reports of TCP endpoints that no refresh saw, held until the next one.
  std::vector<std::pair<connectionEntry, Direction>> held_;
};

// --watch --all-namespaces: a Watcher for each namespace, so that each
// endpoint's story is its namespace's (the same ends in two namespaces are
// two endpoints), and one refresh of them all, each row with its namespace
// and its owner's service. A namespace that is no longer listed, or can no
// longer be read, closes its rows (told once, as a note); one that comes
// opens its own. No close reports: the system's are of the caller's own
// namespace.
class NamespacesWatcher {
 public:
  NamespacesWatcher(Options options, System system)
      : options_(std::move(options)), system_(std::move(system)) {}

  // The refresh of `reads`; with the list's error, that error and no rows.
  [[nodiscard]] Refresh refresh(NamespaceReads reads);

 private:
  using Key = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;  // device, inode, id
  struct Watched {
    std::shared_ptr<const NetworkNamespace> ns;
    std::unique_ptr<Watcher> watcher;
  };
  Options options_;
  System system_;
  std::map<Key, Watched> watched_;
  std::unordered_map<std::int64_t, std::shared_ptr<const Service>> services_;
  std::set<Key> told_;  // the namespaces whose failed read was told
};

// How a watch shows its refreshes.
enum class WatchOutput { view, events, json };

// The terminal's size in characters.
struct ViewSize {
  std::size_t columns = 80, rows = 24;
};

// The view's clock: "19:40:01.123", the zone ("CET", "+01:00") and the
// date ("2026-12-20").
struct LocalTime {
  std::string clock, zone, date;
};
// The same in UTC, for a system that gives no local time.
[[nodiscard]] LocalTime utcTime(std::chrono::system_clock::time_point time);

// "2026-12-20T19:40:01.123Z": RFC 3339 in UTC with milliseconds.
[[nodiscard]] std::string rfc3339(std::chrono::system_clock::time_point time);

// The change lines of a refresh, one per marked row and two for a brief one
// (opened, then closed), written to `out`, each with the same twelve
// fields: the mark, the time, the protocol, the local and peer address as
// the table writes them, the state, the pid, the owner's name, the
// direction (in, out), the lifetime in seconds since the watch first saw
// the endpoint, and the last owner's pid and name where the endpoint has
// none now; "-" for a field without a value, "BEFORE->AFTER" for a state or
// pid that changed. A row with a namespace (--all-namespaces) has two more:
// its Netns and Unit texts.
void writeEventLines(const Refresh& refresh, EndpointTexts& texts, BlockWriter& out);
// The JSON lines of a refresh, every key in every line: {"time", "event",
// the endpoint's keys of --json, "direction", "lifetime", "was_pid",
// "was_process", "before" (the earlier endpoint for changed, else null)},
// where `texts` has the numbers (-i) their keys among the endpoint's and
// last "bytes_in_per_second", "bytes_out_per_second" and
// "retransmissions_per_refresh".
void writeJsonLines(const Refresh& refresh, EndpointTexts& texts, BlockWriter& out);
// The whole text of each, with interface names from `interfaceName`.
[[nodiscard]] std::string eventLines(
    const Refresh& refresh, const std::function<std::string(std::uint32_t)>& interfaceName = {});
// With `numbers`, the JSON lines of -i.
[[nodiscard]] std::string jsonLines(const Refresh& refresh,
                                    const std::function<std::string(std::uint32_t)>& interfaceName,
                                    bool numbers = false);

// The summary of the open rows of a refresh (--watch -s), each row with its
// change since the summary before.
struct SummaryChange {
  SummaryRow row;                          // the counts now (0 for a row gone)
  std::ptrdiff_t change = 0;               // the total now less the total before
  std::shared_ptr<const OwnerInfo> owner;  // with --by-process
};
struct LiveSummary {
  std::chrono::system_clock::time_point time;
  std::vector<SummaryChange> rows;  // in summarize's order, the rows gone after
  bool first = false;               // no summary before: every count is new
  bool byProcess = false;
};
// Summaries of refreshes, each compared with the one before.
class SummaryWatcher {
 public:
  explicit SummaryWatcher(bool byProcess) : byProcess_(byProcess) {}
  [[nodiscard]] LiveSummary update(const Refresh& refresh);

 private:
  using Key = std::tuple<std::int64_t, std::uint8_t, TcpState>;
  bool byProcess_;
  bool first_ = true;
  std::map<Key, std::size_t> before_;
};
// The lines of a live summary: for each row that changed (each at the
// first), "TIME [PID PROCESS] PROTO STATE IPV4 IPV6 TOTAL CHANGE", CHANGE
// signed ("+3", "-1"), and an "all" row where any changed.
void writeSummaryLines(const LiveSummary& summary, BlockWriter& out);
// The JSON of a live summary on one line: {"time", "total", "ipv4", "ipv6",
// "change", "rows": [the summary's rows, each with "change"]}.
void writeSummaryJson(const LiveSummary& summary, BlockWriter& out);

// The terminal's alternate screen with the cursor hidden, and back.
inline constexpr std::string_view enterScreen = "\x1b[?1049h\x1b[?25l";
inline constexpr std::string_view leaveScreen = "\x1b[?25h\x1b[?1049l";

// What woke a wait of the loop.
struct Woken {
  enum class Why : std::uint8_t {
    deadline,  // the deadline came
    stop,      // the watch is to stop (a signal, the console's close)
    keys,      // keys were pressed
    resized,   // the terminal changed its size
    suspend,   // Ctrl-Z: the process is to stop until continued
    resumed    // the process was continued after a stop it did not ask for
  };
  Why why = Why::deadline;
  std::vector<Key> keys;
};

// What the loop uses of the world.
struct WatchIo {
  // The tables that the options need (readTables), with their numbers into
  // the argument where the options show them (-i).
  std::function<Snapshot(SnapshotNumbers* numbers)> snapshot;
  // With --all-namespaces, in place of `snapshot`: every namespace's.
  std::function<NamespaceReads()> namespaces;
  std::function<std::optional<CloseFeed::Closed>()> closed;  // none without a feed
  std::function<std::chrono::steady_clock::time_point()> now;
  // Waits until `deadline` or until something wakes it.
  std::function<Woken(std::chrono::steady_clock::time_point deadline)> wait;
  std::function<ViewSize()> size;  // for the view
  // Gives the terminal back, stops until continued, takes it again (Ctrl-Z).
  std::function<void()> suspend;
  std::function<LocalTime(std::chrono::system_clock::time_point)> localTime;  // utcTime if none
  BlockSink out;  // false: the output has failed or the watch is to stop
  std::function<void(std::string_view line)> error;  // a line for standard error
  System system;
};

// How a watch ended.
struct WatchEnd {
  bool failed = false;         // some table could not be read at some refresh
  bool outputStopped = false;  // the output failed or a stop ended a write
};

// Refreshes every options.watch.seconds until options.watch.count refreshes,
// a stop, q in the view or an output failure. In the view, the keys sort,
// scroll, pause and search (view.h).
[[nodiscard]] WatchEnd runWatch(const Options& options, WatchOutput output, bool color,
                                WatchIo& io);

// The watch mode over the system: the handle that `open` gives, its close
// feed where the system has one, the console's waits and output, and
// standard error from `streams`. The exit status: 0 (a stop too, even with
// the output blocked), or 1 where a table could not be read or the output
// failed (told on standard error).
[[nodiscard]] int watchMode(const Options& options, const std::function<Opened()>& open,
                            const System& system, const Streams& streams);

}  // namespace iphelper::stat
