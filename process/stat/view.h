#pragma once

// Internal to iphelper-stat, reachable by its tests: the terminal view of
// --watch. It keeps the rows of the refreshes (a change stays marked for
// --keep refreshes, the later ones faded, a closed row shown as long), puts
// the marked rows first, sorts, scrolls, pauses and searches as its keys
// ask, and draws frames that fit the terminal: columns shortened before any
// is dropped, and State, PID and Process never.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "process/stat/keys.h"
#include "process/stat/watch.h"

namespace iphelper::stat {

// A column of the view: its header, how it is aligned and shortened, and
// when it goes where the terminal is too narrow.
struct ViewColumn {
  std::string_view header;
  bool right = false;           // numbers: aligned right
  bool middle = false;          // shortened in the middle, so that the end (a port) stays
  std::size_t comfortable = 0;  // the width it is shortened to first; 0: never shortened
  std::size_t least = 0;        // the width it may be shortened to at most
  int drop = 0;                 // 0: never dropped; else dropped in this order (1 first)
  bool early = false;           // shortened and dropped before any other is shortened
  bool first = false;           // shortened and dropped before the early ones
};

// The endpoint view's columns: Proto, Local Address, Peer Address, State,
// Dir, Age, PID, Process, with `extended` User and Path, with `info`
// Recv-Q, Send-Q, In/s, Out/s and Retr (the retransmissions of the last
// refresh), and with `commandLine` Command (the first to go); with
// `namespaces` (--all-namespaces) Netns and Unit after Process.
[[nodiscard]] std::vector<ViewColumn> endpointColumns(bool extended, bool commandLine,
                                                      bool info = false, bool namespaces = false);

// Bytes per second as the view shows them: "0", "512", "12.3k", "4.5M",
// "1.2G" (powers of 1000).
[[nodiscard]] std::string rateText(double bytesPerSecond);

// The widths of `columns` whose cells are `natural` wide, so that a line of
// them (a mark column of two, two blanks between columns) fits `width`: the
// first columns shortened then dropped, then the early ones, then the
// others shortened to their comfortable width, then the droppable ones
// dropped, then all shortened to their least. 0 for a column dropped. A
// line may still be wider than `width`: the frame cuts it then.
[[nodiscard]] std::vector<std::size_t> fitColumns(const std::vector<ViewColumn>& columns,
                                                  std::vector<std::size_t> natural,
                                                  std::size_t width);

// `text` shortened to `width` columns with "…" where text was left out: at
// the end, or in the middle keeping the end from its last ':' (a port).
[[nodiscard]] std::string shortened(std::string_view text, std::size_t width, bool middle);

// "0.5s", "12s", "3m05s", "2h07m", "3d04h": a lifetime as the view shows it.
[[nodiscard]] std::string ageText(std::chrono::system_clock::duration age);

// What a key asks of the loop.
enum class ViewAction : std::uint8_t { none, redraw, quit, pause };

// The view's state: the rows kept, the order, the scroll position, the
// pause and the search. The keys: q quits; space pauses and goes on; 1 to 9
// and 0 sort by the columns Proto, Local, Peer, State, Dir, Age, PID,
// Process, User, Path (again: the other way); with the numbers (-i), r by
// the bytes per second in and out together, the busiest first (again: the
// other way); the arrows, PgUp, PgDn, Home and End scroll; / starts a
// search (typed into the last line, the rows that hold the text kept as it
// is typed; Enter keeps it, Esc clears it).
// With the summary (--watch -s), the rows are the summary's and the keys
// that sort and search do nothing.
class WatchView {
 public:
  explicit WatchView(const Options& options);

  // The rows of a new refresh; the first one's marks are not shown.
  void update(const Refresh& refresh);
  // The summary of a new refresh (--watch -s).
  void update(const LiveSummary& summary, const Refresh& refresh);
  [[nodiscard]] ViewAction key(const Key& key, ViewSize size);
  [[nodiscard]] bool paused() const noexcept { return paused_; }
  // The time of the last refresh.
  [[nodiscard]] std::chrono::system_clock::time_point time() const noexcept { return time_; }

  // One frame, to be drawn from the top left corner: the title (the local
  // time, the interval, the counts of the last refresh, the order, the
  // pause, the search), the header, the rows that fit, and a last line that
  // counts the rows above and below the screen and the marked ones among
  // them, or the search being typed. Opened rows green, closed ones red,
  // changed ones yellow where `color` is true, faint after their first
  // refresh.
  [[nodiscard]] std::string frame(ViewSize size, bool color, const LocalTime& clock,
                                  const std::function<std::string(std::uint32_t)>& interfaceName);

 private:
  struct Row {
    WatchRow row;
    std::size_t age = 0;                         // refreshes since its mark was set
    std::size_t order = 0;                       // in its refresh's rows
    std::chrono::system_clock::time_point time;  // of the refresh it came from
  };
  struct SummaryLine {
    SummaryChange change;
    std::size_t age = 0;
  };
  [[nodiscard]] std::vector<const Row*> ordered(EndpointTexts& texts) const;
  [[nodiscard]] std::string searchText(const Row& row, EndpointTexts& texts) const;
  [[nodiscard]] std::vector<std::string> cells(const Row& row, EndpointTexts& texts) const;
  void scrollBy(std::ptrdiff_t rows);

  Options options_;
  bool summary_;
  bool commandLine_;  // the Command column: -e or --cmdline
  std::vector<Row> rows_;
  std::vector<SummaryLine> summaryRows_;
  std::chrono::system_clock::time_point time_{};
  std::size_t open_ = 0, opened_ = 0, closed_ = 0, changed_ = 0;
  std::size_t refreshes_ = 0;
  SortKey sort_;
  std::size_t offset_ = 0;     // the first row shown
  std::size_t lastBody_ = 1;   // the rows that the last frame had room for
  std::size_t lastTotal_ = 0;  // the rows that the last frame could show
  bool paused_ = false;
  bool typing_ = false;  // a search is being typed
  std::string search_;
};

}  // namespace iphelper::stat
