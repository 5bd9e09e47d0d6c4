/*
 * Turns the texts of the watch options into a checked Watch. addWatchOptions comes first: it binds
 * the texts by reference and stores the option pointers, so the WatchTexts must outlive the parse
 * by CLI11. parseWatchOptions then returns the first problem it meets, and `watch` may be partly
 * filled by then.
 */
#include "process/stat/watch_options.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace iphelper::stat {
namespace {

// Seconds as digits with at most one point: no sign, exponent or blanks.
bool parseSeconds(std::string_view text, double& seconds) {
  // Filters the characters first because from_chars alone would take "-1", "1e3" or "inf". In
  // "1.2.3" the first and last point differ, so it is refused; in "5" both searches give npos, so
  // it passes.
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string_view::npos ||
      text.find('.') != text.rfind('.') || text == ".") {
    return false;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  return ec == std::errc() && end == text.data() + text.size() && std::isfinite(seconds);
}

}  // namespace

void addWatchOptions(CLI::App& app, WatchTexts& texts) {
  // --watch alone is one second; its value only after "=", as "--watch=0.5".
  texts.watch = app.add_flag("--watch{1}", texts.seconds);
  texts.countOption = app.add_option("--count", texts.count)->allow_extra_args(false);
  texts.colorOption = app.add_option("--color", texts.color)->allow_extra_args(false);
  app.add_flag("--events", texts.events)->disable_flag_override();
}

std::string parseWatchOptions(const WatchTexts& texts, Watch& watch) {
  const bool watching = texts.watching();
  if (!watching) {
    // The pointers are null until the options are added.
    for (const auto* option : {texts.countOption, texts.colorOption}) {
      if (option != nullptr && option->count() != 0)
        return "option '" + option->get_name() + "' needs --watch";
    }
    if (texts.events) return "option '--events' needs --watch";
    return {};
  }
  // parseSeconds must succeed before the range is compared.
  if (!parseSeconds(texts.seconds, watch.seconds) || watch.seconds < Watch::minSeconds ||
      watch.seconds > Watch::maxSeconds) {
    return "--watch: '" + texts.seconds + "' is not a number of seconds (0.1 to 86400)";
  }
  if (texts.countOption->count() != 0) {
    const std::string& text = texts.count;
    std::uint64_t count = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
    const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    // "0" fails the last test, "5x" the digits test, and 18446744073709551616 overflows 64 bits
    // and sets ec.
    if (!digits || ec != std::errc() || end != text.data() + text.size() || count == 0)
      return "--count: '" + text + "' is not a number of refreshes (1 or more)";
    watch.count = count;
  }
  if (texts.colorOption->count() != 0) {
    if (texts.color == "auto") {
      watch.color = Color::automatic;
    } else if (texts.color == "always") {
      watch.color = Color::always;
    } else if (texts.color == "never") {
      watch.color = Color::never;
    } else {
      return "--color: '" + texts.color + "' is not auto, always or never";
    }
  }
  watch.events = texts.events;
  return {};
}

}  // namespace iphelper::stat
