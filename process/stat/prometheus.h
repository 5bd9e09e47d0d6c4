#pragma once

// Internal to iphelper-stat, reachable by its tests: the endpoints as
// Prometheus' text exposition format (version 0.0.4), one scrape's table read
// and its counters, and the textfile that node_exporter's textfile collector
// reads.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "process/stat/stat.h"

namespace iphelper::stat {

// The Content-Type of the exposition over HTTP.
inline constexpr std::string_view expositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

// What a scrape reports of itself beside the endpoints.
struct ScrapeFigures {
  double durationSeconds = 0;       // the table read, owners' names included
  std::uint64_t scrapeErrors = 0;   // failed table reads so far, this one included
  std::uint64_t droppedBefore = 0;  // series left out by earlier scrapes
};

struct Exposition {
  std::string text;
  std::uint64_t dropped = 0;  // series of this scrape left out for the bound
};

// The exposition of `endpoints` (with their owners' names): every
// metric with its HELP and TYPE lines; label values escaped, and bytes that
// are not UTF-8 written as U+FFFD, so that any name gives a valid exposition.
// Of the three endpoint metrics at most `maxSeries` series together (0: no
// bound): iphelper_endpoints first, then the rest shared between
// iphelper_connections (the largest counts kept) and iphelper_listener_info
// (the lowest ports kept); the series left out are counted in
// iphelper_series_dropped_total.
[[nodiscard]] Exposition exposition(std::span<const Endpoint> endpoints, std::size_t maxSeries,
                                    const ScrapeFigures& figures);

// Seconds on a steady clock; a parameter, so that tests pass their own.
using Clock = std::function<double()>;
[[nodiscard]] double steadySeconds();

// Scrapes of one handle with the options' filter, one table read each (the
// owners' names, not their users, asked of `system`), and
// the counters that carry from one scrape to the next. scrape() may be called
// from several threads: the scrapes run one at a time, under mutex_. The
// handle must outlive the object.
class Scraper {
 public:
  Scraper(const IPHelper& iph, Options options, System system, Clock clock);

  struct Result {
    std::string text;  // the exposition; without endpoints when the read failed
    Error err;         // the read's error, also counted in the text
  };
  // Reads the tables once (each owner's name looked up anew) and writes them.
  [[nodiscard]] Result scrape();

 private:
  const IPHelper& iph_;
  const Options options_;
  const System system_;
  const Clock clock_;
  std::mutex mutex_;
  std::uint64_t scrapeErrors_ = 0, dropped_ = 0;  // guarded by mutex_
};

// Writes `text` to a new file beside `path` and renames it to `path`, so that
// a reader sees the old file or the new one, whole. The new file's name is
// `path`, a random number and ".tmp", which node_exporter's textfile
// collector skips (it reads "*.prom"), and which two writers at once do not
// share. An existing `path` that is not a regular file (a device, a FIFO, a
// symbolic link, a folder) is refused and left. On POSIX the new file takes
// the old one's mode (0644 where there was none) whatever the umask, and the
// file and then its folder are flushed to the disk around the rename, so that
// a power loss leaves one of the two whole. No error on success; on failure
// the new file is removed and the old one stays. One source file per
// operating system.
[[nodiscard]] Error writeFileWhole(const std::string& path, std::string_view text);

}  // namespace iphelper::stat
