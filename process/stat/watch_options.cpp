#include "process/stat/watch_options.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace iphelper::stat {
namespace {

// Seconds as digits with at most one point: no sign, exponent or blanks.
bool parseSeconds(std::string_view text, double& seconds) {
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string_view::npos ||
      text.find('.') != text.rfind('.') || text == ".") {
    return false;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  return ec == std::errc() && end == text.data() + text.size() && std::isfinite(seconds);
}

}  // namespace

std::string parseWatchOptions(const WatchTexts& texts, Watch& watch) {
  if (!texts.seconds) {
    if (texts.count) return "option '--count' needs --watch";
    if (texts.color) return "option '--color' needs --watch";
    if (texts.events) return "option '--events' needs --watch";
    return {};
  }
  if (!parseSeconds(*texts.seconds, watch.seconds) || watch.seconds < Watch::minSeconds ||
      watch.seconds > Watch::maxSeconds) {
    return "--watch: '" + *texts.seconds + "' is not a number of seconds (0.1 to 86400)";
  }
  if (texts.count) {
    const std::string& text = *texts.count;
    std::uint64_t count = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
    const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || ec != std::errc() || end != text.data() + text.size() || count == 0)
      return "--count: '" + text + "' is not a number of refreshes (1 or more)";
    watch.count = count;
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
