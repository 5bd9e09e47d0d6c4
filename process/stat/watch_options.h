#pragma once

// The command line of --watch: its options' texts as CLI11 takes them, and
// their checks. Internal to the option parser.

#include <string>

#include <CLI/CLI.hpp>

#include "process/stat/stat.h"

namespace iphelper::stat {

// The texts of --watch, --count, --events and --color as given.
struct WatchTexts {
  std::string seconds, count, color;
  bool events = false;
  CLI::Option* watch = nullptr;
  CLI::Option* countOption = nullptr;
  CLI::Option* colorOption = nullptr;
  [[nodiscard]] bool watching() const { return watch != nullptr && watch->count() != 0; }
};

// Adds the four options to `app`, with their texts kept in `texts`.
void addWatchOptions(CLI::App& app, WatchTexts& texts);

// Checks the texts into `watch`: empty, or the problem for a usage line.
[[nodiscard]] std::string parseWatchOptions(const WatchTexts& texts, Watch& watch);

}  // namespace iphelper::stat
