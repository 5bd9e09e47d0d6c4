#pragma once

// iphelper-stat --watch: refreshes of the four tables, each compared with the
// one before, shown as a terminal view redrawn in place, as change lines or
// as JSON lines. The loop takes its snapshots, closes, waits and output as
// parameters, so that tests drive it with fakes and a fake clock.

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <iphelper/snapshot.h>

#include "process/stat/endpoint_text.h"
#include "process/stat/stat.h"

namespace iphelper::stat {

// What a refresh says of a row: unchanged, or opened, closed or changed since
// the refresh before. The character is the row's mark.
enum class Mark : char { none = ' ', opened = '+', closed = '-', changed = '~' };

// One row of a refresh; `before` is the endpoint as it was, for changed.
struct WatchRow {
  connectionEntry entry;
  const OwnerInfo* owner = nullptr;  // none where unknown
  Mark mark = Mark::none;
  connectionEntry before;
  const OwnerInfo* beforeOwner = nullptr;

  [[nodiscard]] Endpoint endpoint() const noexcept { return {&entry, owner}; }
  [[nodiscard]] Endpoint beforeEndpoint() const noexcept { return {&before, beforeOwner}; }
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
// by table) and the owners of its endpoints. A pid's owner is looked up when
// the pid first shows and kept while it holds some endpoint; a closed
// endpoint keeps the owner that it was seen with. The first refresh gives
// every endpoint as opened.
class Watcher {
 public:
  // How long an endpoint that left its table waits for the report of its
  // socket's destruction (a process may hold a closed socket that long).
  static constexpr std::chrono::seconds leftTablesKept{600};
  static constexpr std::size_t leftTablesMax = 4096;

  Watcher(Options options, System system);

  // The refresh of `snapshot` with the endpoints that `closed` reports. The
  // owners that its rows point to stay valid until the next refresh.
  [[nodiscard]] Refresh refresh(Snapshot snapshot, const CloseFeed::Closed* closed);

 private:
  using OwnerRecords = std::unordered_map<std::int64_t, std::optional<OwnerInfo>>;
  [[nodiscard]] const OwnerInfo* ownerOf(std::int64_t pid, OwnerRecords& now,
                                         const OwnerRecords& before) const;

  Options options_;
  System system_;
  bool users_;
  std::optional<Snapshot> previous_;
  OwnerRecords owners_, oldOwners_;
  std::array<bool, snapshotTables.size()> failing_{};
  // The TCP endpoints that left their tables, each until its report of
  // destruction comes, for leftTablesKept at most.
  std::vector<std::pair<connectionEntry, std::chrono::system_clock::time_point>> leftTables_;
};

// How a watch shows its refreshes.
enum class WatchOutput { view, events, json };

// The terminal's size in characters.
struct ViewSize {
  std::size_t columns = 80, rows = 24;
};

// "2026-12-20T19:40:01.123Z": RFC 3339 in UTC with milliseconds.
[[nodiscard]] std::string rfc3339(std::chrono::system_clock::time_point time);

// The change lines of a refresh, one per marked row, written to `out`: the
// mark, the time, and the endpoint's texts as the table shows them (the
// protocol, local and peer address with interface names in scopes, the
// state), the pid and the owner's name, each state or pid that changed as
// "BEFORE->AFTER", "-" for no state.
void writeEventLines(const Refresh& refresh, EndpointTexts& texts, BlockWriter& out);
// The JSON lines of a refresh: {"time", "event", the endpoint's keys of
// --json, "before" with the earlier endpoint for changed}.
void writeJsonLines(const Refresh& refresh, EndpointTexts& texts, BlockWriter& out);
// The whole text of each, with interface names from `interfaceName`.
[[nodiscard]] std::string eventLines(
    const Refresh& refresh, const std::function<std::string(std::uint32_t)>& interfaceName = {});
[[nodiscard]] std::string jsonLines(const Refresh& refresh,
                                    const std::function<std::string(std::uint32_t)>& interfaceName);

// One frame of the terminal view, to be drawn from the top left corner: a
// title line with the time, the interval and the counts; the table with a
// mark column; each line cut at `size.columns` and no more lines than
// `size.rows`, a last line telling how many rows are not shown. Opened rows
// green, closed ones red, changed ones yellow where `color` is true.
[[nodiscard]] std::string frameText(const Refresh& refresh, const Options& options, ViewSize size,
                                    bool color,
                                    const std::function<std::string(std::uint32_t)>& interfaceName);

// The terminal's alternate screen with the cursor hidden, and back.
inline constexpr std::string_view enterScreen = "\x1b[?1049h\x1b[?25l";
inline constexpr std::string_view leaveScreen = "\x1b[?25h\x1b[?1049l";

// What the loop uses of the world.
struct WatchIo {
  std::function<Snapshot()> snapshot;  // the tables that the options need (readTables)
  std::function<std::optional<CloseFeed::Closed>()> closed;  // none without a feed
  std::function<std::chrono::steady_clock::time_point()> now;
  // Waits until `deadline`; false where the watch is to stop (q, a signal).
  std::function<bool(std::chrono::steady_clock::time_point deadline)> wait;
  std::function<ViewSize()> size;  // for the view
  BlockSink out;                   // false: the output has failed, the watch stops
  std::function<void(std::string_view line)> error;  // a line for standard error
  System system;
};

// How a watch ended.
struct WatchEnd {
  bool failed = false;         // some table could not be read at some refresh
  bool outputStopped = false;  // the output failed
};

// Refreshes every options.watch.seconds until options.watch.count refreshes,
// a stop or an output failure.
[[nodiscard]] WatchEnd runWatch(const Options& options, WatchOutput output, bool color,
                                WatchIo& io);

// The watch mode over the system: the handle that `open` gives, its close
// feed where the system has one, the console's waits and the two streams.
// The exit status: 0, or 1 where a table could not be read or the output
// failed (told on standard error).
[[nodiscard]] int watchMode(const Options& options, const std::function<Opened()>& open,
                            const System& system, const Streams& streams);

}  // namespace iphelper::stat
