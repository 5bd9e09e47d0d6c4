// iphelper-stat's exposition on hand-made endpoints: the series and their
// labels, escaping, the bound on series, the scraper's counters over a fake
// IP Helper library, the whole-file write and the options of the three modes.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/iphlpapi_abi.h"
#include "process/iphelper/internal.h"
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
  std::uint32_t localScopeId = 0;
  ipAddress remoteIP;
  std::uint16_t remotePort = 0;
  TcpState state = TcpState::None;
  std::int64_t pid = 0;
  std::optional<std::string_view> process;
};

Spec tcp(std::uint8_t ipVersion, ipAddress local, std::uint16_t port, TcpState state,
         std::int64_t pid, std::optional<std::string_view> process = std::nullopt) {
  Spec e{TCP, local, port, 0, {}, 0, state, pid, process};
  if (state != TcpState::Listen) {
    e.remoteIP = ipVersion == IPv4 ? v4(198, 51, 100, 7) : v6({7});
    e.remotePort = 443;
  }
  return e;
}

Spec udp(ipAddress local, std::uint16_t port, std::int64_t pid,
         std::optional<std::string_view> process = std::nullopt) {
  return {UDP, local, port, 0, {}, 0, TcpState::None, pid, process};
}

// The entries and owners of specs, and the endpoints that view them.
struct Views {
  std::deque<connectionEntry> entries;
  std::deque<OwnerInfo> owners;
  std::vector<Endpoint> endpoints;

  explicit Views(const std::vector<Spec>& specs) {
    for (const Spec& s : specs) {
      entries.push_back(entryAccess::make(s.pid, s.localIP, s.localPort, s.remoteIP, s.remotePort,
                                          s.protocol, s.state, s.localScopeId, 0));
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
    if (line.starts_with(metric) &&
        (line.size() > metric.size() && (line[metric.size()] == '{' || line[metric.size()] == ' ')))
      lines.push_back(line);
  }
  return lines;
}

TEST(Exposition, EndpointsCountedByStateConnectionsByProgramListenersOneEach) {
  Spec scoped = udp(v6({1}, {0xfe, 0x80}), 546, 900, "dhcpcd");
  scoped.localScopeId = 3;
  // A connected UDP socket is a connection, not a listener.
  Spec connectedUdp = udp(v4(10, 0, 0, 1), 5000, 50, "dns-client");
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
  const Exposition made = exposition(Views(endpoints).endpoints, 0, {0.25, 2, 5});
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
  EXPECT_EQ(series(made.text, "iphelper_scrape_duration_seconds"),
            std::vector<std::string>{"iphelper_scrape_duration_seconds 0.25"});
  EXPECT_EQ(series(made.text, "iphelper_scrape_errors_total"),
            std::vector<std::string>{"iphelper_scrape_errors_total 2"});
  EXPECT_EQ(series(made.text, "iphelper_series_dropped_total"),
            std::vector<std::string>{"iphelper_series_dropped_total 5"});
  const std::string version = versionText().substr(std::string_view("iphelper-stat ").size());
  EXPECT_EQ(series(made.text, "iphelper_build_info"),
            std::vector<std::string>{"iphelper_build_info{version=\"" +
                                     version.substr(0, version.size() - 1) + "\"} 1"});
}

TEST(Exposition, EveryMetricHasHelpAndTypeBeforeItsSamplesEvenWithoutEndpoints) {
  const std::string text = exposition({}, 0, {}).text;
  struct Case {
    std::string_view metric, type;
  };
  constexpr Case cases[] = {
      {"iphelper_endpoints", "gauge"},
      {"iphelper_connections", "gauge"},
      {"iphelper_listener_info", "gauge"},
      {"iphelper_scrape_duration_seconds", "gauge"},
      {"iphelper_scrape_errors_total", "counter"},
      {"iphelper_series_dropped_total", "counter"},
      {"iphelper_build_info", "gauge"},
  };
  std::size_t at = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metric);
    const std::string help = "# HELP " + std::string(c.metric) + " ";
    const std::string type = "# TYPE " + std::string(c.metric) + " " + std::string(c.type) + "\n";
    const auto helpAt = text.find(help, at);
    ASSERT_NE(helpAt, std::string::npos);
    EXPECT_EQ(text.find(type, helpAt), text.find('\n', helpAt) + 1);
    at = helpAt + 1;
  }
  EXPECT_TRUE(series(text, "iphelper_endpoints").empty());
  EXPECT_TRUE(text.ends_with("\n"));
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
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"lone\xff", "lone\xef\xbf\xbd"},
      {"cut\xe2\x82", "cut\xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong\xc0\xaf", "overlong\xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate\xed\xa0\x80", "surrogate\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"beyond\xf4\x90\x80\x80", "beyond\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd\\\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.name)));
    const std::vector<Spec> endpoints = {udp(v4(127, 0, 0, 1), 53, 7, c.name)};
    const auto lines =
        series(exposition(Views(endpoints).endpoints, 0, {}).text, "iphelper_listener_info");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "iphelper_listener_info{protocol=\"udp\",family=\"ipv4\",address=\"127.0."
              "0.1\",port=\"53\",process=\"" +
                  std::string(c.label) + "\",pid=\"7\"} 1");
  }
}

TEST(Exposition, TheBoundKeepsEndpointCountsThenSharesTheRestLargestAndLowestFirst) {
  // 4 connection series (counts 1 to 4); 7 listeners (TCP on ports 10 to 60,
  // UDP on 70) in 3 endpoint series, or one (TCP on 10) in 2.
  const auto endpointsWith = [](bool manyListeners) {
    std::vector<Spec> endpoints;
    const std::string_view names[] = {"a", "b", "c", "d"};
    for (int n = 0; n < 4; ++n)
      for (int i = 0; i <= n; ++i)
        endpoints.push_back(
            tcp(IPv4, v4(10, 0, 0, 1), 1000, TcpState::Established, n + 1, names[n]));
    for (std::uint16_t port : {60, 50, 40, 30, 20, 10})
      if (manyListeners || port == 10)
        endpoints.push_back(tcp(IPv4, v4(0, 0, 0, 0), port, TcpState::Listen, 1, "a"));
    if (manyListeners) endpoints.push_back(udp(v4(0, 0, 0, 0), 70, 1, "a"));
    return endpoints;
  };
  struct Case {
    bool manyListeners;
    std::size_t maxSeries, counts;
    std::vector<std::string> processes;  // of the connections kept
    std::vector<std::string> ports;      // of the listeners kept
  };
  const Case cases[] = {
      {true, 0, 3, {"d", "c", "b", "a"}, {"10", "20", "30", "40", "50", "60", "70"}},
      {true, 14, 3, {"d", "c", "b", "a"}, {"10", "20", "30", "40", "50", "60", "70"}},
      {true, 13, 3, {"d", "c", "b", "a"}, {"10", "20", "30", "40", "50", "60"}},
      {true, 9, 3, {"d", "c", "b"}, {"10", "20", "30"}},
      {true, 8, 3, {"d", "c"}, {"10", "20", "30"}},
      {true, 4, 3, {}, {"10"}},
      {true, 2, 2, {}, {}},
      // What the listeners leave of their half goes to the connections.
      {false, 5, 2, {"d", "c"}, {"10"}},
      {false, 6, 2, {"d", "c", "b"}, {"10"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.maxSeries << (c.manyListeners ? "" : ", one listener"));
    const Views views(endpointsWith(c.manyListeners));
    const Exposition made = exposition(views.endpoints, c.maxSeries, {0, 0, 100});
    EXPECT_EQ(series(made.text, "iphelper_endpoints").size(), c.counts);
    std::vector<std::string> processes, ports;
    for (const auto& line : series(made.text, "iphelper_connections")) {
      const auto at = line.find("process=\"") + 9;
      processes.push_back(line.substr(at, line.find('"', at) - at));
    }
    for (const auto& line : series(made.text, "iphelper_listener_info")) {
      const auto at = line.find("port=\"") + 6;
      ports.push_back(line.substr(at, line.find('"', at) - at));
    }
    EXPECT_EQ(processes, c.processes);
    std::sort(ports.begin(), ports.end());
    EXPECT_EQ(ports, c.ports);
    const std::size_t all = c.manyListeners ? 14 : 7;
    const std::size_t dropped = all - c.counts - c.processes.size() - c.ports.size();
    EXPECT_EQ(made.dropped, dropped);
    EXPECT_EQ(
        series(made.text, "iphelper_series_dropped_total"),
        std::vector<std::string>{"iphelper_series_dropped_total " + std::to_string(100 + dropped)});
  }
}

// A fake IP Helper library whose IPv4 TCP table holds `listeners` listeners
// on ports 1, 2, ... and fails with ERROR_INVALID_PARAMETER while `failing`.
struct FakeTables {
  fakes::FakeLibrary fake;
  bool failing = false;
  std::uint32_t listeners = 3;

  FakeTables() {
    fake.tcp = [this](std::uint8_t* buffer, std::uint32_t* size, int) -> platform::Word {
      if (failing) return abi::errorInvalidParameter;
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

TEST(Scraper, OneReadPerScrapeWithItsTimeAndCountersThatCarry) {
  FakeTables tables;
  auto [iph, err] = newWithLoader(tables.fake);
  ASSERT_FALSE(err) << err.text();
  Options options;
  options.filter.udp = false;
  options.maxSeries = 3;  // the endpoint count and two listeners
  double now = 100;
  int lookups = 0;
  System system;
  system.owner = [&lookups](std::uint32_t) {
    ++lookups;
    return Owner{"named", {}, {}};
  };
  Scraper scraper(*iph, options, system, [&now] { return now += 0.5; });

  struct Step {
    bool failing;
    std::uint32_t listeners;
    std::size_t listenerSeries;
    std::string errors, dropped;
  };
  const Step steps[] = {
      {false, 3, 2, "0", "1"},
      {true, 3, 0, "1", "1"},
      {false, 5, 2, "1", "4"},
      {false, 1, 1, "1", "4"},
  };
  std::size_t calls = 0;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const Step& step = steps[i];
    tables.failing = step.failing;
    tables.listeners = step.listeners;
    const Scraper::Result scraped = scraper.scrape();
    EXPECT_EQ(static_cast<bool>(scraped.err), step.failing);
    // Both TCP tables read once; a failed first read ends the scrape.
    EXPECT_EQ(tables.fake.tcpCalls.size() - calls, step.failing ? 1u : 2u);
    calls = tables.fake.tcpCalls.size();
    EXPECT_EQ(series(scraped.text, "iphelper_listener_info").size(), step.listenerSeries);
    EXPECT_EQ(series(scraped.text, "iphelper_scrape_errors_total"),
              std::vector<std::string>{"iphelper_scrape_errors_total " + step.errors});
    EXPECT_EQ(series(scraped.text, "iphelper_series_dropped_total"),
              std::vector<std::string>{"iphelper_series_dropped_total " + step.dropped});
    EXPECT_EQ(series(scraped.text, "iphelper_scrape_duration_seconds"),
              std::vector<std::string>{"iphelper_scrape_duration_seconds 0.5"});
  }
  // Each successful scrape looks the owner up anew: a pid may change hands.
  EXPECT_EQ(lookups, 3);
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
