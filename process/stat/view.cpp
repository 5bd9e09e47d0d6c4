// The terminal view of --watch: the rows it keeps, its keys and its frames.

#include "process/stat/view.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include "process/stat/endpoint_text.h"
#include "process/stat/sort.h"

namespace iphelper::stat {
namespace {

// The colours are bare parameters, put between "\x1b[" and 'm' by Painter::line, so that `faint`
// can go before them in one sequence: "\x1b[2;32m". The others are whole sequences. The ellipsis
// is three bytes but is counted as one column by shortened().
constexpr std::string_view green = "32", red = "31", yellow = "33", faint = "2;", plain = "\x1b[0m",
                           clearLine = "\x1b[K", home = "\x1b[H", clearBelow = "\x1b[J",
                           ellipsis = "\xe2\x80\xa6";
constexpr std::size_t markWidth = 2, gapWidth = 2;

// The lines above and below the rows: the title, the header and the last line.
constexpr std::size_t frameLines = 3;

std::size_t bodyRows(ViewSize size) {
  // At least 1 even for a terminal of no rows, where the unsigned subtraction would wrap. 24 rows
  // leave 21 for the body; 4 leave 1.
  return size.rows > frameLines + 1 ? size.rows - frameLines : 1;
}

std::string_view colourOf(Mark mark) {
  switch (mark) {
    case Mark::opened: return green;
    case Mark::closed: return red;
    case Mark::changed: return yellow;
    case Mark::none: break;
  }
  return {};
}

// The endpoint view's columns, in the order of the sort keys 1 to 9 and 0.
enum Column : std::size_t { proto, local, peer, state, dir, age, pid, process, user, path };
// WatchView::key takes an index from the digit and compares it with `user` from the enum above, so
// the two lists have to keep the same order, with the columns that need --extended at the end.
constexpr std::array sortColumns = {SortColumn::proto, SortColumn::local,     SortColumn::peer,
                                    SortColumn::state, SortColumn::direction, SortColumn::age,
                                    SortColumn::pid,   SortColumn::process,   SortColumn::user,
                                    SortColumn::path};

// The cells that frame() builds for a summary row are matched to these columns by position, so a
// column added here needs a cell there, both in the rows and in the line of totals.
std::vector<ViewColumn> summaryColumns(bool byProcess) {
  std::vector<ViewColumn> columns;
  if (byProcess) {
    columns.push_back({.header = "PID", .right = true});
    columns.push_back({.header = "Process", .comfortable = 17, .least = 6});
  }
  for (const std::string_view header : {"Proto", "State"}) columns.push_back({.header = header});
  for (const std::string_view header : {"IPv4", "IPv6", "Total", "Change"})
    columns.push_back({.header = header, .right = true});
  return columns;
}

// Lower case for ASCII letters: the search ignores their case.
std::string folded(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string signedText(std::ptrdiff_t n) {
  std::string text = n > 0 ? "+" : "";
  appendNumber(text, n);
  return text;
}

// One line of the frame: the mark, the cells in their widths; coloured,
// faint after the first refresh, where `colour` is set.
struct Painter {
  const std::vector<ViewColumn>& columns;
  const std::vector<std::size_t>& widths;
  ViewSize size;
  bool color;
  std::string& out;

  // The text is cut to the terminal's width before the colour goes round it, so the escape
  // sequences are neither counted as columns nor cut in half.
  void line(std::string_view text, std::string_view colour, bool faded, bool last) const {
    const std::string_view part = leadingColumns(text, size.columns);
    if (color && !colour.empty()) {
      out += "\x1b[";
      if (faded) out += faint;
      out += colour;
      out += 'm';
      out += part;
      out += plain;
    } else {
      out += part;
    }
    // Each line is written over the one of the frame before, so the rest of a longer old line has
    // to be erased.
    out += clearLine;
    // The last line ends without a line break, which at the bottom of the terminal would scroll
    // the frame up by one.
    if (!last) out += "\r\n";
  }

  void row(char mark, const std::vector<std::string>& cells, std::string_view colour, bool faded,
           bool header = false) const {
    // The mark and its blank are the markWidth columns that fitColumns counts.
    std::string text{mark, ' '};
    std::size_t lastShown = 0;
    // A width of 0 is a dropped column: it gets no cell and no gap. The last column shown is found
    // first, because a left-aligned cell there needs no blanks after it.
    for (std::size_t i = 0; i < cells.size(); ++i)
      if (widths[i] != 0) lastShown = i;
    bool firstCell = true;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (widths[i] == 0) continue;
      if (!firstCell) text.append(gapWidth, ' ');
      firstCell = false;
      const std::string cell = shortened(cells[i], widths[i], columns[i].middle && !header);
      // The min keeps the subtraction from wrapping if a cell is wider than its column.
      const std::size_t fill = widths[i] - std::min(widths[i], displayWidth(cell));
      if (columns[i].right) text.append(fill, ' ');
      text += cell;
      if (!columns[i].right && i != lastShown) text.append(fill, ' ');
    }
    // Blanks at the end are needless, since the rest of the line is erased. For a text of blanks
    // alone, npos + 1 is 0 and the whole text goes.
    text.erase(text.find_last_not_of(' ') + 1);
    line(text, colour, faded, false);
  }
};

// What a row carried, as the sort by a rate (and in the view by the
// retransmissions of the last refresh) takes it; none for the other columns
// and where the row has none, which comes first.
std::optional<double> rateOf(SortColumn column, const WatchRow& row) {
  switch (column) {
    case SortColumn::rateIn: return row.rates.in;
    case SortColumn::rateOut: return row.rates.out;
    case SortColumn::rate:
      if (!row.rates.in && !row.rates.out) return std::nullopt;
      // One direction known is enough, the other counting as 0: 1200 in and nothing known for out
      // sorts as 1200.
      return row.rates.in.value_or(0) + row.rates.out.value_or(0);
    case SortColumn::retransmissions:
      if (!row.rates.retransmissions) return std::nullopt;
      return static_cast<double>(*row.rates.retransmissions);
    default: return std::nullopt;
  }
}

std::vector<std::size_t> naturalWidths(const std::vector<ViewColumn>& columns,
                                       const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> natural;
  natural.reserve(columns.size());
  // Starts from the headers, so a column is as wide as its title even with no rows. A row must not
  // have more cells than there are columns, since cells index this list.
  for (const auto& c : columns) natural.push_back(displayWidth(c.header));
  for (const auto& cells : rows)
    for (std::size_t i = 0; i < cells.size(); ++i)
      natural[i] = std::max(natural[i], displayWidth(cells[i]));
  return natural;
}

}  // namespace

std::vector<ViewColumn> endpointColumns(bool extended, bool commandLine, bool info,
                                        bool namespaces) {
  // WatchView::cells fills these columns by position and tests the same options in the same order,
  // so change both together. Among columns of the same `early`, the lower `drop` goes first: on a
  // narrow terminal Age goes before Dir, and In/s after the other numbers.
  std::vector<ViewColumn> columns = {
      {.header = "Proto", .comfortable = 5, .least = 4},
      {.header = "Local Address", .middle = true, .comfortable = 23, .least = 9},
      {.header = "Peer Address", .middle = true, .comfortable = 23, .least = 9},
      {.header = "State"},
      {.header = "Dir", .drop = 2},
      {.header = "Age", .right = true, .drop = 1},
      {.header = "PID", .right = true},
      // 17: a name of the kernel's 15 bytes, quoted.
      {.header = "Process", .comfortable = 17, .least = 6},
  };
  if (namespaces) {
    columns.push_back({.header = "Netns", .comfortable = 12, .least = 6});
    columns.push_back({.header = "Unit", .comfortable = 20, .least = 8, .drop = 8});
  }
  if (extended) {
    columns.push_back({.header = "User", .comfortable = 8, .least = 8, .drop = 4, .early = true});
    columns.push_back({.header = "Path", .comfortable = 12, .least = 12, .drop = 3, .early = true});
  }
  // The rates go last of the numbers.
  if (info) {
    columns.push_back({.header = "Recv-Q", .right = true, .drop = 5});
    columns.push_back({.header = "Send-Q", .right = true, .drop = 4});
    columns.push_back({.header = "In/s", .right = true, .drop = 7});
    columns.push_back({.header = "Out/s", .right = true, .drop = 6});
    columns.push_back({.header = "Retr", .right = true, .drop = 3});
  }
  // Last, since a command line has blanks, and the first to go: it is the
  // longest and says the least of the connection.
  if (commandLine) columns.push_back({.header = "Command", .least = 12, .first = true});
  return columns;
}

// Gives up width in stages, stopping as soon as the line fits: the `first` columns shrink and then
// go, the `early` ones shrink and then go, the rest shrink to a comfortable width, the droppable
// ones go, and what is left shrinks to its least. If even that is too wide, Painter::line cuts the
// line. A column dropped has width 0 in the result.
std::vector<std::size_t> fitColumns(const std::vector<ViewColumn>& columns,
                                    std::vector<std::size_t> natural, std::size_t width) {
  std::vector<std::size_t>& w = natural;
  const auto total = [&w] {
    // The mark, the columns shown and the gaps between them: widths 5, 0 and 10 make 2 + 5 + 10 +
    // 2 = 19, the dropped one costing nothing.
    std::size_t sum = markWidth, shown = 0;
    for (const std::size_t n : w) {
      if (n == 0) continue;
      sum += n;
      ++shown;
    }
    return sum + (shown > 1 ? (shown - 1) * gapWidth : 0);
  };
  // Shortens the widest of the columns that `to` gives a width for, a
  // column at a time, until the line fits or none can be shortened more.
  const auto cut = [&](auto to) {
    while (total() > width) {
      std::size_t widest = w.size();
      for (std::size_t i = 0; i < w.size(); ++i) {
        const std::size_t target = to(columns[i]);
        // A target of 0 leaves the column alone. Of equal widths the leftmost is taken, so columns
        // even out: 12 and 10 with three to save become 11 and 10, 10 and 10, then 9 and 10. A
        // dropped column is at 0 already and cannot be chosen again.
        if (target != 0 && w[i] > target && (widest == w.size() || w[i] > w[widest])) widest = i;
      }
      if (widest == w.size()) return;
      --w[widest];
    }
  };
  // Drops the droppable columns, in their order, until the line fits.
  const auto drop = [&](bool early) {
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < columns.size(); ++i)
      if (columns[i].drop != 0 && columns[i].early == early) order.push_back(i);
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return columns[a].drop < columns[b].drop; });
    for (const std::size_t i : order) {
      // Asked before each drop, so no more columns go than the width needs.
      if (total() <= width) return;
      w[i] = 0;
    }
  };
  cut([](const ViewColumn& c) { return c.first ? c.least : 0; });
  // Reached with the line still too wide only when shrinking these columns to their least was not
  // enough.
  for (std::size_t i = 0; i < columns.size() && total() > width; ++i)
    if (columns[i].first) w[i] = 0;
  cut([](const ViewColumn& c) { return c.early ? c.least : 0; });
  drop(true);
  cut([](const ViewColumn& c) { return c.early ? 0 : c.comfortable; });
  drop(false);
  // Only now do the remaining columns go below their comfortable width, because dropping the
  // optional ones may already have made room.
  cut([](const ViewColumn& c) { return c.early ? 0 : c.least; });
  return natural;
}

std::string shortened(std::string_view text, std::size_t width, bool middle) {
  if (displayWidth(text) <= width) return std::string(text);
  // With one column there is room for the ellipsis alone, and with none for nothing; this also
  // keeps `room` below from wrapping.
  if (width <= 1) return width == 1 ? std::string(ellipsis) : std::string();
  const std::size_t room = width - 1;  // for the text beside the ellipsis
  if (!middle) return std::string(leadingColumns(text, room)) + std::string(ellipsis);
  // The port whole (after "]" for IPv6) where three columns of the address stay before it.
  std::string_view tail;
  auto colon = text.rfind(':');
  // Steps back over the bracket, so that an IPv6 address keeps "]:443" together at its end.
  if (colon != std::string_view::npos && colon != 0 && text[colon - 1] == ']') --colon;
  if (colon != std::string_view::npos && displayWidth(text.substr(colon)) + 3 <= room) {
    tail = text.substr(colon);
  } else {
    tail = trailingColumns(text, room / 2);
  }
  const std::string_view head = leadingColumns(text, room - displayWidth(tail));
  return std::string(head) + std::string(ellipsis) + std::string(tail);
}

std::string rateText(double bytesPerSecond) {
  constexpr std::string_view units = "kMGTPE";
  // The limit is 999.5 and not 1000, because from there rounding would give "1000": 999.4 is
  // "999", while 999.5 goes on to be "1.0k". Negative rates become 0.
  if (!(bytesPerSecond >= 999.5))
    return numberText(static_cast<std::uint64_t>(std::llround(std::max(bytesPerSecond, 0.0))));
  double value = bytesPerSecond;
  std::size_t unit = 0;
  // 999.95 is where the tenths would round up to "1000.0", so 999960 becomes "1.0M". After the
  // last unit the number just grows.
  for (value /= 1000; value >= 999.95 && unit + 1 < units.size(); value /= 1000) ++unit;
  // One decimal: tenths, rounded.
  const auto tenths = static_cast<std::uint64_t>(std::llround(value * 10));
  std::string text = numberText(tenths / 10);
  text += '.';
  appendNumber(text, tenths % 10);
  text += units[unit];
  return text;
}

std::string ageText(std::chrono::system_clock::duration age) {
  using namespace std::chrono;
  // An age below zero, as after the clock was set back, counts as 0.
  const auto ms = std::max<std::int64_t>(duration_cast<milliseconds>(age).count(), 0);
  std::string text;
  const auto pair = [&text](std::int64_t high, char a, std::int64_t low, char b) {
    appendNumber(text, high);
    text += a;
    appendNumber(text, low, 2);
    text += b;
  };
  // Below ten seconds the tenths are shown, cut off and not rounded, so 9999 ms is "9.9s" and
  // cannot become "10.0s".
  if (ms < 10'000) {
    appendNumber(text, ms / 1000);
    text += '.';
    appendNumber(text, ms / 100 % 10);
    text += 's';
  } else if (ms < 60'000) {
    appendNumber(text, ms / 1000);
    text += 's';
  } else if (ms < 3'600'000) {
    pair(ms / 60'000, 'm', ms / 1000 % 60, 's');
  } else if (ms < 86'400'000) {
    // The smaller part is the rest within the larger: 3725000 ms is 1 hour and, of its 62 whole
    // minutes, 2 left over.
    pair(ms / 3'600'000, 'h', ms / 60'000 % 60, 'm');
  } else {
    pair(ms / 86'400'000, 'd', ms / 3'600'000 % 24, 'h');
  }
  return text;
}

WatchView::WatchView(const Options& options)
    : options_(options),
      summary_(options.watch.summary),
      commandLine_(options.extended || options.commandLine),
      sort_(options.sort) {}

// Replaces the rows with those of the refresh, carrying over what should stay visible for a while.
// Old rows whose mark is still young are set aside first; then the new rows are taken, an
// unchanged one inheriting its old mark, and closed rows whose endpoint has not come back are
// added at the end. ordered() later decides how they are shown.
void WatchView::update(const Refresh& refresh) {
  ++refreshes_;
  time_ = refresh.time;
  open_ = refresh.open, opened_ = refresh.opened, closed_ = refresh.closed,
  changed_ = refresh.changed;
  // The first frame is the table as it is: nothing has changed yet.
  const bool first = refreshes_ == 1;
  if (first) opened_ = 0;
  // The marks that stay, by endpoint, and the closed rows that stay.
  // By namespace too: two namespaces' rows may have the same ends.
  using Identity = std::pair<std::uint64_t, const connectionEntry*>;
  const auto less = [](const Identity& a, const Identity& b) {
    if (a.first != b.first) return a.first < b.first;
    return EndpointLess(*a.second, *b.second);
  };
  std::map<Identity, std::pair<Mark, std::size_t>, decltype(less)> kept(less);
  std::vector<Row> closedKept, keptRows;
  for (auto& r : rows_) {
    // Age 0 is the refresh that brought the mark, so with a keep of 3 it is shown at ages 0, 1 and
    // 2 and falls away on the next.
    if (r.row.mark == Mark::none || r.age + 1 >= options_.watch.keep) continue;
    if (r.row.mark == Mark::closed) {
      closedKept.push_back(std::move(r));
      ++closedKept.back().age;
    } else {
      keptRows.push_back(std::move(r));
    }
  }
  // Done in a loop of its own once keptRows is complete, since the keys point into its elements
  // and a growing vector would move them.
  for (const Row& r : keptRows)
    kept.try_emplace(Identity{r.row.netnsInode(), &r.row.entry}, r.row.mark, r.age + 1);
  rows_.clear();
  // Room for the closed rows too: `open` below holds pointers into rows_ and is still searched
  // while closed rows are appended, so rows_ must not reallocate then.
  rows_.reserve(refresh.rows.size() + closedKept.size());
  std::vector<Identity> open;
  for (std::size_t i = 0; i < refresh.rows.size(); ++i) {
    Row r{refresh.rows[i], 0, i, refresh.time};
    if (first) {
      r.row.mark = Mark::none;
    } else if (r.row.mark == Mark::none) {
      if (const auto at = kept.find(Identity{r.row.netnsInode(), &r.row.entry}); at != kept.end())
        std::tie(r.row.mark, r.age) = at->second;
    }
    rows_.push_back(std::move(r));
  }
  // Rows just reported as closed are left out, so that they do not count as their endpoint being
  // open again.
  for (const auto& r : rows_)
    if (r.row.mark != Mark::closed) open.emplace_back(r.row.netnsInode(), &r.row.entry);
  std::sort(open.begin(), open.end(), less);
  // A closed row stays unless its endpoint is open again.
  for (auto& r : closedKept) {
    const bool back = std::binary_search(open.begin(), open.end(),
                                         Identity{r.row.netnsInode(), &r.row.entry}, less);
    if (!back) {
      // Placed after the rows of this refresh. The row keeps the time of the refresh that brought
      // it, so the age shown for it stands still.
      r.order = rows_.size();
      rows_.push_back(std::move(r));
    }
  }
}

// The summary's counterpart of the update above. Lines are matched by process, protocol and state
// instead of by endpoint, and a nonzero change plays the part of the mark.
void WatchView::update(const LiveSummary& summary, const Refresh& refresh) {
  ++refreshes_;
  time_ = refresh.time;
  open_ = refresh.open, opened_ = refresh.opened, closed_ = refresh.closed,
  changed_ = refresh.changed;
  if (refreshes_ == 1) opened_ = 0;
  using RowKey = std::tuple<std::int64_t, std::uint8_t, TcpState>;
  std::map<RowKey, SummaryLine> before;
  for (auto& line : summaryRows_) {
    const SummaryRow& r = line.change.row;
    before.try_emplace(RowKey{r.pid, r.protocol, r.state}, std::move(line));
  }
  summaryRows_.clear();
  for (const auto& change : summary.rows) {
    const SummaryRow& r = change.row;
    SummaryLine line{change, 0};
    if (summary.first) {
      // In the first summary the counts are no change against anything seen before.
      line.change.change = 0;
    } else if (change.change == 0) {
      // The last change stays marked for --keep refreshes.
      const auto at = before.find(RowKey{r.pid, r.protocol, r.state});
      if (at != before.end() && at->second.change.change != 0 &&
          at->second.age + 1 < options_.watch.keep) {
        line.change.change = at->second.change.change;
        line.age = at->second.age + 1;
      }
    }
    // A row gone stays, at 0, while it is marked.
    if (r.ipv4 + r.ipv6 == 0 && line.change.change == 0) continue;
    summaryRows_.push_back(std::move(line));
  }
  // Rows gone before this refresh, still marked.
  for (auto& [gone, line] : before) {
    const SummaryRow& r = line.change.row;
    // Only lines already at zero are carried over here; those still reported were handled in the
    // loop above, and the check below keeps them from appearing twice.
    if (r.ipv4 + r.ipv6 != 0 || line.age + 1 >= options_.watch.keep) continue;
    const RowKey key = gone;
    const bool listed = std::any_of(summaryRows_.begin(), summaryRows_.end(), [&](const auto& l) {
      return RowKey{l.change.row.pid, l.change.row.protocol, l.change.row.state} == key;
    });
    if (listed) continue;
    ++line.age;
    summaryRows_.push_back(std::move(line));
  }
}

// Changes the view's state and tells the caller what to do next; nothing is drawn here. Order
// matters: named keys first, then text for an open search, then the commands.
ViewAction WatchView::key(const Key& key, ViewSize size) {
  const std::size_t body = bodyRows(size);
  const auto scroll = [&](std::ptrdiff_t rows) {
    scrollBy(rows);
    return ViewAction::redraw;
  };
  switch (key.name) {
    case Key::Name::up: return scroll(-1);
    case Key::Name::down: return scroll(1);
    case Key::Name::pageUp: return scroll(-static_cast<std::ptrdiff_t>(body));
    case Key::Name::pageDown: return scroll(static_cast<std::ptrdiff_t>(body));
    case Key::Name::home: offset_ = 0; return ViewAction::redraw;
    case Key::Name::end:
      // The offset that puts the last row at the bottom of the body, from the count of the last
      // frame: 50 rows and a body of 21 give 29.
      offset_ = lastTotal_ > body ? lastTotal_ - body : 0;
      return ViewAction::redraw;
    case Key::Name::enter:
      if (!typing_) return ViewAction::none;
      typing_ = false;
      return ViewAction::redraw;
    case Key::Name::escape:
      // Also clears a search that Enter has kept, so Escape works after typing has ended.
      if (!typing_ && search_.empty()) return ViewAction::none;
      typing_ = false;
      search_.clear();
      return ViewAction::redraw;
    case Key::Name::backspace:
      if (!typing_ || search_.empty()) return ViewAction::none;
      // The last character, whole.
      do {
        search_.pop_back();
      } while (!search_.empty() && (static_cast<unsigned char>(search_.back()) & 0xc0) == 0x80);
      return ViewAction::redraw;
    case Key::Name::left:
    case Key::Name::right: return ViewAction::none;
    case Key::Name::character: break;
  }
  // Before the commands, so that 'q', a blank and digits can be part of a search. The list changes
  // with each character, so it is shown from its top again.
  if (typing_) {
    search_ += key.text;
    offset_ = 0;
    return ViewAction::redraw;
  }
  if (key.text == "q" || key.text == "Q") return ViewAction::quit;
  if (key.text == " ") {
    paused_ = !paused_;
    return ViewAction::pause;
  }
  // Quitting and pausing work in both views; searching and sorting, below, are for endpoints
  // alone.
  if (summary_) return ViewAction::none;
  if (key.text == "/") {
    typing_ = true;
    return ViewAction::redraw;
  }
  if (key.text == "r" && options_.info) {
    // The busiest first, then the other way.
    sort_ = {SortColumn::rate, !(sort_.column == SortColumn::rate && sort_.descending)};
    offset_ = 0;
    return ViewAction::redraw;
  }
  if (key.text.size() == 1 && key.text[0] >= '0' && key.text[0] <= '9') {
    // '1' to '9' give 0 to 8 and '0' gives 9, following their order on the keyboard. Keys 9 and 0
    // are the user and path columns, which exist only in the extended view.
    const std::size_t at = key.text[0] == '0' ? 9 : static_cast<std::size_t>(key.text[0] - '1');
    if (at >= user && !options_.extended) return ViewAction::none;
    const SortColumn column = sortColumns[at];
    // A column newly chosen starts ascending; its key pressed again changes the direction.
    sort_ = {column, sort_.column == column && !sort_.descending};
    offset_ = 0;
    return ViewAction::redraw;
  }
  return ViewAction::none;
}

void WatchView::scrollBy(std::ptrdiff_t rows) {
  // Uses the total and body of the last frame drawn, since the number of rows after the search is
  // not known before the next one. frame() limits the offset again.
  const std::size_t last = lastTotal_ > lastBody_ ? lastTotal_ - lastBody_ : 0;
  // Signed, so that a step above the top goes below zero and is limited there: offset 2 less 21 is
  // -19, which becomes 0.
  const auto to = static_cast<std::ptrdiff_t>(offset_) + rows;
  offset_ = std::min(static_cast<std::size_t>(std::max<std::ptrdiff_t>(to, 0)), last);
}

// The full texts of one row, in the order of endpointColumns; shortening is left to Painter::row.
// The search reads the same cells.
std::vector<std::string> WatchView::cells(const Row& r, EndpointTexts& texts) const {
  const WatchRow& row = r.row;
  const EndpointText e = texts.of(row.endpoint());
  std::vector<std::string> cells;
  cells.reserve(path + 2);
  cells.emplace_back(e.proto);
  cells.push_back(e.local.endpoint());
  cells.push_back(e.remote.endpoint());
  cells.emplace_back(orDash(e.state));
  cells.emplace_back(orDash(directionText(row.story.direction)));
  // Measured at the row's own refresh and not at the time of drawing, so a frame redrawn for a key
  // shows the same ages.
  const auto lifetime = row.story.lifetime(r.time);
  cells.push_back(lifetime ? ageText(*lifetime) : std::string(noText));
  cells.push_back(numberText(e.pid));
  if (e.owner != nullptr) {
    cells.push_back(fieldName(e.owner->name));
  } else if (row.story.wasPid > 0) {
    // The owner it had before it went to TIME_WAIT or closed.
    std::string was = "was ";
    appendNumber(was, row.story.wasPid);
    if (row.story.wasOwner) {
      was += ' ';
      appendFieldName(was, row.story.wasOwner->name);
    }
    cells.push_back(std::move(was));
  } else {
    cells.emplace_back(noText);
  }
  if (options_.allNamespaces) {
    cells.push_back(fieldName(e.netnsText));
    cells.push_back(fieldName(e.unit));
  }
  if (options_.extended) {
    // An unknown owner still gets its cells, since one left out would move the later ones into the
    // wrong columns.
    cells.push_back(fieldName(e.owner != nullptr ? std::string_view(e.owner->user) : ""));
    cells.push_back(fieldName(e.owner != nullptr ? std::string_view(e.owner->path) : ""));
  }
  if (options_.info) {
    cells.push_back(receiveQueueText(row.statistics.get()));
    cells.push_back(sendQueueText(row.statistics.get()));
    for (const auto& rate : {row.rates.in, row.rates.out})
      cells.push_back(rate ? rateText(*rate) : std::string(noText));
    cells.push_back(row.rates.retransmissions ? numberText(*row.rates.retransmissions)
                                              : std::string(noText));
  }
  if (commandLine_) cells.emplace_back(orDash(e.owner ? escapedName(e.owner->commandLine) : ""));
  return cells;
}

// Searches the cells before they are shortened, so text hidden by the ellipsis or in a column
// dropped for width is still found. The blank keeps neighbouring cells from running together.
std::string WatchView::searchText(const Row& row, EndpointTexts& texts) const {
  std::string text;
  for (const auto& cell : cells(row, texts)) {
    text += cell;
    text += ' ';
  }
  return folded(text);
}

// The rows that match the search, in the order to show them. The pointers go into rows_, so they
// hold until the next update.
std::vector<const WatchView::Row*> WatchView::ordered(EndpointTexts& texts) const {
  std::vector<const Row*> list;
  list.reserve(rows_.size());
  const std::string wanted = folded(search_);
  for (const auto& r : rows_) {
    if (wanted.empty() || searchText(r, texts).find(wanted) != std::string::npos)
      list.push_back(&r);
  }
  // The marked rows first, the newest first unless an order is asked.
  const auto marked = std::stable_partition(list.begin(), list.end(),
                                            [](const Row* r) { return r->row.mark != Mark::none; });
  if (sort_.column == SortColumn::none) {
    std::stable_sort(list.begin(), marked,
                     [](const Row* a, const Row* b) { return a->age < b->age; });
    return list;
  }
  const auto compare = [this](const Row* a, const Row* b) {
    int order = 0;
    if (sort_.column == SortColumn::direction) {
      order = directionText(a->row.story.direction).compare(directionText(b->row.story.direction));
    } else if (sort_.column == SortColumn::age) {
      // Seen only in a close report: the youngest.
      const auto x = a->row.story.lifetime(a->time), y = b->row.story.lifetime(b->time);
      order = x < y ? -1 : y < x ? 1 : 0;
    } else if (const auto x = rateOf(sort_.column, a->row), y = rateOf(sort_.column, b->row);
               x || y) {
      order = x < y ? -1 : y < x ? 1 : 0;
    } else {
      order = compareBy(sort_.column, a->row.endpoint(), b->row.endpoint());
    }
    // Turning the sign, not the result, keeps equal rows equal in both directions, as a sort
    // needs; they then stay in their earlier order.
    return sort_.descending ? order > 0 : order < 0;
  };
  std::stable_sort(list.begin(), marked, compare);
  std::stable_sort(marked, list.end(), compare);
  return list;
}

// Builds the whole screen as one string: title, header, body and last line. The rows are counted
// and the offset limited first, then the cells of the visible rows are made, and only from those
// are the widths worked out. It also stores the total and the body size that key() and scrollBy()
// use before the next frame.
std::string WatchView::frame(ViewSize size, bool color, const LocalTime& clock,
                             const std::function<std::string(std::uint32_t)>& interfaceName) {
  EndpointTexts texts(interfaceName);
  const std::size_t body = bodyRows(size);
  lastBody_ = body;

  // What matters most first, for a narrow terminal: the time, the interval, the counts.
  std::string title = clock.clock + " " + clock.zone + "  every ";
  appendNumber(title, options_.watch.seconds);
  title += "s  ";
  appendNumber(title, open_);
  title += " endpoints  +";
  appendNumber(title, opened_);
  title += " -";
  appendNumber(title, closed_);
  title += " ~";
  appendNumber(title, changed_);
  if (paused_) title += "  PAUSED";
  if (summary_) title += "  summary";
  const std::size_t searchAt = title.size();  // the search's count goes here

  std::vector<ViewColumn> columns;
  std::vector<std::vector<std::string>> shownCells;
  std::vector<std::pair<Mark, std::size_t>> marks;  // each shown row's mark and its age
  std::size_t total = 0, markedAbove = 0, markedBelow = 0;
  const auto place = [&](std::size_t count) {
    total = count;
    lastTotal_ = total;
    // The list may have become shorter since the last frame: an offset of 25 with 30 rows left and
    // a body of 21 goes back to 9, so the page stays full.
    offset_ = std::min(offset_, total > body ? total - body : 0);
  };
  if (summary_) {
    columns = summaryColumns(options_.byProcess);
    // One more for the line of totals, which scrolls with the rows as the last of them.
    place(summaryRows_.size() + 1);
    std::size_t ipv4 = 0, ipv6 = 0;
    std::ptrdiff_t change = 0;
    for (const auto& line : summaryRows_) {
      ipv4 += line.change.row.ipv4, ipv6 += line.change.row.ipv6;
      // Only changes of this refresh are added up. One kept on show from earlier has an age above
      // 0 and was in the total when it happened.
      if (line.age == 0) change += line.change.change;
    }
    for (std::size_t i = offset_; i < total && i < offset_ + body; ++i) {
      std::vector<std::string> row;
      Mark mark = Mark::none;
      std::size_t age = 0;
      if (i == summaryRows_.size()) {
        if (options_.byProcess) row = {std::string(noText), std::string(noText)};
        row.insert(row.end(), {"all", std::string(noText), numberText(ipv4), numberText(ipv6),
                               numberText(ipv4 + ipv6), change != 0 ? signedText(change) : ""});
      } else {
        const SummaryLine& line = summaryRows_[i];
        const SummaryRow& r = line.change.row;
        if (options_.byProcess) {
          row.push_back(numberText(r.pid));
          row.push_back(fieldName(r.owner != nullptr ? std::string_view(r.owner->name) : ""));
        }
        row.emplace_back(protocolText(r.protocol));
        row.emplace_back(orDash(stateText(r.protocol, r.state)));
        row.push_back(numberText(r.ipv4));
        row.push_back(numberText(r.ipv6));
        row.push_back(numberText(r.ipv4 + r.ipv6));
        const std::ptrdiff_t c = line.change.change;
        row.push_back(c != 0 ? signedText(c) : "");
        // The sign of the change picks the mark, so growth is painted as opened and shrinking as
        // closed.
        mark = c > 0 ? Mark::opened : c < 0 ? Mark::closed : Mark::none;
        age = line.age;
      }
      shownCells.push_back(std::move(row));
      marks.emplace_back(mark, age);
    }
  } else {
    columns =
        endpointColumns(options_.extended, commandLine_, options_.info, options_.allNamespaces);
    const std::vector<const Row*> list = ordered(texts);
    place(list.size());
    // Goes on past the visible rows just to count the marked ones for the last line. Cells are
    // made for visible rows alone.
    for (std::size_t i = 0; i < total; ++i) {
      const bool isMarked = list[i]->row.mark != Mark::none;
      if (i < offset_) {
        markedAbove += isMarked;
      } else if (i >= offset_ + body) {
        markedBelow += isMarked;
        if (!isMarked) break;  // the marked rows come first: no more below
      } else {
        shownCells.push_back(cells(*list[i], texts));
        marks.emplace_back(list[i]->row.mark, list[i]->age);
      }
    }
    // While the search is being typed, the last line shows it instead.
    if (!search_.empty() && !typing_) {
      std::string searched = "  /" + escapedName(search_) + ": ";
      appendNumber(searched, total);
      title.insert(searchAt, searched);
    }
  }
  if (sort_.column != SortColumn::none) {
    title += "  by ";
    title += sortColumnName(sort_.column);
    if (sort_.descending) title += ", largest first";
  }
  title += "  " + clock.date + "  iphelper-stat";

  const std::vector<std::size_t> widths =
      fitColumns(columns, naturalWidths(columns, shownCells), size.columns);
  // Starts from the top left corner and writes over the old frame instead of clearing the screen,
  // which would flicker.
  std::string out(home);
  const Painter paint{columns, widths, size, color, out};
  paint.line(title, {}, false, false);
  std::vector<std::string> header;
  header.reserve(columns.size());
  for (const auto& c : columns) header.emplace_back(c.header);
  paint.row(' ', header, {}, false, true);
  for (std::size_t i = 0; i < shownCells.size(); ++i) {
    const auto [mark, age] = marks[i];
    // The mark's own value is the character printed. A mark of age 0 has the full colour, an older
    // one is faint.
    paint.row(static_cast<char>(mark), shownCells[i], colourOf(mark), age != 0);
  }
  // The last line, under the last row shown.
  std::string status;
  if (typing_) {
    status = "/" + escapedName(search_) + "_  (Enter keeps it, Esc clears it)";
  } else {
    const std::size_t shown = shownCells.size();
    if (total == 0) {
      status = "no rows";
    } else {
      status = "rows ";
      appendNumber(status, offset_ + 1);
      status += '-';
      appendNumber(status, offset_ + shown);
      status += " of ";
      appendNumber(status, total);
    }
    // Cannot wrap, since the offset was limited and no more rows are shown than follow it. With 50
    // rows, offset 10 and 21 shown, the line says rows 11-31 of 50, 10 above and 19 below.
    const std::size_t above = offset_, below = total - offset_ - shown;
    if (above != 0 || below != 0) {
      status += " (";
      appendNumber(status, above);
      status += " above, ";
      appendNumber(status, below);
      status += " below";
      // Both counts stay 0 in the summary, so marked rows are mentioned for endpoints only.
      for (const auto& [n, where] : {std::pair(markedAbove, " above"), {markedBelow, " below"}}) {
        if (n == 0) continue;
        status += ", ";
        appendNumber(status, n);
        status += " marked";
        status += where;
      }
      status += ')';
    }
    // Names the keys that key() accepts in this view: no search or sort in the summary, and 'r'
    // only where rates are shown.
    status += summary_        ? "  q quit  space pause  arrows scroll"
              : options_.info ? "  q quit  space pause  / search  1-9,0 r sort  arrows scroll"
                              : "  q quit  space pause  / search  1-9,0 sort  arrows scroll";
  }
  paint.line(status, {}, false, true);
  // Removes what a longer frame before this one left below the last line.
  out += clearBelow;
  return out;
}

}  // namespace iphelper::stat
