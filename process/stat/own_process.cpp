/*
 * Turns the two /proc texts into figures by computation alone, with no system calls. The process's
 * text is split into numbered fields, the system's is searched for the boot time, and the start
 * time needs both. A figure whose input is missing or whose unit is zero stays empty without
 * holding back the others.
 */
#include "process/stat/own_process.h"

#include <array>
#include <charconv>

namespace iphelper::stat {
namespace {

// The whole text must be decimal digits within 64 bits: "12" gives 12, while "", "-1" and "12x"
// give none.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The fields of /proc/PID/stat after the command's name, which may hold
// spaces and parentheses and ends at the last ')': field 3 (the state) first.
constexpr std::size_t firstField = 3;
constexpr std::size_t utimeField = 14, stimeField = 15, starttimeField = 22, vsizeField = 23,
                      rssField = 24;

}  // namespace

ProcessFigures procStatFigures(std::string_view selfStat, std::string_view stat,
                               std::uint64_t ticksPerSecond, std::uint64_t pageSize) {
  ProcessFigures figures;
  // Indexed by field number, so slots 0 to 2 stay empty.
  std::array<std::optional<std::uint64_t>, rssField + 1> fields{};
  const std::size_t nameEnd = selfStat.rfind(')');
  if (nameEnd != std::string_view::npos) {
    std::string_view rest = selfStat.substr(nameEnd + 1);
    for (std::size_t field = firstField; field < fields.size(); ++field) {
      const std::size_t start = rest.find_first_not_of(" \n");
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const std::size_t end = rest.find_first_of(" \n");
      // The state is a letter, so its slot stays empty.
      fields[field] = number(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end);
    }
  }
  const auto ticks = [ticksPerSecond](std::uint64_t n) {
    return static_cast<double>(n) / static_cast<double>(ticksPerSecond);
  };
  if (ticksPerSecond != 0 && fields[utimeField] && fields[stimeField])
    figures.cpuSeconds = ticks(*fields[utimeField] + *fields[stimeField]);
  figures.virtualBytes = fields[vsizeField];
  if (fields[rssField] && pageSize != 0) figures.residentBytes = *fields[rssField] * pageSize;
  // The boot's time in seconds since the epoch: "btime N" on a line of its own.
  std::optional<std::uint64_t> boot;
  for (std::string_view lines = stat; !lines.empty() && !boot;) {
    const std::size_t end = lines.find('\n');
    const std::string_view line = lines.substr(0, end);
    // Without a final line feed, end + 1 would wrap to 0 and the loop would never finish.
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
    if (line.starts_with("btime ")) boot = number(line.substr(6));
  }
  // Field 22 counts ticks since boot: boot 1000 and 500 ticks at 100 per second give 1005.
  if (boot && ticksPerSecond != 0 && fields[starttimeField])
    figures.startTimeSeconds = static_cast<double>(*boot) + ticks(*fields[starttimeField]);
  return figures;
}

}  // namespace iphelper::stat
