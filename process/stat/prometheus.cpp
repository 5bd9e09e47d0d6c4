#include "process/stat/prometheus.h"

#include <algorithm>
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

#include "process/stat/endpoint_text.h"

namespace iphelper::stat {
namespace {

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

// "ipv4" or "ipv6".
std::string familyLabel(std::uint8_t family) { return "ipv" + numberText(family); }

// "established", "time_wait": the state names in the lower case of
// Prometheus' label values (node_exporter's TCP states are written so).
std::string stateLabel(std::string_view state) {
  std::string name(state);
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name;
}

// The local address as its label: the address text, and "%" with the scope
// as the table writes it after a scoped IPv6 address.
std::string addressLabel(const SideText& local) {
  return local.scope.empty() ? local.address : local.address + "%" + local.scope;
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
  appendNumber(out, value);
  out += '\n';
}

void appendHeader(std::string& out, std::string_view metric, std::string_view type,
                  std::string_view help) {
  out.append("# HELP ").append(metric).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(metric).append(" ").append(type).append("\n");
}

// The series keys order as the endpoints' numbers do: TCP before UDP, IPv4
// before IPv6, states by number.
struct EndpointKey {
  std::uint8_t protocol, ipVersion;
  TcpState state;
  friend bool operator<(const EndpointKey& a, const EndpointKey& b) {
    return std::tie(a.protocol, a.ipVersion, a.state) < std::tie(b.protocol, b.ipVersion, b.state);
  }
};

struct ConnectionKey {
  EndpointKey endpoint;
  std::string_view process;
  friend bool operator<(const ConnectionKey& a, const ConnectionKey& b) {
    return std::tie(a.endpoint, a.process) < std::tie(b.endpoint, b.process);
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

// The labels protocol, family and state of a key.
Labels labelsOf(const EndpointKey& key) {
  return {{"protocol", std::string(protocolText(key.protocol))},
          {"family", familyLabel(key.ipVersion)},
          {"state", stateLabel(stateText(key.protocol, key.state))}};
}

}  // namespace

Exposition exposition(std::span<const Endpoint> endpoints, std::size_t maxSeries,
                      const ScrapeFigures& figures,
                      std::function<std::string(std::uint32_t)> interfaceName) {
  std::map<EndpointKey, std::uint64_t> counts;
  std::map<ConnectionKey, std::uint64_t> connections;
  std::map<ListenerKey, bool> listeners;
  EndpointTexts texts(std::move(interfaceName));
  for (const Endpoint& e : endpoints) {
    const EndpointText text = texts.of(e);
    const std::uint8_t protocol = e.entry->Protocol(), ipVersion = e.ipVersion();
    const EndpointKey key{protocol, ipVersion, protocol == TCP ? e.entry->State() : TcpState::None};
    ++counts[key];
    const std::string_view process = text.owner != nullptr ? text.owner->name : std::string_view();
    if (text.listener) {
      listeners.try_emplace(
          {text.local.port, protocol, ipVersion, addressLabel(text.local), text.pid, process},
          true);
    } else {
      ++connections[{key, process}];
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
    appendSeries(out, "iphelper_endpoints", labelsOf(key), count);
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
    Labels labels = labelsOf(key->endpoint);
    labels.emplace_back("process", key->process);
    appendSeries(out, "iphelper_connections", labels, count);
  }

  appendHeader(out, "iphelper_listener_info", "gauge",
               "1 for each listening TCP endpoint and bound UDP endpoint, by local address, port "
               "and owner.");
  n = 0;
  for (const auto& [key, unused] : listeners) {
    if (n++ == keptListeners) break;
    appendSeries(out, "iphelper_listener_info",
                 {{"protocol", std::string(protocolText(key.protocol))},
                  {"family", familyLabel(key.ipVersion)},
                  {"address", key.address},
                  {"port", numberText(key.port)},
                  {"process", std::string(key.process)},
                  {"pid", key.pid > 0 ? numberText(key.pid) : std::string()}},
                 1);
  }

  appendHeader(out, "iphelper_scrape_duration_seconds", "gauge",
               "Time the scrape took to read the tables and the owners' names.");
  out += "iphelper_scrape_duration_seconds ";
  appendNumber(out, figures.durationSeconds);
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
  Owners owners(system_, options_.filter.needsOwnerDetails());
  const Collected collected = collect(iph_, options_.filter, owners);
  ScrapeFigures figures{clock_() - start, scrapeErrors_, dropped_};
  if (collected.err) figures.scrapeErrors = ++scrapeErrors_;
  Exposition made =
      exposition(collected.endpoints, options_.maxSeries, figures, system_.interfaceName);
  dropped_ += made.dropped;
  return {std::move(made.text), collected.err};
}

Error writeFileWhole(const std::string& path, std::string_view text) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  std::random_device random;
  std::string suffix = ".";
  appendNumber(suffix, (std::uint64_t{random()} << 32) | random());
  suffix += ".tmp";
  fs::path temporary = target;
  temporary += suffix;
  const auto failed = [&](std::string_view what, const std::string& reason) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return Error("cannot " + std::string(what) + " " + temporary.string() + ": " + reason);
  };
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    if (!file) return failed("create", std::generic_category().message(errno));
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    file.close();
    if (!file) return failed("write", std::generic_category().message(errno));
  }
  std::error_code ec;
  fs::rename(temporary, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return Error("cannot rename " + temporary.string() + " to " + path + ": " + ec.message());
  }
  return {};
}

}  // namespace iphelper::stat
