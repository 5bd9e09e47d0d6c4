// The change lines and JSON lines of --watch.

#include <cstdint>

#include "process/stat/endpoint_text.h"
#include "process/stat/watch.h"

namespace iphelper::stat {
namespace {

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
  const auto ms = floor<milliseconds>(time).time_since_epoch().count();
  const std::int64_t msPerDay = 86'400'000;
  std::int64_t days = ms / msPerDay, rest = ms % msPerDay;
  if (rest < 0) rest += msPerDay, --days;
  // Days since 1970-01-01 to a civil date (Howard Hinnant's days_from_civil, inverted).
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  std::string text;
  appendNumber(text, year, 4);
  text += '-';
  appendNumber(text, month, 2);
  text += '-';
  appendNumber(text, day, 2);
  text += 'T';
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

void writeEventLines(const Refresh& refresh, EndpointTexts& texts, BlockWriter& out) {
  const std::string time = rfc3339(refresh.time);
  for (const auto& row : refresh.rows) {
    if (row.mark == Mark::none) continue;
    const EndpointText e = texts.of(row.endpoint());
    const bool changed = row.mark == Mark::changed;
    std::string& line = out.text();
    line += static_cast<char>(row.mark);
    line += ' ';
    line += time;
    line += ' ';
    line += e.proto;
    line += ' ';
    line += e.local.endpoint();
    line += ' ';
    line += e.remote.endpoint();
    line += ' ';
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
    if (e.owner != nullptr && !e.owner->name.empty()) {
      line += ' ';
      appendEscapedName(line, e.owner->name);
    }
    line += '\n';
    if (!out.lineEnd()) return;
  }
}

void writeJsonLines(const Refresh& refresh, EndpointTexts& texts, BlockWriter& out) {
  const std::string time = rfc3339(refresh.time);
  std::string fields;
  for (const auto& row : refresh.rows) {
    if (row.mark == Mark::none) continue;
    fields.clear();
    appendJson(fields, texts.of(row.endpoint()));
    std::string& line = out.text();
    line += R"({"time":")";
    line += time;
    line += R"(","event":")";
    line += eventName(row.mark);
    line += "\",";
    // The endpoint's keys, without its braces.
    line.append(fields, 1, fields.size() - 2);
    if (row.mark == Mark::changed) {
      line += ",\"before\":";
      appendJson(line, texts.of(row.beforeEndpoint()));
    }
    line += "}\n";
    if (!out.lineEnd()) return;
  }
}

std::string eventLines(const Refresh& refresh,
                       const std::function<std::string(std::uint32_t)>& interfaceName) {
  EndpointTexts texts(interfaceName);
  return wholeText([&](BlockWriter& out) { writeEventLines(refresh, texts, out); });
}

std::string jsonLines(const Refresh& refresh,
                      const std::function<std::string(std::uint32_t)>& interfaceName) {
  EndpointTexts texts(interfaceName);
  return wholeText([&](BlockWriter& out) { writeJsonLines(refresh, texts, out); });
}

}  // namespace iphelper::stat
