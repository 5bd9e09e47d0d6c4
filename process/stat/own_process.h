#pragma once

// Internal to iphelper-stat, reachable by its tests: what the system tells of
// iphelper-stat's own process, for the process metrics that every exporter
// writes of itself. One source file per operating system; the pure reading
// of Linux's /proc texts is here for the tests.

#include <cstdint>
#include <optional>
#include <string_view>

namespace iphelper::stat {

// The process's figures; none for what the system does not give.
struct ProcessFigures {
  std::optional<double> cpuSeconds;        // user and system time since it started
  std::optional<double> startTimeSeconds;  // since the Unix epoch
  std::optional<std::uint64_t> residentBytes, virtualBytes;
  std::optional<std::uint64_t> openFds;  // on Windows: the open handles
  std::optional<std::uint64_t> maxFds;   // the soft limit on open descriptors
};

// The calling process's figures, read anew at each call.
[[nodiscard]] ProcessFigures ownProcessFigures();

// The figures in the texts of /proc/self/stat and /proc/stat (its btime
// line), with the kernel's clock ticks per second and page size. Each field
// that is missing or not a number leaves its figure out.
[[nodiscard]] ProcessFigures procStatFigures(std::string_view selfStat, std::string_view stat,
                                             std::uint64_t ticksPerSecond, std::uint64_t pageSize);

}  // namespace iphelper::stat
