#include "process/stat/prometheus.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "process/stat/endpoint_text.h"
#include "process/stat/text.h"

namespace iphelper::stat {
namespace {

// A name as a label's text: each byte that starts no UTF-8 sequence
// (utf8Length) as U+FFFD.
std::string labelText(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t length = utf8Length(bytes);
    if (length == 0) {
      text += "\xef\xbf\xbd";
      bytes.remove_prefix(1);
    } else {
      text.append(bytes.data(), length);
      bytes.remove_prefix(length);
    }
  }
  return text;
}

// A label value between its quotes: backslash, double quote and line feed
// escaped as the format asks; nothing else is.
void appendEscaped(std::string& out, std::string_view value) {
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// The TCP states as node_exporter's node_tcp_connection_states spells them
// (its tcpstat collector), so that the two join on `state`; Windows'
// DELETE_TCB, which Linux has not, in the same form.
constexpr std::string_view stateLabels[] = {
    "",          "close",      "listen",  "syn_sent", "syn_recv",  "established", "fin_wait1",
    "fin_wait2", "close_wait", "closing", "last_ack", "time_wait", "delete_tcb",
};
static_assert(std::size(stateLabels) == static_cast<std::size_t>(TcpState::DeleteTcb) + 1);

std::string_view stateLabel(TcpState state) {
  const auto n = static_cast<std::size_t>(state);
  return n < std::size(stateLabels) ? stateLabels[n] : std::string_view();
}

std::string_view familyLabel(std::uint8_t ipVersion) { return ipVersion == IPv6 ? "ipv6" : "ipv4"; }

// Adds a label where its value is known.
void addLabel(std::vector<Label>& labels, std::string_view name, std::string value) {
  if (!value.empty()) labels.push_back({name, std::move(value)});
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

std::vector<Label> labelsOf(const EndpointKey& key) {
  std::vector<Label> labels;
  addLabel(labels, "protocol", std::string(protocolText(key.protocol)));
  addLabel(labels, "family", std::string(familyLabel(key.ipVersion)));
  addLabel(labels, "state", std::string(stateLabel(key.state)));
  return labels;
}

// Where an endpoint is, with -N and --all-namespaces, as label texts: its
// namespace's Netns text and its owner's Unit text; empty (no labels)
// otherwise.
struct Place {
  std::string netns, unit;
  friend bool operator<(const Place& a, const Place& b) {
    return std::tie(a.netns, a.unit) < std::tie(b.netns, b.unit);
  }
};

Place placeOf(const Endpoint& e) {
  Place place;
  if (e.netns != nullptr) place.netns = labelText(namespaceText(*e.netns));
  if (e.service != nullptr) place.unit = labelText(unitText(*e.service));
  return place;
}

void addPlace(std::vector<Label>& labels, const Place& place) {
  addLabel(labels, "netns", place.netns);
  addLabel(labels, "unit", place.unit);
}

// One listener's series, by port first, in label texts.
struct ListenerKey {
  std::uint16_t port;
  std::uint8_t protocol, ipVersion;
  std::string address;
  std::int64_t pid;  // 0 for none, which the series leaves out
  std::string process;
  Place place;
  friend bool operator<(const ListenerKey& a, const ListenerKey& b) {
    return std::tie(a.port, a.protocol, a.ipVersion, a.address, a.pid, a.process, a.place) <
           std::tie(b.port, b.protocol, b.ipVersion, b.address, b.pid, b.process, b.place);
  }
};

// The local address as its label, as the table writes it: the address, and
// after a scoped IPv6 address "%" and the scope (the interface's name, or the
// number).
std::string addressLabel(const SideText& local) {
  return labelText(local.scope.empty() ? local.address : local.address + "%" + local.scope);
}

// A listener's labels, in the order of iphelper_listener_info's.
std::vector<Label> listenerLabels(const ListenerKey& key) {
  std::vector<Label> labels;
  addLabel(labels, "protocol", std::string(protocolText(key.protocol)));
  addLabel(labels, "family", std::string(familyLabel(key.ipVersion)));
  addLabel(labels, "address", key.address);
  addLabel(labels, "port", numberText(key.port));
  addLabel(labels, "process", key.process);
  addLabel(labels, "pid", key.pid > 0 ? numberText(key.pid) : std::string());
  addPlace(labels, key.place);
  return labels;
}

// The largest counts first, in key order among equals: a pile-up stays in
// sight when the bound cuts.
void largestFirst(std::vector<Sample>& samples) {
  std::stable_sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) {
    return std::get<std::uint64_t>(a.value) > std::get<std::uint64_t>(b.value);
  });
}

}  // namespace

std::vector<MetricFamily> endpointMetrics(
    std::span<const Endpoint> endpoints,
    const std::function<std::string(std::uint32_t)>& interfaceName) {
  // The facts first, each owner's name as it is; then the series by their
  // label texts, where names that differ only in bytes that are not UTF-8
  // meet.
  std::map<EndpointKey, std::uint64_t> counts;
  using OwnerKey = std::tuple<EndpointKey, std::string_view, Place>;
  std::map<OwnerKey, std::uint64_t> byOwner;
  std::set<ListenerKey> listeners;
  // The TCP listeners' queues and limits, the sockets of one series added.
  std::map<ListenerKey, std::pair<std::uint64_t, std::uint64_t>> queues;
  std::vector<bool> listening(std::size_t{1} << 16);  // the TCP ports listened on
  EndpointTexts texts(interfaceName);
  const auto nameOf = [](const Endpoint& e) {
    return e.owner != nullptr ? std::string_view(e.owner->name) : std::string_view();
  };
  for (const Endpoint& e : endpoints) {
    const connectionEntry& entry = *e.entry;
    const std::uint8_t protocol = entry.Protocol(), ipVersion = e.ipVersion();
    // States without a name share one series without the label.
    const bool named = protocol == TCP && !stateLabel(entry.State()).empty();
    const EndpointKey key{protocol, ipVersion, named ? entry.State() : TcpState::None};
    ++counts[key];
    if (!e.listening()) {
      ++byOwner[{key, nameOf(e), placeOf(e)}];
      continue;
    }
    ListenerKey listener{entry.LocalPort(),
                         protocol,
                         ipVersion,
                         addressLabel(texts.of(e).local),
                         std::max<std::int64_t>(entry.Pid(), 0),
                         labelText(nameOf(e)),
                         placeOf(e)};
    if (protocol == TCP && e.statistics != nullptr && e.statistics->acceptQueue &&
        e.statistics->acceptQueueLimit) {
      auto& [length, limit] = queues[listener];
      length += *e.statistics->acceptQueue;
      limit += *e.statistics->acceptQueueLimit;
    }
    listeners.insert(std::move(listener));
    if (protocol == TCP) listening[entry.LocalPort()] = true;
  }
  // A listener may come after its connections: an IPv6 one takes IPv4's
  // too. A port listened on in one namespace is taken for all: a
  // connection to another namespace's listener on the same port is rare
  // enough, and the netns label tells them apart.
  std::map<std::tuple<std::uint16_t, std::string_view, Place>, std::uint64_t> onPortByOwner;
  for (const Endpoint& e : endpoints) {
    if (e.entry->Protocol() == TCP && !e.listening() && listening[e.entry->LocalPort()])
      ++onPortByOwner[{e.entry->LocalPort(), nameOf(e), placeOf(e)}];
  }

  std::vector<MetricFamily> families;
  families.reserve(6);  // the references below stay valid
  MetricFamily& all = families.emplace_back(
      MetricFamily{"iphelper_endpoints",
                   MetricType::gauge,
                   "TCP and UDP endpoints by protocol, address family and TCP state.",
                   {},
                   false});
  for (const auto& [key, count] : counts) all.samples.push_back({labelsOf(key), count});

  std::map<std::tuple<EndpointKey, std::string, Place>, std::uint64_t> connections;
  for (const auto& [key, count] : byOwner) {
    const auto& [endpoint, name, place] = key;
    connections[{endpoint, labelText(name), place}] += count;
  }
  MetricFamily& byProgram = families.emplace_back(MetricFamily{
      "iphelper_connections",
      MetricType::gauge,
      "Connections (TCP endpoints not listening, UDP endpoints with a peer) by protocol, address "
      "family, TCP state and owning program's name.",
      {},
      true});
  for (const auto& [key, count] : connections) {
    const auto& [endpoint, name, place] = key;
    std::vector<Label> labels = labelsOf(endpoint);
    addLabel(labels, "process", name);
    addPlace(labels, place);
    byProgram.samples.push_back({std::move(labels), count});
  }
  largestFirst(byProgram.samples);

  MetricFamily& info = families.emplace_back(MetricFamily{
      "iphelper_listener_info",
      MetricType::gauge,
      "1 for each listening TCP endpoint and bound UDP endpoint, by local address, port and "
      "owner.",
      {},
      true});
  for (const ListenerKey& key : listeners)
    info.samples.push_back({listenerLabels(key), std::uint64_t{1}});

  std::map<std::tuple<std::uint16_t, std::string, Place>, std::uint64_t> onPort;
  for (const auto& [key, count] : onPortByOwner) {
    const auto& [port, name, place] = key;
    onPort[{port, labelText(name), place}] += count;
  }
  MetricFamily& load = families.emplace_back(MetricFamily{
      "iphelper_listener_connections",
      MetricType::gauge,
      "TCP connections whose local port is a listening port, by that port and the connection's "
      "owning program's name.",
      {},
      true});
  for (const auto& [key, count] : onPort) {
    const auto& [port, name, place] = key;
    std::vector<Label> labels;
    addLabel(labels, "port", numberText(port));
    addLabel(labels, "process", name);
    addPlace(labels, place);
    load.samples.push_back({std::move(labels), count});
  }
  largestFirst(load.samples);

  // The fullest queues first, and the limits in the same order, so that a
  // bound keeps the fullest of both.
  std::vector<std::pair<ListenerKey, std::pair<std::uint64_t, std::uint64_t>>> byLength(
      queues.begin(), queues.end());
  std::stable_sort(byLength.begin(), byLength.end(),
                   [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
  MetricFamily& length = families.emplace_back(MetricFamily{
      "iphelper_listener_accept_queue",
      MetricType::gauge,
      "Connections waiting for accept at each listening TCP endpoint, by local address, port and "
      "owner (ss's Recv-Q of a listener).",
      {},
      true});
  MetricFamily& limit = families.emplace_back(MetricFamily{
      "iphelper_listener_accept_queue_limit",
      MetricType::gauge,
      "The most connections that each listening TCP endpoint queues for accept, its backlog, by "
      "local address, port and owner (ss's Send-Q of a listener).",
      {},
      true});
  for (const auto& [key, numbers] : byLength) {
    length.samples.push_back({listenerLabels(key), numbers.first});
    limit.samples.push_back({listenerLabels(key), numbers.second});
  }
  return families;
}

std::vector<std::size_t> fairShares(std::span<const std::size_t> wants, std::size_t bound) {
  // The smallest wants first: each takes at most an equal share of what is
  // left, so that what it leaves goes to those after it.
  std::vector<std::size_t> order(wants.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&wants](std::size_t a, std::size_t b) { return wants[a] < wants[b]; });
  std::vector<std::size_t> shares(wants.size());
  std::size_t left = bound;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::size_t share = std::min(wants[order[i]], left / (order.size() - i));
    shares[order[i]] = share;
    left -= share;
  }
  return shares;
}

std::uint64_t boundSeries(std::span<MetricFamily> families, std::size_t maxSeries) {
  if (maxSeries == 0) return 0;
  std::vector<MetricFamily*> bounded;
  std::vector<std::size_t> wants;
  for (MetricFamily& family : families) {
    if (!family.bounded) continue;
    bounded.push_back(&family);
    wants.push_back(family.samples.size());
  }
  const std::vector<std::size_t> shares = fairShares(wants, maxSeries);
  std::uint64_t dropped = 0;
  for (std::size_t i = 0; i < bounded.size(); ++i) {
    std::vector<Sample>& samples = bounded[i]->samples;
    dropped += samples.size() - shares[i];
    samples.erase(samples.begin() + static_cast<std::ptrdiff_t>(shares[i]), samples.end());
  }
  return dropped;
}

std::vector<MetricFamily> scrapeMetrics(const ScrapeFigures& figures, const ServerCounters* server,
                                        const ProcessFigures* process) {
  std::vector<MetricFamily> families;
  families.reserve(12);  // every one below: `reads` stays valid
  const auto one = [&families](std::string_view name, MetricType type, std::string_view help,
                               SampleValue value) {
    families.push_back({name, type, help, {Sample{{}, value}}, false});
  };
  one("iphelper_scrape_duration_seconds", MetricType::gauge,
      "Time the scrape took to read the tables and the owners' names.", figures.durationSeconds);
  MetricFamily& reads = families.emplace_back(
      MetricFamily{"iphelper_table_read_duration_seconds",
                   MetricType::gauge,
                   "Time the scrape took to read each table, by protocol and address family.",
                   {},
                   false});
  for (std::size_t t = 0; t < snapshotTables.size(); ++t) {
    if (!figures.readSeconds[t]) continue;
    std::vector<Label> labels;
    addLabel(labels, "protocol", std::string(protocolText(snapshotTables[t].protocol)));
    addLabel(labels, "family", std::string(familyLabel(snapshotTables[t].ipVersion)));
    reads.samples.push_back({std::move(labels), *figures.readSeconds[t]});
  }
  // Nothing lives between one run and the next: a count of its own, not a
  // counter that would start anew at each run.
  if (server == nullptr) {
    one("iphelper_series_dropped", MetricType::gauge,
        "Series left out of this scrape for the bound of --max-series.", figures.dropped);
  } else {
    one("iphelper_scrape_errors_total", MetricType::counter,
        "Scrapes whose table read failed since the server started.", server->scrapeErrors);
    one("iphelper_series_dropped_total", MetricType::counter,
        "Series left out of scrapes for the bound of --max-series since the server started.",
        server->seriesDropped);
  }
  families.push_back({"iphelper_build_info",
                      MetricType::gauge,
                      "1, with the version of iphelper-stat.",
                      {Sample{{{"version", IPHELPER_VERSION}}, std::uint64_t{1}}},
                      false});
  if (server == nullptr || process == nullptr) return families;
  // As Prometheus' client libraries name, describe and order them.
  const auto figure = [&one](std::string_view name, MetricType type, std::string_view help,
                             const auto& value) {
    if (value) one(name, type, help, *value);
  };
  figure("process_cpu_seconds_total", MetricType::counter,
         "Total user and system CPU time spent in seconds.", process->cpuSeconds);
  figure("process_max_fds", MetricType::gauge, "Maximum number of open file descriptors.",
         process->maxFds);
  figure("process_open_fds", MetricType::gauge, "Number of open file descriptors.",
         process->openFds);
  figure("process_resident_memory_bytes", MetricType::gauge, "Resident memory size in bytes.",
         process->residentBytes);
  figure("process_start_time_seconds", MetricType::gauge,
         "Start time of the process since unix epoch in seconds.", process->startTimeSeconds);
  figure("process_virtual_memory_bytes", MetricType::gauge, "Virtual memory size in bytes.",
         process->virtualBytes);
  return families;
}

std::string expositionText(std::span<const MetricFamily> families) {
  std::string out;
  for (const MetricFamily& family : families) {
    out.append("# HELP ").append(family.name).append(" ").append(family.help).append("\n");
    out.append("# TYPE ").append(family.name);
    out.append(family.type == MetricType::counter ? " counter\n" : " gauge\n");
    for (const Sample& sample : family.samples) {
      out += family.name;
      for (std::size_t i = 0; i < sample.labels.size(); ++i) {
        out += i == 0 ? '{' : ',';
        out += sample.labels[i].name;
        out += "=\"";
        appendEscaped(out, sample.labels[i].value);
        out += '"';
      }
      if (!sample.labels.empty()) out += '}';
      out += ' ';
      std::visit([&out](auto value) { appendNumber(out, value); }, sample.value);
      out += '\n';
    }
  }
  return out;
}

void ConnectionCounters::gone(const Kept& kept) {
  Totals& sum = closed_[kept.name];
  sum.sent += kept.last.sent - kept.base.sent;
  sum.received += kept.last.received - kept.base.received;
  sum.retransmitted += kept.last.retransmitted - kept.base.retransmitted;
}

void ConnectionCounters::update(std::span<const Endpoint> endpoints) {
  std::unordered_map<Identity, Kept, Hash, Equal> now;
  now.reserve(connections_.size());
  for (const Endpoint& e : endpoints) {
    const connectionEntry& entry = *e.entry;
    if (entry.Protocol() != TCP || e.listening()) continue;
    const ConnectionStatistics* s = e.statistics;
    const bool counted =
        s != nullptr && (s->bytesSent || s->bytesReceived || s->retransmittedSegments);
    const Identity identity{e.netns != nullptr ? e.netns->inode : 0, entry};
    const auto kept = connections_.find(identity);
    if (!counted) {
      // A socket in a state that has numbers, found without them: as it was.
      if (kept != connections_.end() && entry.State() != TcpState::TimeWait)
        now.insert(connections_.extract(kept));
      continue;
    }
    const Totals totals{s->bytesSent.value_or(0), s->bytesReceived.value_or(0),
                        s->retransmittedSegments.value_or(0)};
    std::string name = labelText(e.owner != nullptr ? std::string_view(e.owner->name) : "");
    Kept next{std::move(name), {}, totals};
    if (kept != connections_.end()) {
      const Kept& was = kept->second;
      const bool back = totals.sent < was.last.sent || totals.received < was.last.received ||
                        totals.retransmitted < was.last.retransmitted;
      if (back) {
        gone(was);  // another connection of the same ends: its totals are all its own
      } else if (was.name != next.name) {
        gone(was);  // handed over: the new owner's share starts here
        next.base = was.last;
      } else {
        next.base = was.base;
      }
      connections_.erase(kept);
    }
    now.insert_or_assign(identity, std::move(next));
  }
  for (const auto& [entry, kept] : connections_) gone(kept);
  connections_ = std::move(now);
  if (maxPrograms_ == 0 || closed_.size() <= maxPrograms_) return;
  // The programs that hold no connection now, the smallest sums first.
  std::set<std::string_view> live;
  for (const auto& [entry, kept] : connections_) live.insert(kept.name);
  std::vector<std::pair<std::uint64_t, std::string>> idle;
  for (const auto& [name, sum] : closed_)
    if (!live.contains(name)) idle.emplace_back(sum.sent + sum.received, name);
  std::sort(idle.begin(), idle.end());
  for (std::size_t i = 0; i < idle.size() && closed_.size() > maxPrograms_; ++i)
    closed_.erase(idle[i].second);
}

std::vector<MetricFamily> ConnectionCounters::families() const {
  std::map<std::string_view, Totals> sums;
  for (const auto& [name, sum] : closed_) sums[name] = sum;
  for (const auto& [entry, kept] : connections_) {
    Totals& sum = sums[kept.name];
    sum.sent += kept.last.sent - kept.base.sent;
    sum.received += kept.last.received - kept.base.received;
    sum.retransmitted += kept.last.retransmitted - kept.base.retransmitted;
  }
  std::vector<MetricFamily> families;
  const auto family = [&](std::string_view metric, std::string_view help,
                          std::uint64_t Totals::*of) {
    MetricFamily& f =
        families.emplace_back(MetricFamily{metric, MetricType::counter, help, {}, true});
    for (const auto& [name, sum] : sums) {
      std::vector<Label> labels;
      addLabel(labels, "process", std::string(name));
      f.samples.push_back({std::move(labels), sum.*of});
    }
    largestFirst(f.samples);
  };
  family("iphelper_sent_bytes_total",
         "Bytes sent and acknowledged by the peer over the TCP connections seen since the server "
         "started, closed ones included, by owning program's name.",
         &Totals::sent);
  family("iphelper_received_bytes_total",
         "Bytes received over the TCP connections seen since the server started, closed ones "
         "included, by owning program's name.",
         &Totals::received);
  family("iphelper_retransmitted_segments_total",
         "Segments retransmitted over the TCP connections seen since the server started, closed "
         "ones included, by owning program's name.",
         &Totals::retransmitted);
  return families;
}

// The clock's starting point is arbitrary; only the difference of two readings means anything.
double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Scraper::Scraper(const IPHelper& iph, Options options, System system, Clock clock,
                 std::function<ProcessFigures()> ownProcess)
    : iph_(iph),
      options_(std::move(options)),
      system_(std::move(system)),
      clock_(std::move(clock)),
      ownProcess_(std::move(ownProcess)),
      connectionCounters_(options_.maxSeries),
      notes_(false, system_.statisticsPerConnection) {}

Scraper::Result Scraper::scrape() {
  const std::lock_guard lock(mutex_);
  const bool server = options_.mode == Mode::listen;
  const double start = clock_();
  // Names for this scrape alone: a pid may name another program by the next.
  Owners owners(system_, options_.filter.needsOwnerDetails());
  const NumbersWanted wanted = numbersWanted(options_, system_);
  const Collected collected = options_.byNamespace()
                                  ? collectNamespaces(iph_, options_, system_, owners, wanted)
                                  : collect(iph_, options_.filter, owners, clock_, wanted);
  ScrapeFigures figures{clock_() - start, collected.readSeconds, 0};
  std::vector<MetricFamily> families = endpointMetrics(collected.endpoints, system_.interfaceName);
  // A counter only where it lives from one scrape to the next; a failed
  // read leaves the connections as they were.
  if (server) {
    if (!collected.err) connectionCounters_.update(collected.endpoints);
    std::vector<MetricFamily> counted = connectionCounters_.families();
    families.insert(families.end(), std::make_move_iterator(counted.begin()),
                    std::make_move_iterator(counted.end()));
  }
  figures.dropped = boundSeries(families, options_.maxSeries);
  if (server) {
    if (collected.err) ++counters_.scrapeErrors;
    counters_.seriesDropped += figures.dropped;
  }
  std::optional<ProcessFigures> process;
  if (server && ownProcess_) process = ownProcess_();
  std::vector<MetricFamily> own =
      scrapeMetrics(figures, server ? &counters_ : nullptr, process ? &*process : nullptr);
  families.insert(families.end(), std::make_move_iterator(own.begin()),
                  std::make_move_iterator(own.end()));
  std::vector<std::string> notes = notes_.of(collected.numbers);
  for (const SnapshotNumbers& numbers : collected.namespaceNumbers) {
    std::vector<std::string> more = notes_.of(numbers);
    notes.insert(notes.end(), more.begin(), more.end());
  }
  notes.insert(notes.end(), collected.notes.begin(), collected.notes.end());
  return {expositionText(families), collected.err, std::move(notes)};
}

}  // namespace iphelper::stat
