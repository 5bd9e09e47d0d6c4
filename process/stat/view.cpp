// The terminal view of --watch: one frame per refresh, drawn over the last.

#include "process/stat/watch.h"

namespace iphelper::stat {
namespace {

constexpr std::string_view green = "\x1b[32m", red = "\x1b[31m", yellow = "\x1b[33m",
                           plain = "\x1b[0m", clearLine = "\x1b[K", home = "\x1b[H",
                           clearBelow = "\x1b[J";

// The first `columns` characters of a line; a UTF-8 character counts once.
std::string_view cut(std::string_view line, std::size_t columns) {
  std::size_t shown = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const bool continuation = (static_cast<unsigned char>(line[i]) & 0xc0) == 0x80;
    if (!continuation && shown++ == columns) return line.substr(0, i);
  }
  return line;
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

}  // namespace

std::string frameText(const Refresh& refresh, const Options& options, ViewSize size, bool color,
                      const std::function<std::string(std::uint32_t)>& interfaceName) {
  const double seconds = options.watch.seconds;
  const std::size_t height = std::max<std::size_t>(size.rows, 3);
  // The rows that fit under the title and the header, with a line for the rest.
  const std::size_t all = refresh.rows.size();
  const std::size_t shown = all + 2 <= height ? all : height - 3;

  // What matters most first, for a narrow terminal: the time, the interval, the counts.
  const std::string time = rfc3339(refresh.time);
  std::string title = time.substr(11, 12) + " UTC  every ";
  appendNumber(title, seconds);
  title += "s  ";
  appendNumber(title, refresh.open);
  title += " endpoints  +";
  appendNumber(title, refresh.opened);
  title += " -";
  appendNumber(title, refresh.closed);
  title += " ~";
  appendNumber(title, refresh.changed);
  title += "  " + time.substr(0, 10) + "  iphelper-stat";

  std::vector<Endpoint> endpoints;
  endpoints.reserve(shown);
  for (std::size_t i = 0; i < shown; ++i) endpoints.push_back(refresh.rows[i].endpoint());
  Options table = options;
  table.format = Format::table;
  table.header = true;  // the marks line up under the header's
  const std::string columns = textOf(table, endpoints, interfaceName);

  std::string out(home);
  const auto line = [&](std::string_view text, std::string_view colour, bool last) {
    const std::string_view part = cut(text, size.columns);
    if (color && !colour.empty()) {
      out += colour;
      out += part;
      out += plain;
    } else {
      out += part;
    }
    out += clearLine;
    if (!last) out += "\r\n";
  };
  line(title, {}, false);
  std::size_t at = 0, row = 0;
  std::string marked;
  while (at < columns.size()) {
    const std::size_t end = columns.find('\n', at);
    const std::string_view lineText(columns.data() + at, end - at);
    at = end + 1;
    const Mark mark = row == 0 ? Mark::none : refresh.rows[row - 1].mark;
    marked.assign(1, static_cast<char>(mark));
    marked += ' ';
    marked += lineText;
    line(marked, colourOf(mark), row == shown && shown == all);
    ++row;
  }
  if (shown < all) {
    std::string rest = "... ";
    appendNumber(rest, all - shown);
    rest += " more not shown (a taller terminal shows them)";
    line(rest, {}, true);
  }
  out += clearBelow;
  return out;
}

}  // namespace iphelper::stat
