// iphelper-stat's pure parts on hand-made endpoints: options, filter, owner
// names, the column table and JSON.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process/stat/stat.h"

namespace iphelper::stat {
namespace {

ipAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  const std::uint8_t bytes[4] = {a, b, c, d};
  return {bytes, 4};
}

ipAddress v6(std::initializer_list<std::uint8_t> tail,
             std::initializer_list<std::uint8_t> head = {}) {
  std::uint8_t bytes[16] = {};
  std::copy(head.begin(), head.end(), bytes);
  std::copy(tail.begin(), tail.end(), bytes + 16 - tail.size());
  return {bytes, 16};
}

Endpoint tcp(std::uint8_t ipVersion, ipAddress local, std::uint16_t localPort, ipAddress remote,
             std::uint16_t remotePort, TcpState state, std::int64_t pid,
             std::optional<std::string_view> process = std::nullopt) {
  Endpoint e;
  e.protocol = TCP;
  e.ipVersion = ipVersion;
  e.localIP = local;
  e.localPort = localPort;
  e.remoteIP = remote;
  e.remotePort = remotePort;
  e.state = state;
  e.pid = pid;
  e.process = process;
  return e;
}

Endpoint udp(std::uint8_t ipVersion, ipAddress local, std::uint16_t localPort, std::int64_t pid,
             std::optional<std::string_view> process = std::nullopt) {
  Endpoint e;
  e.protocol = UDP;
  e.ipVersion = ipVersion;
  e.localIP = local;
  e.localPort = localPort;
  e.pid = pid;
  e.process = process;
  return e;
}

// Each kind of row: listener, connections over IPv4, link-local IPv6 with a
// scope id, IPv4-mapped IPv6 without owner, UDP, and a pid of ten digits
// with a name that holds a line feed.
std::vector<Endpoint> sample() {
  Endpoint linkLocal = tcp(IPv6, v6({0x1c, 0x2d, 0x3e, 0x4f, 0x5a, 0x6b, 0x7c, 0x8d}, {0xfe, 0x80}),
                           139, v6({1}, {0xfe, 0x80}), 1030, TcpState::Established, 640, "svchost");
  linkLocal.localScopeId = 7;
  return {
      tcp(IPv4, v4(0, 0, 0, 0), 445, {}, 0, TcpState::Listen, 4, "System"),
      tcp(IPv4, v4(192, 0, 2, 10), 1030, v4(198, 51, 100, 7), 443, TcpState::Established, 640,
          "svchost"),
      linkLocal,
      tcp(IPv6, v6({0xff, 0xff, 127, 0, 0, 1}), 80, v6({0xff, 0xff, 127, 0, 0, 1}), 50000,
          TcpState::TimeWait, 0),
      udp(IPv4, v4(127, 0, 0, 1), 53, 0),
      udp(IPv6, v6({1}), 546, 4294967295, "a\nb"),
  };
}

TEST(StatTable, AlignsEveryColumnAndWritesAddressesAsSsDoes) {
  const auto endpoints = sample();
  EXPECT_EQ(tableText(endpoints),
            "Proto  Local Address                      Peer Address              State        "
            "       PID  Process\n"
            "tcp    0.0.0.0:445                        *:*                       LISTEN       "
            "         4  System\n"
            "tcp    192.0.2.10:1030                    198.51.100.7:443          ESTABLISHED  "
            "       640  svchost\n"
            "tcp6   [fe80::1c2d:3e4f:5a6b:7c8d%7]:139  [fe80::1]:1030            ESTABLISHED  "
            "       640  svchost\n"
            "tcp6   [::ffff:127.0.0.1]:80              [::ffff:127.0.0.1]:50000  TIME_WAIT    "
            "         0\n"
            "udp    127.0.0.1:53                       *:*                                    "
            "         0\n"
            "udp6   [::1]:546                          *:*                                    "
            "4294967295  a\\x0ab\n");
}

TEST(StatTable, NoEndpointsIsTheHeaderAlone) {
  EXPECT_EQ(tableText({}), "Proto  Local Address  Peer Address  State  PID  Process\n");
}

TEST(StatTable, LargeOutputGoesInWholeRowsAndStopsWhereTheOutputFails) {
  const std::vector<Endpoint> many(3000, udp(IPv4, v4(127, 0, 0, 1), 53, 9, "resolver"));
  for (const bool accept : {true, false}) {
    SCOPED_TRACE(accept);
    std::vector<std::string> blocks;
    const bool done = writeTable(many, [&](std::string_view block) {
      blocks.emplace_back(block);
      return accept;
    });
    EXPECT_EQ(done, accept);
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks.size() > 1, accept);  // nothing more after a refused block
    std::size_t lines = 0;
    for (const auto& block : blocks) {
      EXPECT_TRUE(block.ends_with("resolver\n"));
      lines += static_cast<std::size_t>(std::count(block.begin(), block.end(), '\n'));
    }
    if (accept) {
      EXPECT_EQ(lines, 3001u);
    }
  }
}

TEST(StatJson, OneObjectPerLineWithNullsWhereThereIsNoPeerStateOrName) {
  const auto endpoints = sample();
  EXPECT_EQ(
      jsonText(endpoints),
      "[\n"
      R"({"protocol":"tcp","family":4,"local_address":"0.0.0.0","local_port":445,)"
      R"("remote_address":null,"remote_port":null,"state":"LISTEN","pid":4,"process":"System"},)"
      "\n"
      R"({"protocol":"tcp","family":4,"local_address":"192.0.2.10","local_port":1030,)"
      R"("remote_address":"198.51.100.7","remote_port":443,"state":"ESTABLISHED","pid":640,)"
      R"("process":"svchost"},)"
      "\n"
      R"({"protocol":"tcp","family":6,"local_address":"fe80::1c2d:3e4f:5a6b:7c8d",)"
      R"("local_port":139,"remote_address":"fe80::1","remote_port":1030,)"
      R"("state":"ESTABLISHED","pid":640,"process":"svchost"},)"
      "\n"
      R"({"protocol":"tcp","family":6,"local_address":"127.0.0.1","local_port":80,)"
      R"("remote_address":"127.0.0.1","remote_port":50000,"state":"TIME_WAIT","pid":0,)"
      R"("process":null},)"
      "\n"
      R"({"protocol":"udp","family":4,"local_address":"127.0.0.1","local_port":53,)"
      R"("remote_address":null,"remote_port":null,"state":null,"pid":0,"process":null},)"
      "\n"
      R"({"protocol":"udp","family":6,"local_address":"::1","local_port":546,)"
      R"("remote_address":null,"remote_port":null,"state":null,"pid":4294967295,)"
      R"("process":"a\nb"})"
      "\n]\n");
  EXPECT_EQ(jsonText({}), "[]\n");
}

TEST(StatJson, NamesAreEscapedOrReplacedNeverWrittenRaw) {
  struct Case {
    std::string_view name, json;
  };
  const Case cases[] = {
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {std::string_view("nul\0tab\tesc\x1b", 12), R"("nul\u0000tab\tesc\u001b")"},
      {"bad\xff\xfe", "\"bad\xef\xbf\xbd\xef\xbf\xbd\""},            // each byte becomes U+FFFD
      {"cut\xc3", "\"cut\xef\xbf\xbd\""},                            // a sequence cut short
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // UTF-8 stays as it is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.json));
    const Endpoint e = udp(IPv4, v4(127, 0, 0, 1), 53, 9, c.name);
    const std::string json = jsonText(std::span(&e, 1));
    const std::string key = R"("process":)";
    const auto at = json.find(key);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(json.substr(at + key.size()), std::string(c.json) + "}\n]\n");
  }
}

TEST(StatOwners, EachPidIsLookedUpOnceAndPidZeroNever) {
  std::vector<std::uint32_t> asked;
  OwnerNames names([&asked](std::uint32_t pid) -> Owner {
    asked.push_back(pid);
    if (pid == 8) return {{}, {}, Error("no process has pid 8")};
    return {"prog" + std::to_string(pid), "", {}};
  });
  const std::int64_t pids[] = {7, 7, 8, 0, 7, 8, -1, 4294967296, 4294967295};
  std::vector<std::optional<std::string>> got;
  for (const auto pid : pids) {
    const auto name = names.nameOf(pid);
    got.push_back(name ? std::optional<std::string>(*name) : std::nullopt);
  }
  EXPECT_EQ(asked, (std::vector<std::uint32_t>{7, 8, 4294967295}));
  const std::vector<std::optional<std::string>> expected = {
      "prog7",      "prog7",      std::nullopt, std::nullopt,    "prog7",
      std::nullopt, std::nullopt, std::nullopt, "prog4294967295"};
  EXPECT_EQ(got, expected);
}

ParsedOptions parse(std::vector<const char*> args) {
  args.insert(args.begin(), "iphelper-stat");
  return parseOptions(static_cast<int>(args.size()), args.data());
}

TEST(StatOptions, FlagsCombineAndValuesCollect) {
  const auto none = parse({});
  EXPECT_EQ(none.action, Action::list);
  EXPECT_TRUE(none.options.tcp && none.options.udp && none.options.ipv4 && none.options.ipv6);
  EXPECT_FALSE(none.options.listening || none.options.json);

  const auto combined = parse({"-tl4", "--json"});
  EXPECT_EQ(combined.action, Action::list);
  EXPECT_TRUE(combined.options.tcp && combined.options.ipv4 && combined.options.listening);
  EXPECT_FALSE(combined.options.udp || combined.options.ipv6);
  EXPECT_TRUE(combined.options.json);

  const auto both = parse({"-u", "-t", "-6", "-4"});
  EXPECT_TRUE(both.options.tcp && both.options.udp && both.options.ipv4 && both.options.ipv6);

  const auto values = parse({"--state", "listen", "--state=Time_Wait", "--port", "0",
                             "--port=65535", "--pid", "4294967295", "--udp", "--ipv6"});
  EXPECT_EQ(values.action, Action::list) << values.error;
  EXPECT_EQ(values.options.states, (std::vector{TcpState::Listen, TcpState::TimeWait}));
  EXPECT_EQ(values.options.ports, (std::vector<std::uint16_t>{0, 65535}));
  EXPECT_EQ(values.options.pids, (std::vector<std::uint32_t>{4294967295}));
  EXPECT_TRUE(values.options.udp && values.options.ipv6);
  EXPECT_FALSE(values.options.tcp || values.options.ipv4);

  EXPECT_EQ(parse({"-h"}).action, Action::help);
  EXPECT_EQ(parse({"-t", "--help"}).action, Action::help);
  EXPECT_EQ(parse({"--version"}).action, Action::version);
}

TEST(StatOptions, ABadCommandLineIsOneLineThatNamesIt) {
  struct Case {
    std::vector<const char*> args;
    std::string_view problem;
  };
  const Case cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"-tx"}, "unknown option '-x'"},
      {{"-p"}, "unknown option '-p'"},
      {{"extra"}, "unexpected argument 'extra'"},
      {{"two\nlines"}, "unexpected argument 'two lines'"},
      {{"-t", "--", "-u"}, "unexpected argument '-u'"},
      {{"--port"}, "option '--port' needs a value"},
      {{"--json=1"}, "option '--json' takes no value"},
      {{"--port", "65536"}, "--port: '65536' is not a port number (0 to 65535)"},
      {{"--port", "-1"}, "--port: '-1' is not a port number (0 to 65535)"},
      {{"--port=+80"}, "--port: '+80' is not a port number (0 to 65535)"},
      {{"--port", "8O"}, "--port: '8O' is not a port number (0 to 65535)"},
      {{"--port", ""}, "--port: '' is not a port number (0 to 65535)"},
      {{"--pid", "4294967296"}, "--pid: '4294967296' is not a process id (0 to 4294967295)"},
      {{"--pid", "0x10"}, "--pid: '0x10' is not a process id (0 to 4294967295)"},
      {{"--state", "ESTAB"},
       "--state: 'ESTAB' is not a TCP state (CLOSED, LISTEN, SYN_SENT, SYN_RCVD, ESTABLISHED, "
       "FIN_WAIT1, FIN_WAIT2, CLOSE_WAIT, CLOSING, LAST_ACK, TIME_WAIT, DELETE_TCB)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.problem));
    const auto parsed = parse(c.args);
    EXPECT_EQ(parsed.action, Action::usageError);
    EXPECT_EQ(parsed.error,
              "iphelper-stat: " + std::string(c.problem) + "; see 'iphelper-stat --help'\n");
  }
}

TEST(StatFilter, EachOptionNarrowsToItsEndpoints) {
  // 0 listener, 1 and 2 connections, 3 TIME_WAIT without owner, 4 and 5 UDP.
  const auto endpoints = sample();
  struct Case {
    std::vector<const char*> args;
    std::vector<std::size_t> kept;
  };
  const Case cases[] = {
      {{}, {0, 1, 2, 3, 4, 5}},
      {{"-t"}, {0, 1, 2, 3}},
      {{"-u", "-6"}, {5}},
      {{"-4"}, {0, 1, 4}},
      {{"-l"}, {0, 4, 5}},
      {{"-l", "-t"}, {0}},
      {{"--state", "established"}, {1, 2}},
      {{"--state", "LISTEN", "-u"}, {}},  // UDP has no state
      {{"--port", "443"}, {1}},           // the peer's port
      {{"--port", "1030"}, {1, 2}},       // a local port and a peer's
      {{"--port", "0"}, {}},              // no peer has no port
      {{"--port", "53", "--port", "546"}, {4, 5}},
      {{"--pid", "640"}, {1, 2}},
      {{"--pid", "0"}, {3, 4}},
      {{"--pid", "4294967295", "--pid", "4"}, {0, 5}},
      {{"-t", "--pid", "640", "--port", "139"}, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto parsed = parse(c.args);
    ASSERT_EQ(parsed.action, Action::list) << parsed.error;
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < endpoints.size(); ++i)
      if (selected(parsed.options, endpoints[i])) kept.push_back(i);
    EXPECT_EQ(kept, c.kept);
  }
}

}  // namespace
}  // namespace iphelper::stat
