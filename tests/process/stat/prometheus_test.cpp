// iphelper-stat's exposition on hand-made endpoints: the series and their
// labels, each series once, the states' names, escaping, the bound on series,
// the scraper's counters and gauges over a fake IP Helper library, the
// process's own figures, the whole-file write and the options of the three
// modes.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/iphlpapi_abi.h"
#include "process/iphelper/internal.h"
#include "process/stat/own_process.h"
#include "process/stat/prometheus.h"
#include "process/stat/stat.h"
#include "tests/process/iphelper/fake_library.h"
#include "tests/support/addresses.h"
#include "tests/support/table_buffer.h"

namespace iphelper::stat {
namespace {

using testing::v4;
using testing::v6;

// One endpoint as a test writes it; Views makes the command's views of it.
struct Spec {
  std::uint8_t protocol = TCP;
  ipAddress localIP;
  std::uint16_t localPort = 0;
  // For an IPv6 link-local address this is the interface number; the exposition appends it to the
  // address, as in "fe80::1%3".
  std::uint32_t localScopeId = 0;
  ipAddress remoteIP;
  std::uint16_t remotePort = 0;
  TcpState state = TcpState::None;
  std::int64_t pid = 0;
  // Empty means that no owner is known. The view must stay valid until Views copies the name into
  // an OwnerInfo.
  std::optional<std::string_view> process;
};

// Makes a TCP endpoint. The version given picks just the family of the made-up peer, so it must
// agree with the family of the local address, and for a listener it has no effect.
Spec tcp(std::uint8_t ipVersion, ipAddress local, std::uint16_t port, TcpState state,
         std::int64_t pid, std::optional<std::string_view> process = std::nullopt) {
  Spec e{TCP, local, port, 0, {}, 0, state, pid, process};
  // A listener keeps the empty remote address and port 0; a socket in another state gets a fixed
  // peer on port 443.
  if (state != TcpState::Listen) {
    e.remoteIP = ipVersion == IPv4 ? v4(198, 51, 100, 7) : v6({7});
    e.remotePort = 443;
  }
  return e;
}

// Makes an unconnected UDP socket. A test that wants a connected one sets the remote address and
// port afterwards.
Spec udp(ipAddress local, std::uint16_t port, std::int64_t pid,
         std::optional<std::string_view> process = std::nullopt) {
  return {UDP, local, port, 0, {}, 0, TcpState::None, pid, process};
}

// The entries and owners of specs, and the endpoints that view them.
struct Views {
  // Endpoints point into these two containers. Adding at the end of a deque leaves its elements
  // where they are, while a growing vector would move them and leave the earlier pointers
  // dangling.
  std::deque<connectionEntry> entries;
  std::deque<OwnerInfo> owners;
  std::vector<Endpoint> endpoints;

  explicit Views(const std::vector<Spec>& specs) {
    for (const Spec& s : specs) {
      entries.push_back(entryAccess::make(s.pid, s.localIP, s.localPort, s.remoteIP, s.remotePort,
                                          s.protocol, s.state, s.localScopeId, 0));
      // A null owner stands for an endpoint whose process is unknown, and its series then carry no
      // process label.
      const OwnerInfo* owner = nullptr;
      if (s.process) owner = &owners.emplace_back(OwnerInfo{std::string(*s.process), {}, {}});
      endpoints.push_back({&entries.back(), owner});
    }
  }
};

// The sample lines of `metric` in the exposition, in its order.
std::vector<std::string> series(const std::string& text, std::string_view metric) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The character after the name must be a brace or a blank, so that a longer metric name with
    // the same start is not taken. HELP and TYPE lines begin with "#" and fall out too.
    if (line.starts_with(metric) &&
        (line.size() > metric.size() && (line[metric.size()] == '{' || line[metric.size()] == ' ')))
      lines.push_back(line);
  }
  return lines;
}

// The series ("name{labels}") that the exposition writes more than once.
std::vector<std::string> repeatedSeries(const std::string& text) {
  std::vector<std::string> names, repeated;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.starts_with("#")) names.push_back(line.substr(0, line.rfind(' ')));
  std::sort(names.begin(), names.end());
  for (std::size_t i = 1; i < names.size(); ++i)
    if (names[i] == names[i - 1] && (repeated.empty() || repeated.back() != names[i]))
      repeated.push_back(names[i]);
  return repeated;
}

// One label's value in a sample line.
std::string labelOf(const std::string& line, std::string_view label) {
  const std::string key = std::string(label) + "=\"";
  auto at = line.find("{" + key);
  if (at == std::string::npos) at = line.find("," + key);
  if (at == std::string::npos) return {};
  at += key.size() + 1;
  return line.substr(at, line.find('"', at) - at);
}

// One run's exposition of `endpoints` as the scraper writes it: gathered,
// bounded, then written with the scrape's own metrics.
struct OneRun {
  std::string text;
  std::uint64_t dropped = 0;
};
OneRun oneRun(std::span<const Endpoint> endpoints, std::size_t maxSeries, ScrapeFigures figures,
              const std::function<std::string(std::uint32_t)>& interfaceName = {}) {
  std::vector<MetricFamily> families = endpointMetrics(endpoints, interfaceName);
  figures.dropped = boundSeries(families, maxSeries);
  for (auto& family : scrapeMetrics(figures, nullptr, nullptr))
    families.push_back(std::move(family));
  return {expositionText(families), figures.dropped};
}

TEST(Exposition, EndpointsCountedByStateConnectionsByProgramListenersOneEach) {
  Spec scoped = udp(v6({1}, {0xfe, 0x80}), 546, 900, "dhcpcd");
  scoped.localScopeId = 3;
  // A connected UDP socket is a connection, not a listener.
  Spec connectedUdp = udp(v4(10, 0, 0, 1), 22, 50, "dns-client");
  connectedUdp.remoteIP = v4(192, 0, 2, 53);
  connectedUdp.remotePort = 53;
  const std::vector<Spec> endpoints = {
      tcp(IPv4, v4(0, 0, 0, 0), 22, TcpState::Listen, 10, "sshd"),
      tcp(IPv4, v4(10, 0, 0, 1), 22, TcpState::Established, 11, "sshd"),
      tcp(IPv4, v4(10, 0, 0, 1), 22, TcpState::Established, 12, "sshd"),
      tcp(IPv4, v4(10, 0, 0, 1), 8080, TcpState::CloseWait, 20, "java"),
      tcp(IPv4, v4(10, 0, 0, 1), 8080, TcpState::CloseWait, 20, "java"),
      tcp(IPv4, v4(10, 0, 0, 1), 8080, TcpState::CloseWait, 20, "java"),
      tcp(IPv4, v4(10, 0, 0, 1), 40000, TcpState::TimeWait, 0),
      // Two sockets of one process on one port (SO_REUSEPORT): one series.
      tcp(IPv6, v6({}), 8080, TcpState::Listen, 20, "java"),
      tcp(IPv6, v6({}), 8080, TcpState::Listen, 20, "java"),
      tcp(IPv6, v6({0xff, 0xff, 127, 0, 0, 1}), 631, TcpState::Listen, 30, "cupsd"),
      udp(v4(127, 0, 0, 53), 53, 40, "systemd-resolve"),
      udp(v4(0, 0, 0, 0), 5353, 0),
      scoped,
      connectedUdp,
  };
  const OneRun made = oneRun(Views(endpoints).endpoints, 0, {0.25, {0.125, 0.0625}, 0});
  EXPECT_EQ(made.dropped, 0u);
  EXPECT_EQ(series(made.text, "iphelper_endpoints"),
            (std::vector<std::string>{
                R"(iphelper_endpoints{protocol="tcp",family="ipv4",state="listen"} 1)",
                R"(iphelper_endpoints{protocol="tcp",family="ipv4",state="established"} 2)",
                R"(iphelper_endpoints{protocol="tcp",family="ipv4",state="close_wait"} 3)",
                R"(iphelper_endpoints{protocol="tcp",family="ipv4",state="time_wait"} 1)",
                R"(iphelper_endpoints{protocol="tcp",family="ipv6",state="listen"} 3)",
                R"(iphelper_endpoints{protocol="udp",family="ipv4"} 3)",
                R"(iphelper_endpoints{protocol="udp",family="ipv6"} 1)",
            }));
  EXPECT_EQ(
      series(made.text, "iphelper_connections"),
      (std::vector<std::string>{
          R"(iphelper_connections{protocol="tcp",family="ipv4",state="close_wait",process="java"} 3)",
          R"(iphelper_connections{protocol="tcp",family="ipv4",state="established",process="sshd"} 2)",
          R"(iphelper_connections{protocol="tcp",family="ipv4",state="time_wait"} 1)",
          R"(iphelper_connections{protocol="udp",family="ipv4",process="dns-client"} 1)",
      }));
  EXPECT_EQ(
      series(made.text, "iphelper_listener_info"),
      (std::vector<std::string>{
          R"(iphelper_listener_info{protocol="tcp",family="ipv4",address="0.0.0.0",port="22",process="sshd",pid="10"} 1)",
          R"(iphelper_listener_info{protocol="udp",family="ipv4",address="127.0.0.53",port="53",process="systemd-resolve",pid="40"} 1)",
          R"(iphelper_listener_info{protocol="udp",family="ipv6",address="fe80::1%3",port="546",process="dhcpcd",pid="900"} 1)",
          R"(iphelper_listener_info{protocol="tcp",family="ipv6",address="::ffff:127.0.0.1",port="631",process="cupsd",pid="30"} 1)",
          R"(iphelper_listener_info{protocol="udp",family="ipv4",address="0.0.0.0",port="5353"} 1)",
          R"(iphelper_listener_info{protocol="tcp",family="ipv6",address="::",port="8080",process="java",pid="20"} 1)",
      }));
  // The IPv4 connections on 8080 are the IPv6 listener's; 40000 is no
  // listener's port, and the UDP socket on 22 is no TCP connection.
  EXPECT_EQ(series(made.text, "iphelper_listener_connections"),
            (std::vector<std::string>{
                R"(iphelper_listener_connections{port="8080",process="java"} 3)",
                R"(iphelper_listener_connections{port="22",process="sshd"} 2)",
            }));
  EXPECT_EQ(series(made.text, "iphelper_scrape_duration_seconds"),
            std::vector<std::string>{"iphelper_scrape_duration_seconds 0.25"});
  EXPECT_EQ(series(made.text, "iphelper_table_read_duration_seconds"),
            (std::vector<std::string>{
                R"(iphelper_table_read_duration_seconds{protocol="tcp",family="ipv4"} 0.125)",
                R"(iphelper_table_read_duration_seconds{protocol="tcp",family="ipv6"} 0.0625)",
            }));
  EXPECT_EQ(series(made.text, "iphelper_series_dropped"),
            std::vector<std::string>{"iphelper_series_dropped 0"});
  const std::string version = versionText().substr(std::string_view("iphelper-stat ").size());
  EXPECT_EQ(series(made.text, "iphelper_build_info"),
            std::vector<std::string>{"iphelper_build_info{version=\"" +
                                     version.substr(0, version.size() - 1) + "\"} 1"});
  EXPECT_EQ(repeatedSeries(made.text), std::vector<std::string>{});
}

// A counter only where something lives from one scrape to the next: a
// server's; one run's counts are gauges, and a one-off process has no
// process metrics (node_exporter's own would meet them in its textfile).
TEST(Exposition, EveryMetricHasHelpAndTypeBeforeItsSamplesCountersOnlyForAServer) {
  ProcessFigures process;
  process.cpuSeconds = 1.5;
  process.startTimeSeconds = 1700000000.25;
  process.residentBytes = 4096;
  process.virtualBytes = 8192;
  process.openFds = 7;
  process.maxFds = 1024;
  const ServerCounters counters{2, 5};
  const auto text = [&](bool server) {
    std::vector<MetricFamily> families = endpointMetrics({});
    for (auto& family : scrapeMetrics({}, server ? &counters : nullptr, &process))
      families.push_back(std::move(family));
    return expositionText(families);
  };
  struct Case {
    std::string_view metric, type, sample;  // the sample: "" for none
    bool oneRun, server;
  };
  constexpr Case cases[] = {
      {"iphelper_endpoints", "gauge", "", true, true},
      {"iphelper_connections", "gauge", "", true, true},
      {"iphelper_listener_info", "gauge", "", true, true},
      {"iphelper_listener_connections", "gauge", "", true, true},
      {"iphelper_scrape_duration_seconds", "gauge", "iphelper_scrape_duration_seconds 0", true,
       true},
      {"iphelper_table_read_duration_seconds", "gauge", "", true, true},
      {"iphelper_series_dropped", "gauge", "iphelper_series_dropped 0", true, false},
      {"iphelper_scrape_errors_total", "counter", "iphelper_scrape_errors_total 2", false, true},
      {"iphelper_series_dropped_total", "counter", "iphelper_series_dropped_total 5", false, true},
      {"iphelper_build_info", "gauge", "", true, true},
      {"process_cpu_seconds_total", "counter", "process_cpu_seconds_total 1.5", false, true},
      {"process_max_fds", "gauge", "process_max_fds 1024", false, true},
      {"process_open_fds", "gauge", "process_open_fds 7", false, true},
      {"process_resident_memory_bytes", "gauge", "process_resident_memory_bytes 4096", false, true},
      {"process_start_time_seconds", "gauge", "process_start_time_seconds 1700000000.25", false,
       true},
      {"process_virtual_memory_bytes", "gauge", "process_virtual_memory_bytes 8192", false, true},
  };
  for (const bool server : {false, true}) {
    const std::string exposition = text(server);
    std::size_t at = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.metric << (server ? ", a server" : ", one run"));
      const std::string help = "# HELP " + std::string(c.metric) + " ";
      const std::string type = "# TYPE " + std::string(c.metric) + " " + std::string(c.type) + "\n";
      const auto helpAt = exposition.find(help, at);
      if (!(server ? c.server : c.oneRun)) {
        EXPECT_EQ(exposition.find(help), std::string::npos);
        EXPECT_TRUE(series(exposition, c.metric).empty());
        continue;
      }
      ASSERT_NE(helpAt, std::string::npos);
      EXPECT_EQ(exposition.find(type, helpAt), exposition.find('\n', helpAt) + 1);
      at = helpAt + 1;
      if (!c.sample.empty()) {
        EXPECT_EQ(series(exposition, c.metric), std::vector<std::string>{std::string(c.sample)});
      }
    }
    EXPECT_TRUE(series(exposition, "iphelper_endpoints").empty());
    EXPECT_TRUE(exposition.ends_with("\n"));
  }
  // A figure that the system does not give leaves its metric out.
  process.maxFds.reset();
  EXPECT_TRUE(series(text(true), "process_max_fds").empty());
  EXPECT_EQ(text(true).find("# HELP process_max_fds"), std::string::npos);
}

TEST(Exposition, ProcessNamesAreEscapedAndMadeUtf8) {
  struct Case {
    std::string_view name, label;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"q\"uote", "q\\\"uote"},
      {"back\\slash", "back\\\\slash"},
      {"line\nfeed", "line\\nfeed"},
      {"tab\tand\x01", "tab\tand\x01"},  // the format escapes nothing else
      {"csi\xc2\x9b", "csi\xc2\x9b"},    // a C1 control is UTF-8, which a label may hold
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"lone\xff", "lone\xef\xbf\xbd"},
      {"cut\xe2\x82", "cut\xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong\xc0\xaf", "overlong\xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong3\xe0\x80\xaf", "overlong3\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate\xed\xa0\x80", "surrogate\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"beyond\xf4\x90\x80\x80", "beyond\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd\\\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.name)));
    const std::vector<Spec> endpoints = {udp(v4(127, 0, 0, 1), 53, 7, c.name)};
    const auto lines =
        series(oneRun(Views(endpoints).endpoints, 0, {}).text, "iphelper_listener_info");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "iphelper_listener_info{protocol=\"udp\",family=\"ipv4\",address=\"127.0."
              "0.1\",port=\"53\",process=\"" +
                  std::string(c.label) + "\",pid=\"7\"} 1");
  }
}

// Names that differ only in bytes that are not UTF-8 (what the kernel's cut
// at 15 bytes makes of two non-ASCII names) are one series, their counts
// added; names that differ in their text stay apart.
TEST(Exposition, EachSeriesOnceWhereNamesMeetInOneLabelText) {
  struct Case {
    std::optional<std::string_view> first, second;
    std::vector<std::string> connections, onPort;  // as "process count", largest first
  };
  const Case cases[] = {
      {"x\xc3", "x\xc4", {"x\xef\xbf\xbd 5"}, {"x\xef\xbf\xbd 5"}},
      {"a\xff", "a\xfe", {"a\xef\xbf\xbd 5"}, {"a\xef\xbf\xbd 5"}},
      {"caf\xc3\xa9", "cafe", {"cafe 3", "caf\xc3\xa9 2"}, {"cafe 3", "caf\xc3\xa9 2"}},
      // No owner, and an owner without a name: no process label either way.
      {std::nullopt, "", {" 5"}, {" 5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.connections));
    std::vector<Spec> endpoints = {tcp(IPv4, v4(0, 0, 0, 0), 80, TcpState::Listen, 1, "server")};
    for (int i = 0; i < 5; ++i) {
      endpoints.push_back(tcp(IPv4, v4(10, 0, 0, 1), 80, TcpState::Established, i < 2 ? 2 : 3,
                              i < 2 ? c.first : c.second));
    }
    const std::string text = oneRun(Views(endpoints).endpoints, 0, {}).text;
    EXPECT_EQ(repeatedSeries(text), std::vector<std::string>{});
    std::vector<std::string> connections, onPort;
    for (const auto& line : series(text, "iphelper_connections"))
      connections.push_back(labelOf(line, "process") + line.substr(line.rfind(' ')));
    for (const auto& line : series(text, "iphelper_listener_connections"))
      onPort.push_back(labelOf(line, "process") + line.substr(line.rfind(' ')));
    EXPECT_EQ(connections, c.connections);
    EXPECT_EQ(onPort, c.onPort);
  }
  // Two listeners of one process whose scopes' names meet: one series.
  Spec first = udp(v6({1}, {0xfe, 0x80}), 546, 900, "dhcpcd"), second = first;
  first.localScopeId = 3;
  second.localScopeId = 4;
  const auto names = [](std::uint32_t index) {
    return index == 3 ? std::string("x\xc3") : std::string("x\xc4");
  };
  const std::string text = oneRun(Views({first, second}).endpoints, 0, {}, names).text;
  EXPECT_EQ(repeatedSeries(text), std::vector<std::string>{});
  const auto lines = series(text, "iphelper_listener_info");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(labelOf(lines[0], "address"), "fe80::1%x\xef\xbf\xbd");
}

// The states as node_exporter's node_tcp_connection_states writes them
// (its tcpstat collector's names), so that the two join on `state`.
TEST(Exposition, StatesSpelledAsNodeExporterSpellsThem) {
  struct Case {
    TcpState state;
    std::string_view label;
  };
  constexpr Case cases[] = {
      {TcpState::Closed, "close"},
      {TcpState::Listen, "listen"},
      {TcpState::SynSent, "syn_sent"},
      {TcpState::SynRcvd, "syn_recv"},
      {TcpState::Established, "established"},
      {TcpState::FinWait1, "fin_wait1"},
      {TcpState::FinWait2, "fin_wait2"},
      {TcpState::CloseWait, "close_wait"},
      {TcpState::Closing, "closing"},
      {TcpState::LastAck, "last_ack"},
      {TcpState::TimeWait, "time_wait"},
      {TcpState::DeleteTcb, "delete_tcb"},
      {static_cast<TcpState>(13), ""},  // a state without a name: no label
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<Spec> endpoints = {tcp(IPv4, v4(10, 0, 0, 1), 80, c.state, 5, "p")};
    const auto lines = series(oneRun(Views(endpoints).endpoints, 0, {}).text, "iphelper_endpoints");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(labelOf(lines[0], "state"), c.label);
  }
  // Two states without a name are one series, not two with the same labels.
  const std::vector<Spec> unnamed = {
      tcp(IPv4, v4(10, 0, 0, 1), 80, static_cast<TcpState>(13), 5, "p"),
      tcp(IPv4, v4(10, 0, 0, 1), 81, static_cast<TcpState>(99), 5, "p"),
      tcp(IPv4, v4(10, 0, 0, 1), 82, TcpState::None, 5, "p"),
  };
  const std::string text = oneRun(Views(unnamed).endpoints, 0, {}).text;
  EXPECT_EQ(repeatedSeries(text), std::vector<std::string>{});
  EXPECT_EQ(series(text, "iphelper_endpoints"),
            std::vector<std::string>{R"(iphelper_endpoints{protocol="tcp",family="ipv4"} 3)"});
  EXPECT_EQ(series(text, "iphelper_connections"),
            std::vector<std::string>{
                R"(iphelper_connections{protocol="tcp",family="ipv4",process="p"} 3)"});
}

ConnectionStatistics queue(std::uint64_t length, std::uint64_t limit) {
  ConnectionStatistics s;
  s.acceptQueue = length;
  s.acceptQueueLimit = limit;
  return s;
}

// Every mode: each TCP listener's accept queue and its limit, labelled as
// its iphelper_listener_info series, the fullest first in both; a listener
// without numbers (Windows, UDP) has none.
TEST(Exposition, ListenersAcceptQueuesAndTheirLimits) {
  Views views({tcp(IPv4, v4(0, 0, 0, 0), 80, TcpState::Listen, 7, "web"),
               tcp(IPv4, v4(0, 0, 0, 0), 80, TcpState::Listen, 7, "web"),  // SO_REUSEPORT
               tcp(IPv6, v6({1}), 22, TcpState::Listen, 9, "sshd"),
               tcp(IPv4, v4(127, 0, 0, 1), 25, TcpState::Listen, 11, "smtpd"),
               udp(v4(127, 0, 0, 1), 53, 12, "dns")});
  const std::vector<ConnectionStatistics> numbers = {queue(3, 2), queue(1, 2), queue(7, 128),
                                                     queue(0, 4096), queue(5, 5)};
  for (std::size_t i = 0; i < numbers.size(); ++i) views.endpoints[i].statistics = &numbers[i];
  views.endpoints[3].statistics = nullptr;
  const std::string text = oneRun(views.endpoints, 0, {}).text;
  EXPECT_EQ(series(text, "iphelper_listener_accept_queue"),
            (std::vector<std::string>{
                R"(iphelper_listener_accept_queue{protocol="tcp",family="ipv6",address="::1",)"
                R"(port="22",process="sshd",pid="9"} 7)",
                R"(iphelper_listener_accept_queue{protocol="tcp",family="ipv4",address="0.0.0.0",)"
                R"(port="80",process="web",pid="7"} 4)"}));
  EXPECT_EQ(series(text, "iphelper_listener_accept_queue_limit"),
            (std::vector<std::string>{R"(iphelper_listener_accept_queue_limit{protocol="tcp",)"
                                      R"(family="ipv6",address="::1",port="22",process="sshd",)"
                                      R"(pid="9"} 128)",
                                      R"(iphelper_listener_accept_queue_limit{protocol="tcp",)"
                                      R"(family="ipv4",address="0.0.0.0",port="80",process="web",)"
                                      R"(pid="7"} 4)"}));
  // Bounded with the others: a bound of 4 over five families keeps the fullest.
  const OneRun bounded = oneRun(views.endpoints, 5, {});
  EXPECT_EQ(series(bounded.text, "iphelper_listener_accept_queue").size(), 1u);
  EXPECT_EQ(labelOf(series(bounded.text, "iphelper_listener_accept_queue_limit").at(0), "port"),
            "22");
}

ConnectionStatistics totals(std::uint64_t sent, std::uint64_t received,
                            std::uint64_t retransmitted) {
  ConnectionStatistics s;
  s.bytesSent = sent;
  s.bytesReceived = received;
  s.retransmittedSegments = retransmitted;
  return s;
}

// A server's counters by program: a connection's bytes stay in its
// program's count when it closes, goes to TIME_WAIT or is found without
// numbers; a connection of the same ends whose totals went back is another
// one; one handed to another program counts for it from then on. Each
// counter only grows.
TEST(ConnectionCounters, AClosedConnectionsBytesStayInItsProgramsCount) {
  constexpr auto est = TcpState::Established;
  ConnectionCounters counters(0);
  const auto conn = [](std::uint16_t port, TcpState state, std::int64_t pid,
                       std::optional<std::string_view> name) {
    return tcp(IPv4, v4(10, 0, 0, 1), port, state, pid, name);
  };
  struct Connection {
    Spec spec;
    std::optional<ConnectionStatistics> numbers;
  };
  struct Step {
    const char* what;
    std::vector<Connection> connections;
    std::map<std::string, std::uint64_t> sent;  // by process label, "" for none
    std::uint64_t curlRetransmitted;
  };
  const Step steps[] = {
      {"first seen, whole",
       {{conn(1, est, 10, "curl"), totals(100, 10, 1)},
        {conn(2, est, 10, "curl"), totals(50, 0, 0)},
        {conn(3, est, 20, "nginx"), totals(7, 0, 0)},
        {conn(4, est, 0, std::nullopt), totals(9, 0, 0)}},
       {{"curl", 150}, {"nginx", 7}, {"", 9}},
       1},
      {"closed, and in TIME_WAIT",
       {{conn(1, est, 10, "curl"), totals(200, 10, 2)},
        {conn(3, TcpState::TimeWait, 0, std::nullopt), std::nullopt}},
       {{"curl", 250}, {"nginx", 7}, {"", 9}},
       2},
      {"found without numbers; the same ends again, another connection",
       {{conn(1, est, 10, "curl"), std::nullopt}, {conn(2, est, 10, "curl"), totals(5, 0, 0)}},
       {{"curl", 255}, {"nginx", 7}, {"", 9}},
       2},
      {"grown",
       {{conn(1, est, 10, "curl"), totals(300, 10, 2)},
        {conn(2, est, 10, "curl"), totals(5, 0, 0)}},
       {{"curl", 355}, {"nginx", 7}, {"", 9}},
       2},
      {"handed to another program",
       {{conn(1, est, 30, "rsync"), totals(320, 10, 3)},
        {conn(2, est, 10, "curl"), totals(5, 0, 0)}},
       {{"curl", 355}, {"nginx", 7}, {"", 9}, {"rsync", 20}},
       2},
      {"gone back: another connection of rsync's",
       {{conn(1, est, 30, "rsync"), totals(4, 0, 0)}},
       {{"curl", 355}, {"nginx", 7}, {"", 9}, {"rsync", 24}},
       2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    std::vector<Spec> specs;
    for (const auto& c : step.connections) specs.push_back(c.spec);
    Views views(specs);
    for (std::size_t i = 0; i < step.connections.size(); ++i)
      if (step.connections[i].numbers)
        views.endpoints[i].statistics = &*step.connections[i].numbers;
    counters.update(views.endpoints);
    const std::vector<MetricFamily> families = counters.families();
    ASSERT_EQ(families.size(), 3u);
    EXPECT_EQ(families[0].name, "iphelper_sent_bytes_total");
    EXPECT_EQ(families[0].type, MetricType::counter);
    std::map<std::string, std::uint64_t> sent;
    for (const Sample& sample : families[0].samples)
      sent[sample.labels.empty() ? "" : sample.labels[0].value] =
          std::get<std::uint64_t>(sample.value);
    EXPECT_EQ(sent, step.sent);
    // The largest first, for the bound.
    for (std::size_t i = 1; i < families[0].samples.size(); ++i)
      EXPECT_GE(std::get<std::uint64_t>(families[0].samples[i - 1].value),
                std::get<std::uint64_t>(families[0].samples[i].value));
    for (const Sample& sample : families[2].samples) {
      if (!sample.labels.empty() && sample.labels[0].value == "curl") {
        EXPECT_EQ(std::get<std::uint64_t>(sample.value), step.curlRetransmitted);
      }
    }
  }
  // Past the bound on programs, those without a connection now and with the
  // smallest sums go.
  ConnectionCounters few(2);
  Views three(
      std::vector<Spec>{conn(1, est, 10, "a"), conn(2, est, 11, "b"), conn(3, est, 12, "c")});
  const std::vector<ConnectionStatistics> numbers = {totals(1, 0, 0), totals(300, 0, 0),
                                                     totals(20, 0, 0)};
  for (std::size_t i = 0; i < 3; ++i) three.endpoints[i].statistics = &numbers[i];
  few.update(three.endpoints);
  few.update({});
  std::vector<std::string> kept;
  const std::vector<MetricFamily> left = few.families();
  for (const Sample& sample : left[0].samples) kept.push_back(sample.labels[0].value);
  EXPECT_EQ(kept, (std::vector<std::string>{"b", "c"}));
}

// --all-namespaces: the same ends in two namespaces are two series of each
// bounded metric, told apart by netns (the name, else the inode) and unit,
// and two connections to a server's counters; the counts of all stay
// whole, and the bound holds with the labels.
TEST(Exposition, EachNamespacesEndpointsAreSeriesOfTheirOwn) {
  constexpr auto est = TcpState::Established, listen = TcpState::Listen;
  NetworkNamespace web, other;
  web.inode = 4026532001, web.name = "web";
  other.inode = 4026532002;
  Service nginx, container;
  nginx.unit = "nginx.service";
  container.unit = "docker-0123456789abcdef.scope";
  container.containerId = "0123456789abcdef", container.runtime = "docker";
  // The same listener and connection in each namespace.
  Views views({tcp(IPv4, v4(127, 0, 0, 1), 80, listen, 10, "nginx"),
               tcp(IPv4, v4(127, 0, 0, 1), 80, est, 10, "nginx"),
               tcp(IPv4, v4(127, 0, 0, 1), 80, listen, 20, "nginx"),
               tcp(IPv4, v4(127, 0, 0, 1), 80, est, 20, "nginx")});
  for (std::size_t i = 0; i < 4; ++i) {
    views.endpoints[i].netns = i < 2 ? &web : &other;
    views.endpoints[i].service = i < 2 ? &nginx : &container;
  }
  const std::string text = oneRun(views.endpoints, 0, {}).text;
  EXPECT_TRUE(repeatedSeries(text).empty());
  for (const std::string_view metric :
       {"iphelper_connections", "iphelper_listener_info", "iphelper_listener_connections"}) {
    SCOPED_TRACE(metric);
    const std::vector<std::string> lines = series(text, metric);
    ASSERT_EQ(lines.size(), 2u) << text;
    std::map<std::string, std::string> units;
    for (const std::string& line : lines) units[labelOf(line, "netns")] = labelOf(line, "unit");
    EXPECT_EQ(units, (std::map<std::string, std::string>{{"web", "nginx.service"},
                                                         {"4026532002", "docker:0123456789ab"}}));
  }
  const std::vector<std::string> all = series(text, "iphelper_endpoints");
  ASSERT_EQ(all.size(), 2u);
  for (const std::string& line : all) EXPECT_EQ(labelOf(line, "netns"), "") << line;
  // Within the bound, labels and all.
  const OneRun bounded = oneRun(views.endpoints, 3, {});
  EXPECT_EQ(bounded.dropped, 3u);
  // A server counts each namespace's connection apart.
  ConnectionCounters counters(0);
  const ConnectionStatistics numbers = totals(100, 0, 0), more = totals(7, 0, 0);
  views.endpoints[1].statistics = &numbers;
  views.endpoints[3].statistics = &more;
  counters.update(views.endpoints);
  const std::vector<MetricFamily> sums = counters.families();
  ASSERT_EQ(sums[0].samples.size(), 1u);
  EXPECT_EQ(std::get<std::uint64_t>(sums[0].samples[0].value), 107u);
}

// A scoped address's label as the table writes it: the interface's name,
// or the number where it has none.
TEST(Exposition, ScopedListenersNameTheirInterface) {
  struct Case {
    ipAddress address;
    std::uint32_t scope;
    std::string_view label;
  };
  const Case cases[] = {
      {v6({1}, {0xfe, 0x80}), 3, "fe80::1%veth0"},
      {v6({1}, {0xfe, 0x80}), 7, "fe80::1%7"},
      {v6({1}, {0xfe, 0x80}), 0, "fe80::1"},
      {v6({1}), 0, "::1"},
  };
  const auto names = [](std::uint32_t index) {
    return index == 3 ? std::string("veth0") : std::string();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Spec listener = tcp(IPv6, c.address, 22, TcpState::Listen, 10, "sshd");
    listener.localScopeId = c.scope;
    const auto lines =
        series(oneRun(Views({listener}).endpoints, 0, {}, names).text, "iphelper_listener_info");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(labelOf(lines[0], "address"), c.label);
  }
}

TEST(Bound, FairSharesGiveWhatOneNeedsLessOfToTheOthers) {
  struct Case {
    std::vector<std::size_t> wants;
    std::size_t bound;
    std::vector<std::size_t> shares;
  };
  const Case cases[] = {
      {{10, 10, 10}, 30, {10, 10, 10}},
      {{10, 10, 10}, 100, {10, 10, 10}},
      {{10, 10, 10}, 9, {3, 3, 3}},
      {{10, 10, 10}, 10, {3, 3, 4}},
      {{1, 10, 10}, 9, {1, 4, 4}},
      {{2, 100, 3}, 50, {2, 45, 3}},
      {{0, 0, 5}, 3, {0, 0, 3}},
      {{5, 5}, 0, {0, 0}},
      {{}, 5, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << ::testing::PrintToString(c.wants) << " in " << c.bound);
    EXPECT_EQ(fairShares(c.wants, c.bound), c.shares);
  }
}

// iphelper_endpoints has at most a few dozen series whatever the host holds,
// and is the one whose sum is every endpoint: it stays whole. The bound
// shares the rest.
TEST(Bound, EndpointCountsStayWholeTheRestSharedLargestAndLowestFirst) {
  // 4 connection series (counts 1 to 4) on listening port 10, so 4 series
  // of connections on it too; 7 listeners (TCP on ports 10 to 60, UDP on
  // 70) in 3 endpoint series, or one (TCP on 10) in 2.
  const auto endpointsWith = [](bool manyListeners) {
    std::vector<Spec> endpoints;
    const std::string_view names[] = {"a", "b", "c", "d"};
    for (int n = 0; n < 4; ++n)
      for (int i = 0; i <= n; ++i)
        endpoints.push_back(tcp(IPv4, v4(10, 0, 0, 1), 10, TcpState::Established, n + 1, names[n]));
    for (std::uint16_t port : {60, 50, 40, 30, 20, 10})
      if (manyListeners || port == 10)
        endpoints.push_back(tcp(IPv4, v4(0, 0, 0, 0), port, TcpState::Listen, 1, "a"));
    if (manyListeners) endpoints.push_back(udp(v4(0, 0, 0, 0), 70, 1, "a"));
    return endpoints;
  };
  struct Case {
    bool manyListeners;
    std::size_t maxSeries, counts;
    std::vector<std::string> connections;  // the processes of those kept
    std::vector<std::string> ports;        // of the listeners kept
    std::vector<std::string> onPort;       // the processes of those kept
  };
  const Case cases[] = {
      {true,
       0,
       3,
       {"d", "c", "b", "a"},
       {"10", "20", "30", "40", "50", "60", "70"},
       {"d", "c", "b", "a"}},
      {true,
       15,
       3,
       {"d", "c", "b", "a"},
       {"10", "20", "30", "40", "50", "60", "70"},
       {"d", "c", "b", "a"}},
      {true,
       14,
       3,
       {"d", "c", "b", "a"},
       {"10", "20", "30", "40", "50", "60"},
       {"d", "c", "b", "a"}},
      {true, 9, 3, {"d", "c", "b"}, {"10", "20", "30"}, {"d", "c", "b"}},
      {true, 3, 3, {"d"}, {"10"}, {"d"}},
      {true, 1, 3, {}, {"10"}, {}},
      // What the listeners leave of their third goes to the others.
      {false, 5, 2, {"d", "c"}, {"10"}, {"d", "c"}},
      {false, 7, 2, {"d", "c", "b"}, {"10"}, {"d", "c", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.maxSeries << (c.manyListeners ? "" : ", one listener"));
    const Views views(endpointsWith(c.manyListeners));
    const OneRun made = oneRun(views.endpoints, c.maxSeries, {});
    EXPECT_EQ(series(made.text, "iphelper_endpoints").size(), c.counts);
    std::vector<std::string> connections, ports, onPort;
    for (const auto& line : series(made.text, "iphelper_connections"))
      connections.push_back(labelOf(line, "process"));
    for (const auto& line : series(made.text, "iphelper_listener_info"))
      ports.push_back(labelOf(line, "port"));
    for (const auto& line : series(made.text, "iphelper_listener_connections"))
      onPort.push_back(labelOf(line, "process"));
    EXPECT_EQ(connections, c.connections);
    std::sort(ports.begin(), ports.end());
    EXPECT_EQ(ports, c.ports);
    EXPECT_EQ(onPort, c.onPort);
    const std::size_t all = 4 + (c.manyListeners ? 7 : 1) + 4;
    const std::size_t dropped = all - connections.size() - ports.size() - onPort.size();
    EXPECT_EQ(made.dropped, dropped);
    EXPECT_EQ(series(made.text, "iphelper_series_dropped"),
              std::vector<std::string>{"iphelper_series_dropped " + std::to_string(dropped)});
    EXPECT_EQ(repeatedSeries(made.text), std::vector<std::string>{});
  }
}

// A fake IP Helper library whose IPv4 TCP table holds `listeners` listeners
// on ports 1, 2, ... and fails with ERROR_INVALID_PARAMETER while `failing`;
// as Windows' own, it refuses the project's table classes with numbers.
struct FakeTables {
  fakes::FakeLibrary fake;
  bool failing = false;
  std::uint32_t listeners = 3;

  FakeTables() {
    fake.tcp = [this](std::uint8_t* buffer, std::uint32_t* size, int) -> platform::Word {
      if (failing || fake.tcpCalls.back().tableClass != abi::tcpTableOwnerPidAll)
        return abi::errorInvalidParameter;
      if (fake.tcpCalls.back().family != abi::afInet)
        return testing::TableBuffer::of<abi::Tcp6Row>(0).answer(buffer, size);
      auto table = testing::TableBuffer::of<abi::TcpRow>(listeners);
      table.count(listeners);
      for (std::uint32_t i = 0; i < listeners; ++i) {
        table.tcp4(i, static_cast<std::uint32_t>(TcpState::Listen), {127, 0, 0, 1},
                   static_cast<std::uint16_t>(i + 1), {}, 0, 77);
      }
      return table.answer(buffer, size);
    };
  }
};

// Under --listen a server's counters carry from scrape to scrape and its
// process's metrics come with them; under --prometheus and
// --prometheus-file each scrape stands alone, its drops a gauge.
TEST(Scraper, OneReadPerScrapeCountersOnlyWhereTheyCarry) {
  struct Step {
    bool failing;
    std::uint32_t listeners;
    std::size_t listenerSeries;
    std::string errors, droppedTotal, dropped;
  };
  const Step steps[] = {
      {false, 3, 2, "0", "1", "1"},
      {true, 3, 0, "1", "1", "0"},
      {false, 5, 2, "1", "4", "3"},
      {false, 1, 1, "1", "4", "0"},
  };
  for (const Mode mode : {Mode::listen, Mode::prometheus, Mode::prometheusFile}) {
    const bool server = mode == Mode::listen;
    SCOPED_TRACE(server ? "a server" : "one run");
    FakeTables tables;
    auto [iph, err] = newWithLoader(tables.fake);
    ASSERT_FALSE(err) << err.text();
    Options options;
    options.mode = mode;
    options.filter.udp = false;
    options.maxSeries = 2;  // two listeners; no connections to share with
    double now = 100;
    int lookups = 0, processReads = 0;
    System system;
    system.statisticsPerConnection = true;  // the fake is Windows'
    system.owner = [&lookups](std::uint32_t) {
      ++lookups;
      return Owner{"named", {}, {}};
    };
    const auto ownProcess = [&processReads] {
      ProcessFigures figures;
      figures.cpuSeconds = ++processReads;
      return figures;
    };
    Scraper scraper(
        *iph, options, system, [&now] { return now += 0.5; }, ownProcess);
    std::size_t calls = 0;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
      SCOPED_TRACE(i);
      const Step& step = steps[i];
      tables.failing = step.failing;
      tables.listeners = step.listeners;
      const Scraper::Result scraped = scraper.scrape();
      EXPECT_EQ(static_cast<bool>(scraped.err), step.failing);
      EXPECT_EQ(repeatedSeries(scraped.text), std::vector<std::string>{});
      // Both TCP tables read once, each timed; a failed first read ends the
      // scrape. A server's read asks for the numbers first, which Windows
      // refuses; one run's does not, since Windows keeps none of listeners.
      const std::size_t perTable = server ? 2 : 1;
      EXPECT_EQ(tables.fake.tcpCalls.size() - calls, perTable * (step.failing ? 1u : 2u));
      calls = tables.fake.tcpCalls.size();
      std::vector<std::string> reads = {
          R"(iphelper_table_read_duration_seconds{protocol="tcp",family="ipv4"} 0.5)"};
      if (!step.failing) {
        reads.emplace_back(
            R"(iphelper_table_read_duration_seconds{protocol="tcp",family="ipv6"} 0.5)");
      }
      EXPECT_EQ(series(scraped.text, "iphelper_table_read_duration_seconds"), reads);
      EXPECT_EQ(series(scraped.text, "iphelper_scrape_duration_seconds"),
                std::vector<std::string>{std::string("iphelper_scrape_duration_seconds ") +
                                         (step.failing ? "1.5" : "2.5")});
      EXPECT_EQ(series(scraped.text, "iphelper_listener_info").size(), step.listenerSeries);
      const auto only = [server](bool where, const std::string& line) {
        return where == server ? std::vector<std::string>{line} : std::vector<std::string>{};
      };
      EXPECT_EQ(series(scraped.text, "iphelper_scrape_errors_total"),
                only(true, "iphelper_scrape_errors_total " + step.errors));
      EXPECT_EQ(series(scraped.text, "iphelper_series_dropped_total"),
                only(true, "iphelper_series_dropped_total " + step.droppedTotal));
      EXPECT_EQ(series(scraped.text, "iphelper_series_dropped"),
                only(false, "iphelper_series_dropped " + step.dropped));
      EXPECT_EQ(series(scraped.text, "process_cpu_seconds_total"),
                only(true, "process_cpu_seconds_total " + std::to_string(i + 1)));
    }
    // Each successful scrape looks the owner up anew: a pid may change hands.
    EXPECT_EQ(lookups, 3);
    EXPECT_EQ(processReads, server ? 4 : 0);
  }
}

TEST(OwnProcess, ProcStatTextsReadAsTheClientLibrariesReadThem) {
  // Fields 3 to 24 of /proc/PID/stat: utime 250 and stime 50 ticks,
  // starttime 1000 ticks after boot, vsize 8192000, rss 300 pages.
  const std::string rest =
      " S 1 2 3 4 5 6 7 8 9 10 250 50 0 0 20 0 1 0 1000 8192000 300 18446744073709551615\n";
  const std::string btime = "cpu  1 2 3\nbtime 1700000000\nprocesses 9\n";
  struct Case {
    std::string name, selfStat, stat;
    std::optional<double> cpu, start;
    std::optional<std::uint64_t> resident, virtualBytes;
  };
  const Case cases[] = {
      {"plain", "42 (iphelper-stat)" + rest, btime, 3.0, 1700000010.0, 1228800, 8192000},
      {"a name with spaces and parentheses", "42 (a) (b c)" + rest, btime, 3.0, 1700000010.0,
       1228800, 8192000},
      {"no btime", "42 (x)" + rest, "cpu 1\n", 3.0, std::nullopt, 1228800, 8192000},
      {"cut short after stime", "42 (x) S 1 2 3 4 5 6 7 8 9 10 250 50", btime, 3.0, std::nullopt,
       std::nullopt, std::nullopt},
      {"not a number", "42 (x) S 1 2 3 4 5 6 7 8 9 10 2x5 50 0 0 20 0 1 0 1000 8192000 300", btime,
       std::nullopt, 1700000010.0, 1228800, 8192000},
      {"no name's end", "42 (x", btime, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"empty", "", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessFigures figures = procStatFigures(c.selfStat, c.stat, 100, 4096);
    EXPECT_EQ(figures.cpuSeconds, c.cpu);
    EXPECT_EQ(figures.startTimeSeconds, c.start);
    EXPECT_EQ(figures.residentBytes, c.resident);
    EXPECT_EQ(figures.virtualBytes, c.virtualBytes);
  }
  // No clock ticks or page size: no times, no resident bytes.
  const ProcessFigures unknown = procStatFigures("42 (x)" + rest, btime, 0, 0);
  EXPECT_FALSE(unknown.cpuSeconds || unknown.startTimeSeconds || unknown.residentBytes);
}

// The real process: the times and the resident set everywhere, every other
// figure where the system gives it (Wine has no private bytes or handle
// count), and all of them sane.
TEST(OwnProcess, FiguresOfThisProcess) {
  const ProcessFigures figures = ownProcessFigures();
  ASSERT_TRUE(figures.cpuSeconds && figures.startTimeSeconds && figures.residentBytes);
  EXPECT_GE(*figures.cpuSeconds, 0);
  // Started after 2020 and not after now.
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GT(*figures.startTimeSeconds, 1577836800);
  EXPECT_LE(*figures.startTimeSeconds, now + 1);
  EXPECT_GT(*figures.residentBytes, 0u);
  if (figures.virtualBytes) {
    EXPECT_GE(*figures.virtualBytes, *figures.residentBytes / 2);
  }
  if (figures.openFds) {
    EXPECT_GE(*figures.openFds, 1u);
    EXPECT_GE(figures.maxFds.value_or(*figures.openFds), *figures.openFds);
  }
}

TEST(PrometheusFile, WrittenWholeInPlaceOfTheOldOneAndNothingLeftOnFailure) {
  namespace fs = std::filesystem;
  // A folder of this run's own: tests run side by side.
  const fs::path dir = fs::path(::testing::TempDir()) /
                       ("prometheus-file-" + std::to_string(std::random_device()()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path file = dir / "iphelper.prom";
  const auto read = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_FALSE(writeFileWhole(file.string(), "first 1\n"));
  EXPECT_EQ(read(file), "first 1\n");
  EXPECT_FALSE(writeFileWhole(file.string(), "second 2\n"));
  EXPECT_EQ(read(file), "second 2\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  const Error missing = writeFileWhole((dir / "gone" / "x.prom").string(), "x 1\n");
  ASSERT_TRUE(missing);
  EXPECT_NE(missing.text().find("gone"), std::string_view::npos) << missing.text();
  // A folder in the way is refused and left, with nothing new beside it.
  fs::create_directories(dir / "taken.prom" / "inside");
  const Error taken = writeFileWhole((dir / "taken.prom").string(), "x 1\n");
  ASSERT_TRUE(taken);
  EXPECT_NE(taken.text().find("not a regular file"), std::string_view::npos) << taken.text();
  EXPECT_TRUE(fs::is_directory(dir / "taken.prom" / "inside"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
  fs::remove_all(dir);
}

// Puts the program name in front, as main would get it. There is no null pointer after the last
// argument, so the parsing must go by the count.
ParsedOptions parse(std::vector<const char*> args) {
  args.insert(args.begin(), "iphelper-stat");
  return parseOptions(static_cast<int>(args.size()), args.data());
}

TEST(PrometheusOptions, EachModeWithItsValue) {
  struct Case {
    std::vector<const char*> args;
    Mode mode;
    std::string host;
    std::uint16_t port;
    std::size_t maxSeries;
  };
  const Case cases[] = {
      {{"--prometheus"}, Mode::prometheus, "127.0.0.1", 0, defaultMaxSeries},
      {{"--prometheus", "--max-series", "0"}, Mode::prometheus, "127.0.0.1", 0, 0},
      {{"--prometheus-file", "/x/y.prom", "-t"},
       Mode::prometheusFile,
       "127.0.0.1",
       0,
       defaultMaxSeries},
      {{"--listen", "9100"}, Mode::listen, "127.0.0.1", 9100, defaultMaxSeries},
      {{"--listen", ":9100"}, Mode::listen, "127.0.0.1", 9100, defaultMaxSeries},
      {{"--listen=0.0.0.0:0", "--max-series=50"}, Mode::listen, "0.0.0.0", 0, 50},
      {{"--listen", "[::1]:65535"}, Mode::listen, "::1", 65535, defaultMaxSeries},
      {{"--listen", "[fe80::1%eth0]:9100", "--web-config", "w.yml", "--max-requests", "0"},
       Mode::listen,
       "fe80::1%eth0",
       9100,
       defaultMaxSeries},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ParsedOptions parsed = parse(c.args);
    EXPECT_EQ(parsed.action, Action::run) << parsed.error;
    EXPECT_EQ(parsed.options.mode, c.mode);
    EXPECT_EQ(parsed.options.listen.host, c.host);
    EXPECT_EQ(parsed.options.listen.port, c.port);
    EXPECT_EQ(parsed.options.maxSeries, c.maxSeries);
  }
  EXPECT_EQ(parse({"--prometheus-file", "/x/y.prom"}).options.prometheusFile, "/x/y.prom");
  const ParsedOptions locked =
      parse({"--listen", "9100", "--web-config=/etc/w.yml", "--max-requests=7"});
  EXPECT_EQ(locked.options.webConfig, "/etc/w.yml");
  EXPECT_EQ(locked.options.maxRequests, 7u);
  EXPECT_EQ(parse({"--listen", "9100"}).options.maxRequests, 40u);
  EXPECT_FALSE(parse({"--listen", "9100", "-t"}).options.filter.udp);
  // The modes' options are taken in full only: older shortenings stay.
  const ParsedOptions shortened = parse({"--list"});
  EXPECT_EQ(shortened.action, Action::run) << shortened.error;
  EXPECT_TRUE(shortened.options.filter.listening);
  EXPECT_EQ(shortened.options.mode, Mode::list);

  const std::vector<const char*> bad[] = {
      {"--listen", "::1:9100"},
      {"--listen", "[::1]"},
      {"--listen", "host:http"},
      {"--listen", "65536"},
      {"--listen", ""},
      {"--max-series", "-1"},
      {"--prometheus", "--json"},
      {"--listen", "1", "--prometheus-file", "a"},
      {"--listen", "1", "-s"},
      {"--prometheus-file", ""},
      {"--prometheus=1"},
      {"--prom"},
      {"--max", "5"},
      {"--web-config", "w.yml"},
      {"--prometheus", "--max-requests", "5"},
      {"--listen", "1", "--web-config", ""},
      {"--listen", "1", "--max-requests", "x"},
      {"--listen", "1", "--web"},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const ParsedOptions parsed = parse(args);
    EXPECT_EQ(parsed.action, Action::usageError);
    EXPECT_TRUE(parsed.error.ends_with("; see 'iphelper-stat --help'\n")) << parsed.error;
  }
}

}  // namespace
}  // namespace iphelper::stat
