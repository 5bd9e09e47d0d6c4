#pragma once

// The command line of --watch: its options' texts as given, and their
// checks. Internal to the option parser.

#include <optional>
#include <string>

#include "process/stat/stat.h"

namespace iphelper::stat {

// The texts of --watch, --count and --color, where given, and --events.
struct WatchTexts {
  std::optional<std::string> seconds, count, color;
  bool events = false;
};

// Checks the texts into `watch`: empty, or the problem for a usage line.
[[nodiscard]] std::string parseWatchOptions(const WatchTexts& texts, Watch& watch);

}  // namespace iphelper::stat
