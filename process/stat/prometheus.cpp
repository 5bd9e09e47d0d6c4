#include "process/stat/prometheus.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

namespace iphelper::stat {
namespace {

void appendDecimal(std::string& out, std::uint64_t value) {
  std::array<char, 20> digits{};
  const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  out.append(digits.data(), end);
}

void appendSeconds(std::string& out, double seconds) {
  std::array<char, 32> digits{};
  const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), seconds);
  out.append(digits.data(), end);
}

// The length of the well-formed UTF-8 sequence at the start of `bytes`, or 0:
// no overlong forms, no surrogates, nothing beyond U+10FFFF.
std::size_t utf8Length(std::string_view bytes) {
  const auto at = [&bytes](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = at(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;  // the second byte's range
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (bytes.size() < length || at(1) < low || at(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (at(i) < 0x80 || at(i) > 0xbf) return 0;
  return length;
}

// A label value between its quotes: backslash, double quote and line feed
// escaped as the format asks; each byte that starts no UTF-8 sequence as U+FFFD.
void appendLabelValue(std::string& out, std::string_view value) {
  while (!value.empty()) {
    const std::size_t length = utf8Length(value);
    if (length == 0) {
      out += "\xef\xbf\xbd";
      value.remove_prefix(1);
      continue;
    }
    const char c = value.front();
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.append(value.data(), length);
    }
    value.remove_prefix(length);
  }
}

std::string_view protocolLabel(std::uint8_t protocol) { return protocol == TCP ? "tcp" : "udp"; }
std::string_view familyLabel(std::uint8_t ipVersion) { return ipVersion == IPv6 ? "ipv6" : "ipv4"; }

// "established", "time_wait": the state names in the lower case of
// Prometheus' label values (node_exporter's TCP states are written so).
std::string stateLabel(TcpState state) {
  std::string name(StateName(state));
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name;
}

// The local address as its label: "::ffff:" before an IPv4-mapped address's
// dotted decimal, "%" and the scope id after a scoped IPv6 address.
std::string addressLabel(const connectionEntry& entry) {
  std::string text = addressText(entry.LocalIP());
  if (entry.LocalIP().size() == 16 && entry.LocalScopeId() != 0) {
    text += '%';
    appendDecimal(text, entry.LocalScopeId());
  }
  return text;
}

// One series: its labels as name and value pairs in order; an empty value
// leaves its label out, as Prometheus reads it anyway.
using Labels = std::vector<std::pair<std::string_view, std::string>>;

void appendSeries(std::string& out, std::string_view metric, const Labels& labels,
                  std::uint64_t value) {
  out += metric;
  bool first = true;
  for (const auto& [name, text] : labels) {
    if (text.empty()) continue;
    out += first ? '{' : ',';
    first = false;
    out += name;
    out += "=\"";
    appendLabelValue(out, text);
    out += '"';
  }
  if (!first) out += '}';
  out += ' ';
  appendDecimal(out, value);
  out += '\n';
}

void appendHeader(std::string& out, std::string_view metric, std::string_view type,
                  std::string_view help) {
  out.append("# HELP ").append(metric).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(metric).append(" ").append(type).append("\n");
}

struct EndpointKey {
  std::uint8_t protocol, ipVersion;
  TcpState state;
  friend bool operator<(const EndpointKey& a, const EndpointKey& b) {
    return std::tie(a.protocol, a.ipVersion, a.state) < std::tie(b.protocol, b.ipVersion, b.state);
  }
};

struct ConnectionKey {
  std::uint8_t protocol, ipVersion;
  TcpState state;
  std::string_view process;
  friend bool operator<(const ConnectionKey& a, const ConnectionKey& b) {
    return std::tie(a.protocol, a.ipVersion, a.state, a.process) <
           std::tie(b.protocol, b.ipVersion, b.state, b.process);
  }
};

struct ListenerKey {
  std::uint16_t port;
  std::uint8_t protocol, ipVersion;
  std::string address;
  std::int64_t pid;
  std::string_view process;
  friend bool operator<(const ListenerKey& a, const ListenerKey& b) {
    return std::tie(a.port, a.protocol, a.ipVersion, a.address, a.pid, a.process) <
           std::tie(b.port, b.protocol, b.ipVersion, b.address, b.pid, b.process);
  }
};

// A listening TCP endpoint, or a UDP endpoint without a peer (a connected UDP
// socket counts as a connection).
bool isListener(const Endpoint& e) {
  return e.entry->Protocol() == UDP ? !e.hasPeer() : e.entry->State() == TcpState::Listen;
}

}  // namespace

Exposition exposition(std::span<const Endpoint> endpoints, std::size_t maxSeries,
                      const ScrapeFigures& figures) {
  std::map<EndpointKey, std::uint64_t> counts;
  std::map<ConnectionKey, std::uint64_t> connections;
  std::map<ListenerKey, bool> listeners;
  for (const Endpoint& e : endpoints) {
    const connectionEntry& entry = *e.entry;
    const std::uint8_t protocol = entry.Protocol(), ipVersion = e.ipVersion();
    const TcpState state = protocol == TCP ? entry.State() : TcpState::None;
    ++counts[{protocol, ipVersion, state}];
    const std::string_view process = e.owner != nullptr ? e.owner->name : std::string_view();
    if (isListener(e)) {
      listeners.try_emplace(
          {entry.LocalPort(), protocol, ipVersion, addressLabel(entry), entry.Pid(), process},
          true);
    } else {
      ++connections[{protocol, ipVersion, state, process}];
    }
  }

  // The bound: iphelper_endpoints first (a few dozen series at most), then
  // half of what is left for each of the other two, and what one of them
  // does not need for the other.
  const bool bounded = maxSeries != 0;
  std::size_t left = bounded ? maxSeries : SIZE_MAX;
  const std::size_t keptCounts = std::min(counts.size(), left);
  left -= keptCounts;
  const std::size_t keptConnections =
      std::min(connections.size(), std::max(left / 2, left - std::min(left, listeners.size())));
  left -= keptConnections;
  const std::size_t keptListeners = std::min(listeners.size(), left);
  Exposition result;
  result.dropped = (counts.size() - keptCounts) + (connections.size() - keptConnections) +
                   (listeners.size() - keptListeners);

  std::string& out = result.text;
  appendHeader(out, "iphelper_endpoints", "gauge",
               "TCP and UDP endpoints by protocol, address family and TCP state.");
  std::size_t n = 0;
  for (const auto& [key, count] : counts) {
    if (n++ == keptCounts) break;
    appendSeries(out, "iphelper_endpoints",
                 {{"protocol", std::string(protocolLabel(key.protocol))},
                  {"family", std::string(familyLabel(key.ipVersion))},
                  {"state", stateLabel(key.state)}},
                 count);
  }

  // The largest counts first: a pile-up of one state stays in sight.
  std::vector<std::pair<const ConnectionKey*, std::uint64_t>> byCount;
  byCount.reserve(connections.size());
  for (const auto& [key, count] : connections) byCount.emplace_back(&key, count);
  std::stable_sort(byCount.begin(), byCount.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  byCount.resize(keptConnections);
  appendHeader(out, "iphelper_connections", "gauge",
               "Connections (TCP endpoints not listening, UDP endpoints with a peer) by "
               "protocol, address family, TCP state and owning program's name.");
  for (const auto& [key, count] : byCount) {
    appendSeries(out, "iphelper_connections",
                 {{"protocol", std::string(protocolLabel(key->protocol))},
                  {"family", std::string(familyLabel(key->ipVersion))},
                  {"state", stateLabel(key->state)},
                  {"process", std::string(key->process)}},
                 count);
  }

  appendHeader(out, "iphelper_listener_info", "gauge",
               "1 for each listening TCP endpoint and bound UDP endpoint, by local address, port "
               "and owner.");
  n = 0;
  std::string pid;
  for (const auto& [key, unused] : listeners) {
    if (n++ == keptListeners) break;
    pid.clear();
    if (key.pid > 0) appendDecimal(pid, static_cast<std::uint64_t>(key.pid));
    std::string port;
    appendDecimal(port, key.port);
    appendSeries(out, "iphelper_listener_info",
                 {{"protocol", std::string(protocolLabel(key.protocol))},
                  {"family", std::string(familyLabel(key.ipVersion))},
                  {"address", key.address},
                  {"port", port},
                  {"process", std::string(key.process)},
                  {"pid", pid}},
                 1);
  }

  appendHeader(out, "iphelper_scrape_duration_seconds", "gauge",
               "Time the scrape took to read the tables and the owners' names.");
  out += "iphelper_scrape_duration_seconds ";
  appendSeconds(out, figures.durationSeconds);
  out += '\n';
  appendHeader(out, "iphelper_scrape_errors_total", "counter", "Scrapes whose table read failed.");
  appendSeries(out, "iphelper_scrape_errors_total", {}, figures.scrapeErrors);
  appendHeader(out, "iphelper_series_dropped_total", "counter",
               "Series left out of scrapes for the bound of --max-series.");
  appendSeries(out, "iphelper_series_dropped_total", {}, figures.droppedBefore + result.dropped);
  appendHeader(out, "iphelper_build_info", "gauge", "1, with the version of iphelper-stat.");
  appendSeries(out, "iphelper_build_info", {{"version", IPHELPER_VERSION}}, 1);
  return result;
}

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Scraper::Scraper(const IPHelper& iph, Options options, System system, Clock clock)
    : iph_(iph),
      options_(std::move(options)),
      system_(std::move(system)),
      clock_(std::move(clock)) {}

Scraper::Result Scraper::scrape() {
  const std::lock_guard lock(mutex_);
  const double start = clock_();
  // Names for this scrape alone: a pid may name another program by the next.
  Owners owners(system_, false);
  const Collected collected = collect(iph_, options_.filter, owners);
  ScrapeFigures figures{clock_() - start, scrapeErrors_, dropped_};
  if (collected.err) figures.scrapeErrors = ++scrapeErrors_;
  Exposition made = exposition(collected.endpoints, options_.maxSeries, figures);
  dropped_ += made.dropped;
  return {std::move(made.text), collected.err};
}

}  // namespace iphelper::stat
