/*
 * Turns the texts of the watch options into fields of Options, and returns an empty string or the
 * message for the first problem met. The sort column is handled first because it is also accepted
 * without --watch; the other options checked here are refused without it. Fields are written as
 * their texts pass, so after a problem `options` may already hold some of the new values.
 */
#include "process/stat/watch_options.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "process/stat/sort.h"

namespace iphelper::stat {
namespace {

// Seconds as digits with at most one point: no sign, exponent or blanks.
bool parseSeconds(std::string_view text, double& seconds) {
  // Checked ahead of from_chars, which would itself take "-1", "1e3" or "inf". The two finds
  // differ only where there are two points: "1.5" passes, "1.2.3" does not.
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string_view::npos ||
      text.find('.') != text.rfind('.') || text == ".") {
    return false;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  return ec == std::errc() && end == text.data() + text.size() && std::isfinite(seconds);
}

// A whole number of at least 1: digits only.
bool parseCount(const std::string& text, std::uint64_t& count) {
  // `count` may be written even where the result is false: "12x" stores 12 and is then refused
  // because `end` stops at the x. A number too large for 64 bits fails through `ec`.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  return digits && ec == std::errc() && end == text.data() + text.size() && count != 0;
}

std::string parseSort(const WatchTexts& texts, SortKey& sort) {
  if (!texts.sort) return {};
  const std::optional<SortKey> key = parseSortKey(*texts.sort);
  if (!key) {
    return "--sort: '" + *texts.sort +
           "' is not a column (proto, local, peer, state, dir, age, pid, process, user, path, "
           "command, recv-q, send-q, bytes, retrans, in, out, rate; -COLUMN from the largest)";
  }
  if (texts.summary) return "--sort does not go with --summary";
  if (!texts.seconds && needsWatch(key->column))
    return "--sort: '" + *texts.sort + "' needs --watch";
  sort = *key;
  return {};
}

}  // namespace

std::string parseWatchOptions(const WatchTexts& texts, Options& options) {
  Watch& watch = options.watch;
  if (std::string problem = parseSort(texts, options.sort); !problem.empty()) return problem;
  if (!texts.seconds) {
    if (texts.count) return "option '--count' needs --watch";
    if (texts.color) return "option '--color' needs --watch";
    if (texts.events) return "option '--events' needs --watch";
    if (texts.keep) return "option '--keep' needs --watch";
    return {};
  }
  watch.summary = texts.summary;
  // The range is tested only after a successful parse, and both limits are themselves accepted.
  if (!parseSeconds(*texts.seconds, watch.seconds) || watch.seconds < Watch::minSeconds ||
      watch.seconds > Watch::maxSeconds) {
    return "--watch: '" + *texts.seconds + "' is not a number of seconds (0.1 to 86400)";
  }
  if (texts.count && !parseCount(*texts.count, watch.count))
    return "--count: '" + *texts.count + "' is not a number of refreshes (1 or more)";
  std::uint64_t keep = 0;
  if (texts.keep) {
    // The value is parsed into a 64-bit local and bounded before it is narrowed to size_t; 1000
    // passes, 1001 does not, and parseCount has already refused 0.
    if (!parseCount(*texts.keep, keep) || keep > 1000)
      return "--keep: '" + *texts.keep + "' is not a number of refreshes (1 to 1000)";
    watch.keep = static_cast<std::size_t>(keep);
  }
  if (texts.color) {
    if (*texts.color == "auto") {
      watch.color = Color::automatic;
    } else if (*texts.color == "always") {
      watch.color = Color::always;
    } else if (*texts.color == "never") {
      watch.color = Color::never;
    } else {
      return "--color: '" + *texts.color + "' is not auto, always or never";
    }
  }
  watch.events = texts.events;
  return {};
}

}  // namespace iphelper::stat
