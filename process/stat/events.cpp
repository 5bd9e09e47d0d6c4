// The change lines and JSON lines of --watch.

#include <cstdint>
#include <optional>
#include <vector>

#include "process/stat/endpoint_text.h"
#include "process/stat/watch.h"

namespace iphelper::stat {
namespace {

// Mark::none has no name; toldAs gives no marks for such a row, so the empty text does not reach a
// line.
std::string_view eventName(Mark mark) {
  switch (mark) {
    case Mark::opened: return "opened";
    case Mark::closed: return "closed";
    case Mark::changed: return "changed";
    case Mark::none: break;
  }
  return "";
}

}  // namespace

std::string rfc3339(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // floor goes to the earlier millisecond on both sides of 1970, where a plain cast would round
  // towards zero.
  const auto ms = floor<milliseconds>(time).time_since_epoch().count();
  const std::int64_t msPerDay = 86'400'000;
  std::int64_t days = ms / msPerDay, rest = ms % msPerDay;
  // Division truncates towards zero, so times before 1970 leave a negative rest. For -1 ms, days 0
  // and rest -1 become days -1 and rest 86399999, which is 1969-12-31T23:59:59.999Z. Both changes
  // belong to the if, joined by the comma.
  if (rest < 0) rest += msPerDay, --days;
  // Days since 1970-01-01 to a civil date (Howard Hinnant's days_from_civil, inverted).
  const std::int64_t z = days + 719468;
  // The shift for negative z makes the division round down, which keeps doe from 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February end a year that began in March, so they belong to the next calendar year.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  std::string text;
  appendNumber(text, year, 4);
  text += '-';
  appendNumber(text, month, 2);
  text += '-';
  appendNumber(text, day, 2);
  text += 'T';
  // The widths are fixed because utcTime cuts this text by position.
  appendNumber(text, rest / 3'600'000, 2);
  text += ':';
  appendNumber(text, rest / 60'000 % 60, 2);
  text += ':';
  appendNumber(text, rest / 1000 % 60, 2);
  text += '.';
  appendNumber(text, rest % 1000, 3);
  text += 'Z';
  return text;
}

namespace {

// The seconds of a lifetime with milliseconds: "61.234", "0".
void appendSeconds(std::string& out, std::chrono::system_clock::duration lifetime) {
  // Rounds towards zero to whole milliseconds first, so 61.2349 seconds are written as 61.234.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(lifetime).count();
  appendNumber(out, static_cast<double>(ms) / 1000);
}

// One change line of `row` with `mark`.
void appendEventLine(std::string& line, const WatchRow& row, Mark mark, const EndpointText& e,
                     std::string_view time, std::chrono::system_clock::time_point now) {
  // Fields are parted by single spaces and a value that is missing still gets its placeholder, so
  // a field keeps its position in every line.
  const bool changed = mark == Mark::changed;
  // The value of a Mark is itself the character that opens the line.
  line += static_cast<char>(mark);
  line += ' ';
  line += time;
  line += ' ';
  line += e.proto;
  line += ' ';
  line += e.local.endpoint();
  line += ' ';
  line += e.remote.endpoint();
  line += ' ';
  // A changed state or pid is written as before and after in one field, such as 1200->1300 for a
  // pid; an unchanged one appears once.
  if (changed && row.before.State() != row.entry.State()) {
    line += orDash(stateText(row.before.Protocol(), row.before.State()));
    line += "->";
  }
  line += orDash(e.state);
  line += ' ';
  if (changed && row.before.Pid() != e.pid) {
    appendNumber(line, row.before.Pid());
    line += "->";
  }
  appendNumber(line, e.pid);
  line += ' ';
  appendFieldName(line, e.owner != nullptr ? std::string_view(e.owner->name) : "");
  line += ' ';
  line += orDash(directionText(row.story.direction));
  line += ' ';
  if (const auto lifetime = row.story.lifetime(now)) {
    appendSeconds(line, *lifetime);
  } else {
    line += noText;
  }
  line += ' ';
  // The earlier pid and its process name are two fields, so their absence takes two placeholders
  // as well.
  if (row.story.wasPid > 0) {
    appendNumber(line, row.story.wasPid);
    line += ' ';
    appendFieldName(line, row.story.wasOwner ? std::string_view(row.story.wasOwner->name) : "");
  } else {
    line += noText;
    line += ' ';
    line += noText;
  }
  // With --all-namespaces, the namespace and the unit last, so that the
  // fields before stay where scripts count them.
  if (row.netns) {
    line += ' ';
    appendFieldName(line, e.netnsText);
    line += ' ';
    appendFieldName(line, e.unit);
  }
  line += '\n';
}

// A word that needs no escaping as a JSON string, or null for "".
void appendWordOrNull(std::string& out, std::string_view word) {
  // The word is written without escaping, so only fixed words such as states and directions may
  // come here; process names go through appendJsonString.
  if (word.empty()) {
    out += "null";
    return;
  }
  out += '"';
  out += word;
  out += '"';
}

// The marks under which a row is told: a brief one opened, then closed.
std::vector<Mark> toldAs(const WatchRow& row) {
  // Tested before `brief`, so a row without a mark is told not at all, brief or not.
  if (row.mark == Mark::none) return {};
  if (row.story.brief) return {Mark::opened, Mark::closed};
  return {row.mark};
}

}  // namespace

void writeEventLines(const Refresh& refresh, EndpointTexts& texts, BlockWriter& out) {
  const std::string time = rfc3339(refresh.time);
  for (const auto& row : refresh.rows) {
    const std::vector<Mark> marks = toldAs(row);
    if (marks.empty()) continue;
    // Made once for a row and used for both lines of a brief one, and not made at all for a row
    // that is not told.
    const EndpointText e = texts.of(row.endpoint());
    for (const Mark mark : marks) {
      appendEventLine(out.text(), row, mark, e, time, refresh.time);
      // A false result means that the write failed, so the remaining rows are given up.
      if (!out.lineEnd()) return;
    }
  }
}

void writeJsonLines(const Refresh& refresh, EndpointTexts& texts, BlockWriter& out) {
  const std::string time = rfc3339(refresh.time);
  // Kept outside the loop so that their storage is reused from row to row.
  std::string fields, story;
  for (const auto& row : refresh.rows) {
    const std::vector<Mark> marks = toldAs(row);
    if (marks.empty()) continue;
    fields.clear();
    // Must yield a whole object, as its first and last byte are cut off below: {"a":1} has 7
    // bytes, and the 5 from index 1 are "a":1. The commas around the insertion count on it not
    // being empty.
    appendJson(fields, texts.of(row.endpoint()));
    for (const Mark mark : marks) {
      std::string& line = out.text();
      line += R"({"time":")";
      line += time;
      line += R"(","event":")";
      line += eventName(mark);
      line += "\",";
      // The endpoint's keys, without its braces.
      line.append(fields, 1, fields.size() - 2);
      line += R"(,"direction":)";
      appendWordOrNull(line, directionText(row.story.direction));
      line += R"(,"lifetime":)";
      // Measured up to the time of the refresh, the same moment as the line's "time".
      if (const auto lifetime = row.story.lifetime(refresh.time)) {
        appendSeconds(line, *lifetime);
      } else {
        line += "null";
      }
      line += R"(,"was_pid":)";
      if (row.story.wasPid > 0) {
        appendNumber(line, row.story.wasPid);
      } else {
        line += "null";
      }
      line += R"(,"was_process":)";
      story.clear();
      // The earlier owner counts only together with an earlier pid, so the two keys do not
      // contradict each other.
      appendJsonString(story, row.story.wasPid > 0 && row.story.wasOwner
                                  ? std::optional<std::string_view>(row.story.wasOwner->name)
                                  : std::nullopt);
      line += story;
      line += R"(,"before":)";
      // The key is present in every event, but only a change has an earlier endpoint to show.
      if (mark == Mark::changed) {
        appendJson(line, texts.of(row.beforeEndpoint()));
      } else {
        line += "null";
      }
      // Without numbers these keys are left out altogether; with them, a rate that is not known is
      // null.
      if (texts.numbers()) {
        const auto rate = [&line](std::string_view key, std::optional<double> value) {
          line += key;
          if (value) {
            appendNumber(line, *value);
          } else {
            line += "null";
          }
        };
        rate(R"(,"bytes_in_per_second":)", row.rates.in);
        rate(R"(,"bytes_out_per_second":)", row.rates.out);
        line += R"(,"retransmissions_per_refresh":)";
        if (row.rates.retransmissions) {
          appendNumber(line, *row.rates.retransmissions);
        } else {
          line += "null";
        }
      }
      line += "}\n";
      if (!out.lineEnd()) return;
    }
  }
}

void writeSummaryLines(const LiveSummary& summary, BlockWriter& out) {
  const std::string time = rfc3339(summary.time);
  std::size_t ipv4 = 0, ipv6 = 0;
  std::ptrdiff_t change = 0;
  bool any = false;
  // Writes one line for a group or for the total and returns whether the writer can go on.
  const auto line = [&](std::string_view pidText, std::string_view process,
                        std::string_view protocol, std::string_view state, std::size_t v4,
                        std::size_t v6, std::ptrdiff_t delta) {
    std::string& text = out.text();
    text += time;
    if (summary.byProcess) {
      text += ' ';
      text += pidText;
      text += ' ';
      text += process;
    }
    text += ' ';
    text += protocol;
    text += ' ';
    text += orDash(state);
    for (const std::size_t n : {v4, v6, v4 + v6}) {
      text += ' ';
      appendNumber(text, n);
    }
    text += ' ';
    // A minus comes with the number itself, so only the plus is added: 3 gives +3, 0 gives +0 and
    // -2 stays -2.
    if (delta >= 0) text += '+';
    appendNumber(text, delta);
    text += '\n';
    return out.lineEnd();
  };
  for (const auto& c : summary.rows) {
    const SummaryRow& r = c.row;
    // Added up before the skip below, so the total covers the groups that are not shown as well.
    ipv4 += r.ipv4, ipv6 += r.ipv6, change += c.change;
    // The first summary has nothing to compare with and shows every group; later ones show those
    // that changed.
    if (c.change == 0 && !summary.first) continue;
    // The total follows only if some group was written. Its own change may be +0, when one group
    // gained what another lost.
    any = true;
    const std::string process =
        fieldName(r.owner != nullptr ? std::string_view(r.owner->name) : "");
    if (!line(numberText(r.pid), process, protocolText(r.protocol), stateText(r.protocol, r.state),
              r.ipv4, r.ipv6, c.change)) {
      return;
    }
  }
  // The last line: a failed write stays with the writer, for its caller.
  if (any) (void)line(noText, noText, "all", noText, ipv4, ipv6, change);
}

void writeSummaryJson(const LiveSummary& summary, BlockWriter& out) {
  std::size_t ipv4 = 0, ipv6 = 0;
  std::ptrdiff_t change = 0;
  // The totals stand before the rows in the object, so they need a pass of their own. Unlike the
  // text lines, this writes an object for each summary and lists unchanged rows too.
  for (const auto& c : summary.rows) ipv4 += c.row.ipv4, ipv6 += c.row.ipv6, change += c.change;
  std::string& text = out.text();
  text += R"({"time":")";
  text += rfc3339(summary.time);
  text += R"(","total":)";
  appendNumber(text, ipv4 + ipv6);
  text += R"(,"ipv4":)";
  appendNumber(text, ipv4);
  text += R"(,"ipv6":)";
  appendNumber(text, ipv6);
  text += R"(,"change":)";
  appendNumber(text, change);
  text += R"(,"rows":[)";
  for (std::size_t i = 0; i < summary.rows.size(); ++i) {
    const SummaryChange& c = summary.rows[i];
    const SummaryRow& r = c.row;
    if (i != 0) text += ',';
    text += '{';
    if (summary.byProcess) {
      text += R"("pid":)";
      appendNumber(text, r.pid);
      text += R"(,"process":)";
      appendJsonString(
          text, r.owner != nullptr ? std::optional<std::string_view>(r.owner->name) : std::nullopt);
      text += ',';
    }
    text += R"("protocol":")";
    text += protocolText(r.protocol);
    text += R"(","state":)";
    appendWordOrNull(text, stateText(r.protocol, r.state));
    text += R"(,"ipv4":)";
    appendNumber(text, r.ipv4);
    text += R"(,"ipv6":)";
    appendNumber(text, r.ipv6);
    text += R"(,"total":)";
    appendNumber(text, r.ipv4 + r.ipv6);
    // Written without a plus sign, which JSON does not allow in front of a number.
    text += R"(,"change":)";
    appendNumber(text, c.change);
    text += '}';
  }
  text += "]}\n";
  (void)out.lineEnd();
}

LocalTime utcTime(std::chrono::system_clock::time_point time) {
  const std::string text = rfc3339(time);
  // In 1970-01-01T00:00:00.000Z the date is the first 10 characters, and the 12 from index 11 are
  // the time without the Z. This holds for years of four digits.
  return {text.substr(11, 12), "UTC", text.substr(0, 10)};
}

std::string eventLines(const Refresh& refresh,
                       const std::function<std::string(std::uint32_t)>& interfaceName) {
  // Lives for this call alone, so nothing it works out carries over to the next refresh.
  EndpointTexts texts(interfaceName);
  return wholeText([&](BlockWriter& out) { writeEventLines(refresh, texts, out); });
}

std::string jsonLines(const Refresh& refresh,
                      const std::function<std::string(std::uint32_t)>& interfaceName,
                      bool numbers) {
  // `numbers` reaches writeJsonLines through texts.numbers(), which decides whether the rate keys
  // appear.
  EndpointTexts texts(interfaceName, numbers);
  return wholeText([&](BlockWriter& out) { writeJsonLines(refresh, texts, out); });
}

}  // namespace iphelper::stat
