#pragma once

// Internal to iphelper-stat, reachable by its tests: the endpoints as
// Prometheus' text exposition format (version 0.0.4), one scrape's table read
// and its counters, and the textfile that node_exporter's textfile collector
// reads. The metrics are gathered first, as values, then bounded, then
// written: three functions.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "process/stat/own_process.h"
#include "process/stat/stat.h"

namespace iphelper::stat {

// The Content-Type of the exposition over HTTP.
inline constexpr std::string_view expositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

// One label of a series. The value is text as Prometheus keeps it: UTF-8
// (each byte of a name that is not, U+FFFD), not yet escaped for the format.
// A label whose value is unknown is not in its series at all.
struct Label {
  std::string_view name;
  std::string value;
  friend bool operator==(const Label&, const Label&) = default;
};

// A series' value: a count, or seconds and bytes that need not be whole.
using SampleValue = std::variant<std::uint64_t, double>;

struct Sample {
  std::vector<Label> labels;
  SampleValue value;
};

enum class MetricType { gauge, counter };

// One metric with its series, no two of them with the same labels.
// `bounded` marks the metrics that grow with the host's programs and ports,
// which --max-series bounds; their series come in the order in which they
// are kept.
struct MetricFamily {
  std::string_view name;
  MetricType type = MetricType::gauge;
  std::string_view help;
  std::vector<Sample> samples;
  bool bounded = false;
};

// Gathering: the metrics of `endpoints` (with their owners' names, and
// interface names from `interfaceName` in scoped addresses), each series
// once: names that become the same label text are one series, their counts
// added. In order: iphelper_endpoints (by protocol, family and TCP state, at
// most a few dozen series), then the bounded ones: iphelper_connections (the
// largest counts first), iphelper_listener_info (the lowest ports first),
// iphelper_listener_connections (the TCP connections on each listening port
// by owner, the largest counts first), and iphelper_listener_accept_queue
// and iphelper_listener_accept_queue_limit (the TCP listeners with numbers,
// labelled as iphelper_listener_info, the fullest queues first in both).
// The bounded ones have the netns and unit labels of the endpoints that
// have a namespace (-N, --all-namespaces): its Netns text and its owner's
// Unit text.
[[nodiscard]] std::vector<MetricFamily> endpointMetrics(
    std::span<const Endpoint> endpoints,
    const std::function<std::string(std::uint32_t)>& interfaceName = {});

// The part of `bound` that each of the `wants` gets: an equal share each, and
// what one wants less than its share of goes to the others, equally again.
[[nodiscard]] std::vector<std::size_t> fairShares(std::span<const std::size_t> wants,
                                                  std::size_t bound);

// Bounding: keeps of the bounded families at most `maxSeries` series together
// (0: no bound), each its first ones, as fairShares shares them. The series
// left out.
std::uint64_t boundSeries(std::span<MetricFamily> families, std::size_t maxSeries);

// What a scrape tells of itself beside the endpoints.
struct ScrapeFigures {
  double durationSeconds = 0;  // the table read, owners' names included
  TableSeconds readSeconds;    // each table's read
  std::uint64_t dropped = 0;   // series of this scrape left out for the bound
};

// What a server keeps from one scrape to the next: counts since it started.
struct ServerCounters {
  std::uint64_t scrapeErrors = 0;   // failed table reads
  std::uint64_t seriesDropped = 0;  // series left out for the bound
};

// The metrics of a scrape itself: iphelper_scrape_duration_seconds,
// iphelper_table_read_duration_seconds by table, then for one run (no
// `server`) iphelper_series_dropped, this scrape's; for a server the counters
// iphelper_scrape_errors_total and iphelper_series_dropped_total and, where
// `process` is given, the process metrics of Prometheus' client libraries;
// and iphelper_build_info. A counter only where something lives between
// scrapes.
[[nodiscard]] std::vector<MetricFamily> scrapeMetrics(const ScrapeFigures& figures,
                                                      const ServerCounters* server,
                                                      const ProcessFigures* process);

// Writing: the text exposition of `families` in their order, every metric
// with its HELP and TYPE lines, label values escaped (backslash, double quote,
// line feed) and labels in the order given.
[[nodiscard]] std::string expositionText(std::span<const MetricFamily> families);

// What a server keeps of each TCP connection's totals between scrapes, so
// that its counters by program keep the bytes of connections that closed:
// each connection's last totals by its identity, and what the connections
// of each program that have gone had. Not thread-safe: its owner guards it.
class ConnectionCounters {
 public:
  // At most this many programs' sums of connections that have gone are kept
  // (0: no bound); past it those with the smallest sums are dropped, which
  // rate() takes as a counter's reset.
  explicit ConnectionCounters(std::size_t maxPrograms) : maxPrograms_(maxPrograms) {}

  // The connections of one scrape: each TCP connection's totals now. One
  // that a scrape no longer shows with numbers (closed, TIME_WAIT, out of
  // the filter) adds its last totals to its program's sum; one without
  // numbers in a state that has them (a socket that the library's search
  // found) keeps what it had. A connection whose totals went back is
  // another one of the same ends; one that changed owner counts for the new
  // one from then on.
  void update(std::span<const Endpoint> endpoints);

  // iphelper_sent_bytes_total, iphelper_received_bytes_total and
  // iphelper_retransmitted_segments_total by program, bounded, the largest
  // first.
  [[nodiscard]] std::vector<MetricFamily> families() const;

 private:
  struct Totals {
    std::uint64_t sent = 0, received = 0, retransmitted = 0;
  };
  struct Kept {
    std::string name;  // the owner's name as a label's text
    Totals base;       // what belongs to the owners before this one
    Totals last;
  };
  // A connection's identity: its namespace's inode (0 for the caller's
  // without -N and --all-namespaces) and its ends, which another
  // namespace's connection may share.
  struct Identity {
    std::uint64_t netns = 0;
    connectionEntry entry;
  };
  struct Hash {
    std::size_t operator()(const Identity& i) const noexcept {
      return IdentityHash{}(i.entry) ^ std::hash<std::uint64_t>{}(i.netns);
    }
  };
  struct Equal {
    bool operator()(const Identity& a, const Identity& b) const noexcept {
      return a.netns == b.netns && SameEndpoint(a.entry, b.entry);
    }
  };
  void gone(const Kept& kept);

  std::size_t maxPrograms_;
  std::unordered_map<Identity, Kept, Hash, Equal> connections_;
  std::map<std::string, Totals> closed_;
};

// Seconds on the steady clock: the Clock of real scrapes.
[[nodiscard]] double steadySeconds();

// Scrapes of one handle with the options' filter and bound, one table read
// each (the owners' names, not their users, and the interface names asked of
// `system`). With options.mode Mode::listen the scrapes are a server's: the
// object keeps the counters from one scrape to the next and writes the
// process's metrics from `ownProcess`; otherwise each scrape stands alone.
// scrape() may be called from several threads: the scrapes run one at a
// time, under mutex_. The handle must outlive the object.
class Scraper {
 public:
  Scraper(const IPHelper& iph, Options options, System system, Clock clock,
          std::function<ProcessFigures()> ownProcess = {});

  struct Result {
    std::string text;                // the exposition; without endpoints when the read failed
    Error err;                       // the read's error, also counted in a server's text
    std::vector<std::string> notes;  // NumberNotes' lines, each told once per object
  };
  // Reads the tables once (each owner's name looked up anew) and writes them.
  [[nodiscard]] Result scrape();

 private:
  const IPHelper& iph_;
  const Options options_;
  const System system_;
  const Clock clock_;
  const std::function<ProcessFigures()> ownProcess_;
  std::mutex mutex_;
  ServerCounters counters_;                // guarded by mutex_; a server's only
  ConnectionCounters connectionCounters_;  // guarded by mutex_; a server's only
  NumberNotes notes_;                      // guarded by mutex_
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
