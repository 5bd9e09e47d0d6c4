// The change lines and JSON lines of --watch.

#include <array>
#include <charconv>
#include <cstdint>

#include "process/stat/watch.h"

namespace iphelper::stat {
namespace {

// Fills up with zeros on the left: 7 at width 3 gives 007, while a number longer than the width is
// written whole. 24 characters hold every 64-bit value with its sign.
void appendNumber(std::string& out, std::int64_t value, int width) {
  std::array<char, 24> digits{};
  auto* const end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  for (auto n = end - digits.data(); n < width; ++n) out += '0';
  out.append(digits.data(), end);
}

std::string_view stateText(const connectionEntry& e) {
  const std::string_view name = StateName(e.State());
  return e.Protocol() == TCP && !name.empty() ? name : "-";
}

std::string sideText(const ipAddress& ip, std::uint32_t scopeId, std::uint16_t port) {
  return endpointText(ip, scopeId != 0 ? std::to_string(scopeId) : std::string(), port);
}

std::string_view eventName(Mark mark) {
  switch (mark) {
    case Mark::opened: return "opened";
    case Mark::closed: return "closed";
    case Mark::changed: return "changed";
    // Falls through to the empty name; jsonLines skips such rows before it asks.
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
  // Division rounds toward zero, so a time before 1970 can leave a negative rest: -1 ms gives day
  // 0 and rest -1, which becomes day -1 and rest 86399999.
  if (rest < 0) rest += msPerDay, --days;
  // Days since 1970-01-01 to a civil date (Howard Hinnant's days_from_civil, inverted).
  const std::int64_t z = days + 719468;
  // An era is 400 years, or 146097 days. Taking off 146096 first makes the division round down for
  // a negative z.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Years are counted from 1 March here, so that the leap day comes last; mp is 0 for March and 11
  // for February.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February end the year that began the March before, hence the 1. Day 0 gives z
  // 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10: day 1, month 1, year 369 + 1600 + 1 =
  // 1970.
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

// Writes one line for each row that has a mark, its fields split by single blanks; if nothing
// changed, the text is empty.
std::string eventLines(const Refresh& refresh) {
  std::string out;
  const std::string time = rfc3339(refresh.time);
  for (const auto& row : refresh.rows) {
    if (row.mark == Mark::none) continue;
    const connectionEntry& e = row.entry;
    const bool changed = row.mark == Mark::changed;
    const bool six = e.LocalIP().size() == 16;
    // The value of a mark is itself the character that starts the line.
    out += static_cast<char>(row.mark);
    out += ' ';
    out += time;
    out += ' ';
    out += e.Protocol() == TCP ? (six ? "tcp6" : "tcp") : (six ? "udp6" : "udp");
    out += ' ';
    out += sideText(e.LocalIP(), e.LocalScopeId(), e.LocalPort());
    out += ' ';
    out += row.endpoint().hasPeer() ? sideText(e.RemoteIP(), e.RemoteScopeId(), e.RemotePort())
                                    : "*:*";
    out += ' ';
    // Old and new are written only for what differs: if just the pid went from 10 to 20, the line
    // has one state and then 10->20.
    if (changed && row.before.State() != e.State()) {
      out += stateText(row.before);
      out += "->";
    }
    out += stateText(e);
    out += ' ';
    if (changed && row.before.Pid() != e.Pid()) {
      appendNumber(out, row.before.Pid(), 1);
      out += "->";
    }
    appendNumber(out, e.Pid(), 1);
    // The name is the last field and may be missing, so its absence shifts no other field.
    if (row.owner != nullptr && !row.owner->name.empty()) {
      out += ' ';
      // As the table writes names: control characters as \xNN.
      for (const char c : row.owner->name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
          constexpr char hex[] = "0123456789abcdef";
          out += "\\x";
          out += hex[byte >> 4];
          out += hex[byte & 0xf];
        } else {
          out += c;
        }
      }
    }
    out += '\n';
  }
  return out;
}

namespace {

// The object of --json for one endpoint, without the array around it.
std::string jsonObject(const Endpoint& endpoint,
                       const std::function<std::string(std::uint32_t)>& interfaceName) {
  // Has the --json printer write an array of one and cuts 2 characters off its front and 3 off its
  // end, so that the fields here are the same as there.
  Options json;
  json.format = Format::json;
  const std::string array = textOf(json, std::span(&endpoint, 1), interfaceName);
  // "[\n" OBJECT "\n]\n"
  return array.substr(2, array.size() - 5);
}

}  // namespace

// Each marked row becomes one complete object on its own line; a changed one also carries its
// earlier endpoint as a nested object.
std::string jsonLines(const Refresh& refresh,
                      const std::function<std::string(std::uint32_t)>& interfaceName) {
  std::string out;
  const std::string time = rfc3339(refresh.time);
  for (const auto& row : refresh.rows) {
    if (row.mark == Mark::none) continue;
    const std::string fields = jsonObject(row.endpoint(), interfaceName);
    out += R"({"time":")" + time + R"(","event":")";
    out += eventName(row.mark);
    out += "\",";
    // Leaves out the braces of the printed object, so that its members continue the one begun
    // above with time and event.
    out.append(fields, 1, fields.size() - 2);
    if (row.mark == Mark::changed) {
      out += ",\"before\":";
      out += jsonObject(row.beforeEndpoint(), interfaceName);
    }
    out += "}\n";
  }
  return out;
}

}  // namespace iphelper::stat
