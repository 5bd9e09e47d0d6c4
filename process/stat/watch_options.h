#pragma once

// The command line of --watch: its options' texts as given, and their
// checks. Internal to the option parser.

#include <optional>
#include <string>

#include "process/stat/stat.h"

namespace iphelper::stat {

// The texts of --watch, --count, --color, --keep and --sort, where given,
// --events, and whether -s was given.
struct WatchTexts {
  std::optional<std::string> seconds, count, color, keep, sort;
  bool events = false, summary = false;
};

// Checks the texts into `options` (its watch and its order): empty, or the
// problem for a usage line.
[[nodiscard]] std::string parseWatchOptions(const WatchTexts& texts, Options& options);

}  // namespace iphelper::stat
