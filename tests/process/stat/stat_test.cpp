// iphelper-stat's pure parts on hand-made entries: options, filter, owners,
// the column table, JSON, the summary, and the whole command over a fake
// system library.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/syslib.h"
#include "process/iphelper/internal.h"
#include "process/stat/sort.h"
#include "process/stat/stat.h"
#include "process/stat/system.h"
#include "tests/process/iphelper/fake_library.h"
#include "tests/support/addresses.h"
#include "tests/support/estats_fixture.h"
#include "tests/support/table_buffer.h"

namespace iphelper::stat {
namespace {

using testing::v4;
using testing::v6;

// The pid comes last but for the scopes here, while entryAccess::make takes it first, so a row in
// a test reads like a row of the table. The scope ids default to 0, which lets IPv4 rows leave
// them out. A listener passes {} and port 0 as its peer, and the expected texts show that as *:*
// in the table and null in JSON.
connectionEntry tcp(ipAddress local, std::uint16_t localPort, ipAddress remote,
                    std::uint16_t remotePort, TcpState state, std::int64_t pid,
                    std::uint32_t localScope = 0, std::uint32_t remoteScope = 0) {
  return entryAccess::make(pid, local, localPort, remote, remotePort, TCP, state, localScope,
                           remoteScope);
}

// A UDP row gets an empty peer, port 0 and TcpState::None, the combination that the tests expect
// to read as "no peer" and "no state". Rows built here therefore print *:* and a dash, and a port
// filter for 0 does not find them by that unused peer port.
connectionEntry udp(ipAddress local, std::uint16_t localPort, std::int64_t pid,
                    std::uint32_t localScope = 0) {
  return entryAccess::make(pid, local, localPort, {}, 0, UDP, TcpState::None, localScope, 0);
}

// Entries with their owners, and the views of them.
struct Scene {
  // The views in endpoints point into this vector and into owners, so neither may grow or be
  // reassigned once the constructor has run. Several tests also subtract entries.data() from an
  // endpoint's entry pointer to get the row's index back, which works as long as the rows stay
  // where they are.
  std::vector<connectionEntry> entries;
  std::vector<std::optional<OwnerInfo>> owners;
  // A copy of a Scene would carry pointers into the vectors of the one it was copied from, so a
  // copy must not outlive its source. Returning a freshly built Scene, as sample() does, makes no
  // copy: the object is built in the caller's variable.
  std::vector<Endpoint> endpoints;

  // Both lists go by index, so there must be at least as many owners as entries; a row whose owner
  // is unknown needs an explicit std::nullopt. That becomes a null owner pointer in the view,
  // shown later as a dash or as null.
  Scene(std::vector<connectionEntry> e, std::vector<std::optional<OwnerInfo>> o)
      : entries(std::move(e)), owners(std::move(o)) {
    // The loop reads the members, not e and o, which have been moved from by now. The addresses
    // taken here are those of the elements in their final place, which is why the views are made
    // in the body and not before the vectors are filled.
    for (std::size_t i = 0; i < entries.size(); ++i)
      endpoints.push_back({&entries[i], owners[i] ? &*owners[i] : nullptr});
  }
};

// The parameters run name, user, path, command line, but OwnerInfo is filled in the order name,
// path, user, command line. As all four are strings, a swap would still compile and would put the
// path into the user's column, so keep the two orders apart when adding a field.
OwnerInfo owner(std::string name, std::string user = "", std::string path = "",
                std::string commandLine = "") {
  return {std::move(name), std::move(path), std::move(user), std::move(commandLine)};
}

// Each kind of row: 0 a listener, 1 a connection over IPv4, 2 link-local
// IPv6 with a scope id, 3 IPv4-mapped IPv6 without owner, 4 and 5 UDP (a
// pid of ten digits with a name that holds a line feed), 6 a TCP state
// that has no name, owned by a name with DEL in it.
Scene sample() {
  const ipAddress mapped = v6({0xff, 0xff, 127, 0, 0, 1});
  // The place of a row here is its number in the sort and filter tests, and the table, JSON and
  // summary texts spell out the whole list. Inserting or moving a row shifts those expectations.
  // Row 2 has scope 7 on its local side and 0 on its peer, so one row covers both the printed %7
  // and the scope that the table leaves out.
  return Scene(
      {
          tcp(v4(0, 0, 0, 0), 445, {}, 0, TcpState::Listen, 4),
          tcp(v4(192, 0, 2, 10), 1030, v4(198, 51, 100, 7), 443, TcpState::Established, 640),
          tcp(v6({0x1c, 0x2d, 0x3e, 0x4f, 0x5a, 0x6b, 0x7c, 0x8d}, {0xfe, 0x80}), 139,
              v6({1}, {0xfe, 0x80}), 1030, TcpState::Established, 640, 7, 0),
          tcp(mapped, 80, mapped, 50000, TcpState::TimeWait, 0),
          udp(v4(127, 0, 0, 1), 53, 0),
          udp(v6({1}), 546, 4294967295),
          tcp(v4(10, 1, 2, 3), 8080, v4(10, 9, 9, 9), 5000, static_cast<TcpState>(0), 77),
      },
      {owner("System", "SYSTEM", R"(C:\Windows\System32\ntoskrnl.exe)"),
       owner("svchost.exe", "NETWORK SERVICE", R"(C:\Windows\System32\svchost.exe)",
             R"(C:\Windows\system32\svchost.exe -k NetworkService)"),
       owner("svchost.exe", "NETWORK SERVICE", R"(C:\Windows\System32\svchost.exe)",
             R"(C:\Windows\system32\svchost.exe -k NetworkService)"),
       std::nullopt, std::nullopt, owner("a\nb"), owner("del\x7f", "nobody")});
}

// parseOptions takes argc and argv as main gets them, so the program's name has to stand in front
// of the arguments. No System is handed over, which means that interface, service and namespace
// names cannot be looked up; tests that need those build their own call.
ParsedOptions parse(std::vector<const char*> args) {
  args.insert(args.begin(), "iphelper-stat");
  return parseOptions(static_cast<int>(args.size()), args.data());
}

// EXPECT is used because ASSERT returns from the function without a value and so cannot stand in
// one that returns Options. After a failed parse the caller still gets the options as they were
// left, and the message of the parser is in the test's output.
Options optionsOf(std::vector<const char*> args) {
  const ParsedOptions parsed = parse(std::move(args));
  EXPECT_EQ(parsed.action, Action::run) << parsed.error;
  return parsed.options;
}

// The expected texts are compared byte for byte, so they pin the padding as well as the cells. PID
// is set to the right and the text columns to the left, with two blanks between columns and none
// after the last cell.
TEST(StatTable, AlignsEveryColumnWithADashInEachEmptyCell) {
  const Scene scene = sample();
  struct Case {
    std::vector<const char*> args;
    std::string text;
  };
  const Case cases[] = {
      {{},
       "Proto  Local Address                      Peer Address              State               "
       "PID  Process\n"
       "tcp    0.0.0.0:445                        *:*                       LISTEN                "
       "4  System\n"
       "tcp    192.0.2.10:1030                    198.51.100.7:443          ESTABLISHED         "
       "640  svchost.exe\n"
       "tcp6   [fe80::1c2d:3e4f:5a6b:7c8d%7]:139  [fe80::1]:1030            ESTABLISHED         "
       "640  svchost.exe\n"
       "tcp6   [::ffff:127.0.0.1]:80              [::ffff:127.0.0.1]:50000  TIME_WAIT             "
       "0  -\n"
       "udp    127.0.0.1:53                       *:*                       -                     "
       "0  -\n"
       "udp6   [::1]:546                          *:*                       -            "
       "4294967295  a\\x0ab\n"
       "tcp    10.1.2.3:8080                      10.9.9.9:5000             -                    "
       "77  del\\x7f\n"},
      // A name with a blank in quotes, so that the fields stay in place; a
      // backslash doubled, so that no name reads as an escape.
      {{"-H", "-t4", "-e"},
       "tcp  0.0.0.0:445      *:*               LISTEN         4  System       SYSTEM             "
       "C:\\\\Windows\\\\System32\\\\ntoskrnl.exe  -\n"
       "tcp  192.0.2.10:1030  198.51.100.7:443  ESTABLISHED  640  svchost.exe  \"NETWORK SERVICE\""
       "  C:\\\\Windows\\\\System32\\\\svchost.exe   "
       "C:\\\\Windows\\\\system32\\\\svchost.exe -k NetworkService\n"
       "tcp  10.1.2.3:8080    10.9.9.9:5000     -             77  del\\x7f      nobody             "
       "-                                    -\n"},
      {{"--cmdline", "--pid", "640", "--pid", "4"},
       "Proto  Local Address                      Peer Address      State        PID  Process      "
       "Command\n"
       "tcp    0.0.0.0:445                        *:*               LISTEN         4  System       "
       "-\n"
       "tcp    192.0.2.10:1030                    198.51.100.7:443  ESTABLISHED  640  svchost.exe  "
       "C:\\\\Windows\\\\system32\\\\svchost.exe -k NetworkService\n"
       "tcp6   [fe80::1c2d:3e4f:5a6b:7c8d%7]:139  [fe80::1]:1030    ESTABLISHED  640  svchost.exe  "
       "C:\\\\Windows\\\\system32\\\\svchost.exe -k NetworkService\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Options options = optionsOf(c.args);
    std::vector<Endpoint> kept;
    for (const auto& e : scene.endpoints)
      if (options.filter.matches(e)) kept.push_back(e);
    EXPECT_EQ(textOf(options, kept), c.text);
  }
}

TEST(StatTable, ScopesAreInterfaceNamesWhereTheSystemHasThem) {
  // Both rows have a side with scope 5, for which no name is known, next to a side with scope 3
  // that has one in the first row. That shows the choice being made for each side by itself and
  // not once for the row.
  const Scene scene(
      {tcp(v6({1}, {0xfe, 0x80}), 22, v6({2}, {0xfe, 0x80}), 40000, TcpState::Established, 9, 3, 5),
       udp(v6({1}, {0xfe, 0x80}), 546, 9, 5)},
      {std::nullopt, std::nullopt});
  // An empty string is the answer for an index without a name, and the output then falls back to
  // the number: %eth0 for 3 but %5 for 5. The std::string in one branch makes the whole
  // conditional a std::string, so the literal in the other converts too.
  const auto names = [](std::uint32_t index) { return index == 3 ? std::string("eth0") : ""; };
  EXPECT_EQ(textOf(optionsOf({"-H"}), scene.endpoints, names),
            "tcp6  [fe80::1%eth0]:22  [fe80::2%5]:40000  ESTABLISHED  9  -\n"
            "udp6  [fe80::1%5]:546    *:*                -            9  -\n");
  // JSON keeps the number in local_scope_id and puts the name beside it, so a program has the id
  // even where local_interface is null. The address itself stays free of a % suffix, unlike in the
  // table. The UDP row has no peer, so its remote_scope_id is null although the entry was built
  // with 0.
  EXPECT_EQ(textOf(optionsOf({"--json"}), scene.endpoints, names),
            "[\n"
            R"({"protocol":"tcp","family":6,"local_address":"fe80::1","local_port":22,)"
            R"("remote_address":"fe80::2","remote_port":40000,"state":"ESTABLISHED","pid":9,)"
            R"("process":null,"user":null,"path":null,"cmdline":null,"local_scope_id":3,)"
            R"("local_interface":"eth0","remote_scope_id":5,"remote_interface":null},)"
            "\n"
            R"({"protocol":"udp","family":6,"local_address":"fe80::1","local_port":546,)"
            R"("remote_address":null,"remote_port":null,"state":null,"pid":9,"process":null,)"
            R"("user":null,"path":null,"cmdline":null,"local_scope_id":5,"local_interface":null,)"
            R"("remote_scope_id":null,"remote_interface":null})"
            "\n]\n");
}

TEST(StatTable, NoEndpointsIsTheHeaderAlone) {
  // Without rows the widths come from the header's words alone, so the titles stand two blanks
  // apart.
  EXPECT_EQ(textOf(optionsOf({}), std::span<const Endpoint>()),
            "Proto  Local Address  Peer Address  State  PID  Process\n");
  // With the header off and no rows the output is empty, without even a line feed, so a script
  // that counts lines gets 0.
  EXPECT_EQ(textOf(optionsOf({"-H"}), std::span<const Endpoint>()), "");
}

TEST(StatTable, LargeOutputGoesInWholeRowsAndStopsWhereTheOutputFails) {
  // Three thousand equal rows are enough to overflow one block of the writer, which the check for
  // more than one block relies on. Process is the last column, so a whole row can be recognised by
  // its ending, "resolver" and a line feed.
  const Scene scene(std::vector<connectionEntry>(3000, udp(v4(127, 0, 0, 1), 53, 9)),
                    std::vector<std::optional<OwnerInfo>>(3000, owner("resolver")));
  for (const bool accept : {true, false}) {
    SCOPED_TRACE(accept);
    std::vector<std::string> blocks;
    // The sink records a block before it answers, so a refused block is seen as well. That is why
    // blocks is not empty in either round, and why a refusal at the first block must leave exactly
    // one.
    const BlockSink sink = [&](std::string_view block) {
      blocks.emplace_back(block);
      return accept;
    };
    BlockWriter out(sink);
    // The printer is driven directly because the blocks themselves are under test. If endpoints()
    // reports a failure, the && skips finish(), so nothing is flushed to an output that has
    // already refused; if it succeeds, finish() hands over the rest and its result counts.
    const bool done =
        makePrinter(optionsOf({}), {})->endpoints(scene.endpoints, out) && out.finish();
    EXPECT_EQ(done, accept);
    ASSERT_FALSE(blocks.empty());
    // One comparison covers both rounds: with an accepting sink more than one block must arrive,
    // and with a refusing one the count must not exceed one.
    EXPECT_EQ(blocks.size() > 1, accept);  // nothing more after a refused block
    std::size_t lines = 0;
    for (const auto& block : blocks) {
      // A block that ended in the middle of a row would fail here, and so would a first block that
      // held the header without a row after it.
      EXPECT_TRUE(block.ends_with("resolver\n"));
      lines += static_cast<std::size_t>(std::count(block.begin(), block.end(), '\n'));
    }
    if (accept) {
      // The 3000 rows and the header make 3001 line feeds. The count is checked for the accepting
      // sink alone, since the refusing one ends the output early.
      EXPECT_EQ(lines, 3001u);
    }
  }
}

TEST(StatJson, OneObjectPerLineWithNullsWhereThereIsNoPeerStateOrName) {
  const Scene scene = sample();
  // Null and 0 mean different things here. A scope id is null for an IPv4 side and for a peer that
  // does not exist, but 0 for an IPv6 side without a scope. State is null both for UDP and for the
  // TCP state without a name. Pid 0 stays a number while its process is null, and an owner's empty
  // user, path or command line turns into null as well.
  EXPECT_EQ(
      textOf(optionsOf({"--json"}), scene.endpoints),
      "[\n"
      R"({"protocol":"tcp","family":4,"local_address":"0.0.0.0","local_port":445,)"
      R"("remote_address":null,"remote_port":null,"state":"LISTEN","pid":4,"process":"System",)"
      R"("user":"SYSTEM","path":"C:\\Windows\\System32\\ntoskrnl.exe","cmdline":null,)"
      R"("local_scope_id":null,)"
      R"("local_interface":null,"remote_scope_id":null,"remote_interface":null},)"
      "\n"
      R"({"protocol":"tcp","family":4,"local_address":"192.0.2.10","local_port":1030,)"
      R"("remote_address":"198.51.100.7","remote_port":443,"state":"ESTABLISHED","pid":640,)"
      R"("process":"svchost.exe","user":"NETWORK SERVICE",)"
      R"("path":"C:\\Windows\\System32\\svchost.exe",)"
      R"("cmdline":"C:\\Windows\\system32\\svchost.exe -k NetworkService","local_scope_id":null,)"
      R"("local_interface":null,"remote_scope_id":null,"remote_interface":null},)"
      "\n"
      R"({"protocol":"tcp","family":6,"local_address":"fe80::1c2d:3e4f:5a6b:7c8d",)"
      R"("local_port":139,"remote_address":"fe80::1","remote_port":1030,)"
      R"("state":"ESTABLISHED","pid":640,"process":"svchost.exe","user":"NETWORK SERVICE",)"
      R"("path":"C:\\Windows\\System32\\svchost.exe",)"
      R"("cmdline":"C:\\Windows\\system32\\svchost.exe -k NetworkService","local_scope_id":7,)"
      R"("local_interface":null,"remote_scope_id":0,"remote_interface":null},)"
      "\n"
      R"({"protocol":"tcp","family":6,"local_address":"::ffff:127.0.0.1","local_port":80,)"
      R"("remote_address":"::ffff:127.0.0.1","remote_port":50000,"state":"TIME_WAIT","pid":0,)"
      R"("process":null,"user":null,"path":null,"cmdline":null,"local_scope_id":0,)"
      R"("local_interface":null,)"
      R"("remote_scope_id":0,"remote_interface":null},)"
      "\n"
      R"({"protocol":"udp","family":4,"local_address":"127.0.0.1","local_port":53,)"
      R"("remote_address":null,"remote_port":null,"state":null,"pid":0,"process":null,)"
      R"("user":null,"path":null,"cmdline":null,"local_scope_id":null,"local_interface":null,)"
      R"("remote_scope_id":null,"remote_interface":null},)"
      "\n"
      R"({"protocol":"udp","family":6,"local_address":"::1","local_port":546,)"
      R"("remote_address":null,"remote_port":null,"state":null,"pid":4294967295,)"
      R"("process":"a\nb","user":null,"path":null,"cmdline":null,"local_scope_id":0,)"
      R"("local_interface":null,)"
      R"("remote_scope_id":null,"remote_interface":null},)"
      "\n"
      R"({"protocol":"tcp","family":4,"local_address":"10.1.2.3","local_port":8080,)"
      R"("remote_address":"10.9.9.9","remote_port":5000,"state":null,"pid":77,)"
      R"("process":"del\u007f",)"
      R"("user":"nobody","path":null,"cmdline":null,"local_scope_id":null,"local_interface":null,)"
      R"("remote_scope_id":null,"remote_interface":null})"
      "\n]\n");
  // An empty list closes on the same line, while a list with rows has its brackets on lines of
  // their own.
  EXPECT_EQ(textOf(optionsOf({"--json"}), std::span<const Endpoint>()), "[]\n");
}

TEST(StatJson, NamesAreEscapedOrReplacedNeverWrittenRaw) {
  struct Case {
    std::string_view name, json;
  };
  // The text with the NUL needs its length given, as a string_view made from the bare literal
  // would end at the NUL: nul and the NUL are 4 bytes, tab and the tab 4, esc and the escape 4, so
  // 12. U+009B arrives as two valid UTF-8 bytes and is escaped, while an accented letter, equally
  // two bytes, is left alone.
  const Case cases[] = {
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {std::string_view("nul\0tab\tesc\x1b", 12), R"("nul\u0000tab\tesc\u001b")"},
      {"bad\xff\xfe", "\"bad\xef\xbf\xbd\xef\xbf\xbd\""},            // each byte becomes U+FFFD
      {"cut\xc3", "\"cut\xef\xbf\xbd\""},                            // a sequence cut short
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // UTF-8 stays as it is
      // DEL and the C1 controls, which a terminal would obey.
      {"del\x7f csi\xc2\x9b", R"("del\u007f csi\u009b")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.json));
    // A single row with a single owner makes the first "process" key in the output the one under
    // test.
    const Scene scene({udp(v4(127, 0, 0, 1), 53, 9)}, {owner(std::string(c.name))});
    const std::string json = textOf(optionsOf({"--json"}), scene.endpoints);
    const std::string key = R"("process":)";
    const auto at = json.find(key);
    ASSERT_NE(at, std::string::npos);
    // As many bytes are compared as the expected value has, and that value includes its closing
    // quote, so a name that went on longer would differ at that quote.
    EXPECT_EQ(json.substr(at + key.size(), c.json.size()), std::string(c.json));
  }
}

TEST(StatText, NamesAreEscapedQuotedAndMeasuredAsATerminalShowsThem) {
  struct Case {
    std::string_view name, escaped, field;
    // The width belongs to the escaped text without the quotes that fieldName may add: "Isolated
    // Web Co" counts 15 although its field takes 17 places.
    std::size_t width;  // of the escaped text, in terminal columns
  };
  // An escaped byte turns into the four characters \xNN, and those count as columns: a, \x0a, b,
  // \x1b, [2J and \x7f make 1+4+1+4+3+4 = 17. The CSI case is written as two literals because a
  // hex escape takes in every hex digit that follows, so a 0 right after \x9b would become part of
  // it.
  const Case cases[] = {
      {"nginx", "nginx", "nginx", 5},
      // C0, DEL, and the C1 controls as characters (U+009B, a CSI) and as bytes.
      {"a\nb\x1b[2J\x7f", R"(a\x0ab\x1b[2J\x7f)", R"(a\x0ab\x1b[2J\x7f)", 17},
      {"csi\xc2\x9b"
       "0m",
       R"(csi\xc2\x9b0m)", R"(csi\xc2\x9b0m)", 13},
      {"raw\x9b\xff", R"(raw\x9b\xff)", R"(raw\x9b\xff)", 11},
      // A name spelt with a backslash is not the one with a line feed.
      {R"(\x0a)", R"(\\x0a)", R"(\\x0a)", 5},
      // Blanks, a leading quote and "-" itself are quoted; empty is "-".
      {"Isolated Web Co", "Isolated Web Co", "\"Isolated Web Co\"", 15},
      {R"(say "hi")", R"(say "hi")", R"("say \"hi\"")", 8},
      {R"("x)", R"("x)", R"("\"x")", 2},
      {"-", "-", "\"-\"", 1},
      {"", "", "-", 0},
      // UTF-8 stays, measured by its columns: wide East Asian and emoji two,
      // a combining accent none; a sequence cut short is a byte of its own.
      {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9", 4},
      {"\xe6\x97\xa5\xe6\x9c\xac\xf0\x9f\x98\x80", "\xe6\x97\xa5\xe6\x9c\xac\xf0\x9f\x98\x80",
       "\xe6\x97\xa5\xe6\x9c\xac\xf0\x9f\x98\x80", 6},
      {"e\xcc\x81", "e\xcc\x81", "e\xcc\x81", 1},
      {"cut\xe6\x97", R"(cut\xe6\x97)", R"(cut\xe6\x97)", 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.escaped));
    EXPECT_EQ(escapedName(c.name), c.escaped);
    EXPECT_EQ(fieldName(c.name), c.field);
    // The width is taken after escaping, since a control character measured raw would not tell how
    // many places its escape fills.
    EXPECT_EQ(displayWidth(escapedName(c.name)), c.width);
  }
  // Cut by columns, never inside a character.
  EXPECT_EQ(leadingColumns("\xe6\x97\xa5\xe6\x9c\xac", 3), "\xe6\x97\xa5");
  // The last character is two columns wide, so one column cannot hold it and the result is empty,
  // not half a character. With three columns it fits along with the b before it.
  EXPECT_EQ(trailingColumns("ab\xe6\x97\xa5", 1), "");
  EXPECT_EQ(trailingColumns("ab\xe6\x97\xa5", 3), "b\xe6\x97\xa5");
}

TEST(StatTable, SortedByAnyColumnEitherWayTheRestInTheTablesOrder) {
  // Sample rows 1 and 2 share a pid and a name, and 3 and 4 share pid 0 and an unknown owner, so
  // the cases also show what happens to rows that compare equal: they keep the order of the table.
  const Scene scene = sample();
  // The sample's rows by their place in it.
  const struct Case {
    // A leading minus reverses the comparison but not the order of equal rows. The pids are 4,
    // 640, 640, 0, 0, 4294967295 and 77, so "pid" gives 3 4 0 6 1 2 5, while "-pid" gives 5 1 2 6
    // 0 3 4, with 1 still before 2 and 3 before 4. Reading the ascending list backwards would be
    // wrong for those pairs. Names compare by bytes, so System comes before a name in lower case.
    const char* sort;
    std::vector<std::size_t> order;
  } cases[] = {
      {"pid", {3, 4, 0, 6, 1, 2, 5}},
      {"-pid", {5, 1, 2, 6, 0, 3, 4}},
      // UDP, which has no state, first; then by number: LISTEN 2, ESTABLISHED 5, TIME_WAIT 11.
      {"state", {4, 5, 6, 0, 1, 2, 3}},
      {"proto", {0, 1, 6, 2, 3, 4, 5}},
      // No peer first, then by address: IPv4 before IPv6.
      {"peer", {0, 4, 5, 6, 1, 3, 2}},
      {"local", {0, 6, 4, 1, 5, 3, 2}},
      // Unknown owners (an empty name) first.
      {"name", {3, 4, 0, 5, 6, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sort);
    const std::optional<SortKey> key = parseSortKey(c.sort);
    // The key is dereferenced two lines on, so a spelling that is not understood has to end the
    // test here.
    ASSERT_TRUE(key);
    std::vector<Endpoint> sorted = scene.endpoints;
    sortEndpoints(sorted, *key);
    std::vector<std::size_t> order;
    order.reserve(sorted.size());
    // Sorting moves the views and leaves the entries in place, so an entry's distance from the
    // start of the vector is still its number in the sample.
    for (const auto& e : sorted)
      order.push_back(static_cast<std::size_t>(e.entry - scene.entries.data()));
    EXPECT_EQ(order, c.order);
  }
}

TEST(StatSummary, CountsByProtocolStateAndFamilyAndByProcess) {
  const Scene scene = sample();
  struct Case {
    std::vector<const char*> args;
    std::string text;
  };
  // Rows 0, 1, 4 and 6 of the sample are IPv4 and 2, 3 and 5 IPv6, which gives the 4, 3 and 7 of
  // the last line. "connected" drops the listener, the UDP rows and the TCP row whose state has no
  // name, leaving 1, 2 and 3. The table closes with an "all" line; JSON has the same sums in its
  // outer object instead, where they cannot be taken for a row.
  const Case cases[] = {
      {{"-s"},
       "Proto  State        IPv4  IPv6  Total\n"
       "tcp    -               1     0      1\n"
       "tcp    LISTEN          1     0      1\n"
       "tcp    ESTABLISHED     1     1      2\n"
       "tcp    TIME_WAIT       0     1      1\n"
       "udp    -               1     1      2\n"
       "all    -               4     3      7\n"},
      {{"-s", "--by-process", "-H", "--state", "connected"},
       "  0  -            tcp  TIME_WAIT    0  1  1\n"
       "640  svchost.exe  tcp  ESTABLISHED  1  1  2\n"
       "  -  -            all  -            1  2  3\n"},
      {{"-s", "--json", "-u"},
       R"({"total":2,"ipv4":1,"ipv6":1,"rows":[)"
       "\n"
       R"({"protocol":"udp","state":null,"ipv4":1,"ipv6":1,"total":2})"
       "\n]}\n"},
      {{"-s", "--by-process", "--json", "--pid", "4294967295"},
       R"({"total":1,"ipv4":0,"ipv6":1,"rows":[)"
       "\n"
       R"({"pid":4294967295,"process":"a\nb","protocol":"udp","state":null,"ipv4":0,"ipv6":1,)"
       R"("total":1})"
       "\n]}\n"},
      {{"-s", "--json", "--pid", "1"},
       R"({"total":0,"ipv4":0,"ipv6":0,"rows":[]})"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Options options = optionsOf(c.args);
    std::vector<Endpoint> kept;
    for (const auto& e : scene.endpoints)
      if (options.filter.matches(e)) kept.push_back(e);
    // summarize counts what it is given, so the filter has to run first. How the rows are split is
    // passed as an argument apart from the options that textOf prints with, and the two must agree
    // for the columns to fit the rows.
    EXPECT_EQ(textOf(options, summarize(kept, options.byProcess)), c.text);
  }
}

// --all-namespaces: the table's Netns first and Unit after Process, JSON's
// keys, and the summary's counts by namespace in the order the namespaces
// first come, though their endpoints interleave.
TEST(StatSummary, ByNamespaceInTheirOrderAndTheTablesColumns) {
  // One namespace has a name and the other has its inode alone, so the output must show "web" for
  // the first and 4026532002 for the second. JSON holds the inode for both and null for the name
  // that is not there.
  NetworkNamespace web, bare;
  web.inode = 4026532001, web.name = "web";
  bare.inode = 4026532002;
  Service nginx, pod;
  nginx.unit = "nginx.service";
  // A service known by its container shows its runtime and the first 12 characters of the id in
  // the table, containerd:d548c5b83fa6, while JSON gives the id in full. The pod's uid appears in
  // JSON alone.
  pod.podUid = "fa215d88-bd4e-5759-92ab-89ddaf983762";
  pod.containerId = "d548c5b83fa61d8e3bd86ad42a7ffea9b7c86e3f9d8095c1577d3e1270bb9420";
  pod.runtime = "containerd";
  // The two listeners have the same address and port, which one machine can have in two
  // namespaces. They stay two rows in the list and two rows in the summary.
  Scene scene({tcp(v4(0, 0, 0, 0), 80, {}, 0, TcpState::Listen, 7),
               tcp(v4(0, 0, 0, 0), 80, {}, 0, TcpState::Listen, 8),
               tcp(v4(10, 0, 0, 1), 80, v4(10, 0, 0, 9), 5, TcpState::Established, 7)},
              {owner("nginx"), owner("app"), owner("nginx")});
  const NetworkNamespace* in[] = {&web, &bare, &web};
  const Service* of[] = {&nginx, &pod, nullptr};
  // Scene fills in the entry and the owner alone, so the namespace and the service are set
  // afterwards. They are pointers to locals of this test, which live until the last output has
  // been made. The third endpoint has a namespace but no service, hence the dash under Unit.
  for (std::size_t i = 0; i < 3; ++i) {
    scene.endpoints[i].netns = in[i];
    scene.endpoints[i].service = of[i];
  }
  const Options all = optionsOf({"--all-namespaces"});
  EXPECT_EQ(textOf(all, scene.endpoints),
            "Netns       Proto  Local Address  Peer Address  State        PID  Process  Unit\n"
            "web         tcp    0.0.0.0:80     *:*           LISTEN         7  nginx    "
            "nginx.service\n"
            "4026532002  tcp    0.0.0.0:80     *:*           LISTEN         8  app      "
            "containerd:d548c5b83fa6\n"
            "web         tcp    10.0.0.1:80    10.0.0.9:5    ESTABLISHED    7  nginx    -\n");
  // The option is left out here on purpose of the check: the keys appear because the endpoints
  // carry a namespace. The objects of sample(), which carry none, end after remote_interface.
  const std::string json = textOf(optionsOf({"--json"}), scene.endpoints);
  EXPECT_NE(json.find(R"("netns":4026532001,"netns_name":"web","unit":"nginx.service",)"
                      R"("container_id":null,"pod_uid":null})"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("netns":4026532002,"netns_name":null,"unit":null,"container_id":)"
                      R"("d548c5b83fa61d8e3bd86ad42a7ffea9b7c86e3f9d8095c1577d3e1270bb9420",)"
                      R"("pod_uid":"fa215d88-bd4e-5759-92ab-89ddaf983762"})"),
            std::string::npos)
      << json;
  const Options summary = optionsOf({"-s", "--all-namespaces"});
  // The flags after the endpoints are by process, with byte counts, and by namespace. The
  // endpoints come as web, bare, web, yet both rows of web stand together, since the groups follow
  // the first appearance of a namespace and the third endpoint joins the first one's group.
  EXPECT_EQ(textOf(summary, summarize(scene.endpoints, false, false, true)),
            "Netns       Proto  State        IPv4  IPv6  Total\n"
            "web         tcp    LISTEN          1     0      1\n"
            "web         tcp    ESTABLISHED     1     0      1\n"
            "4026532002  tcp    LISTEN          1     0      1\n"
            "-           all    -               3     0      3\n");
  const Options json2 = optionsOf({"-s", "--all-namespaces", "--json"});
  EXPECT_EQ(textOf(json2, summarize(scene.endpoints, false, false, true)),
            R"({"total":3,"ipv4":3,"ipv6":0,"rows":[)"
            "\n"
            R"({"netns":4026532001,"netns_name":"web","protocol":"tcp","state":"LISTEN","ipv4":1,)"
            R"("ipv6":0,"total":1},)"
            "\n"
            R"({"netns":4026532001,"netns_name":"web","protocol":"tcp","state":"ESTABLISHED",)"
            R"("ipv4":1,"ipv6":0,"total":1},)"
            "\n"
            R"({"netns":4026532002,"netns_name":null,"protocol":"tcp","state":"LISTEN","ipv4":1,)"
            R"("ipv6":0,"total":1})"
            "\n]}\n");
}

// Each endpoint's numbers (-i): a full listener, a Linux connection with
// every number, a Windows one without busy and send buffer times, a
// TIME_WAIT socket without any, and a UDP socket with its queues.
struct NumberScene {
  Scene scene;
  // The endpoints of scene point into this vector, so it must keep its size after the constructor,
  // and a NumberScene should not be copied: the copy's endpoints would still point into the
  // source.
  std::vector<ConnectionStatistics> numbers;

  NumberScene()
      : scene({tcp(v4(0, 0, 0, 0), 80, {}, 0, TcpState::Listen, 7),
               tcp(v4(10, 0, 0, 1), 80, v4(10, 0, 0, 9), 50000, TcpState::Established, 7),
               tcp(v4(10, 0, 0, 1), 81, v4(10, 0, 0, 9), 50001, TcpState::Established, 8),
               tcp(v4(10, 0, 0, 1), 80, v4(10, 0, 0, 9), 50002, TcpState::TimeWait, 0),
               udp(v4(127, 0, 0, 1), 53, 8)},
              {owner("web"), owner("web"), owner("db"), std::nullopt, owner("db")}) {
    ConnectionStatistics listener, linux, windows, udpQueues;
    // A listener's two numbers go into the same table columns as a connection's queues, 3 under
    // Recv-Q and 2 under Send-Q. JSON keeps them apart as accept_queue and accept_queue_limit and
    // leaves receive_queue and send_queue null.
    listener.acceptQueue = 3;
    listener.acceptQueueLimit = 2;
    linux.receiveQueue = 3000;
    // A number that is 0 is not a number that is absent: this one prints 0, while a field that was
    // not set prints a dash or null. Setting the zeros explicitly is what makes the two cases
    // differ in the expected text.
    linux.sendQueue = 0;
    linux.unsentBytes = 0;
    linux.bytesSent = 100001;
    linux.bytesReceived = 3000;
    linux.segmentsSent = 6;
    linux.segmentsReceived = 4;
    linux.retransmittedSegments = 1;
    // Times are kept in microseconds and the table shows milliseconds without trailing zeros: 30
    // becomes 0.03 and 14 becomes 0.014. JSON leaves the microseconds as they are and says so in
    // the key, rtt_us.
    linux.smoothedRtt = 30;
    linux.rttVariance = 14;
    linux.minimumRtt = 11;
    // The window is stored in bytes and the table shows whole segments: 13 * 47616 bytes divided
    // by a segment of 47616 prints 13. For the second connection 65536 / 1460 is 44.9 and prints
    // 44, so the rest is cut off, not rounded up. JSON has both the bytes and the segment size.
    linux.congestionWindow = 13 * 47616;
    linux.maxSegmentSize = 47616;
    linux.peerReceiveWindow = 95232;
    // The rate is held in bytes per second and printed in bits: 4761600000 * 8 = 38092800000 here,
    // and 10000000 * 8 = 80000000 for the other connection.
    linux.deliveryRate = 4761600000;
    linux.busyTime = 1500;
    linux.receiveWindowLimitedTime = 0;
    linux.sendBufferLimitedTime = 250;
    windows.receiveQueue = 256;
    windows.sendQueue = 3500;
    windows.unsentBytes = 500;
    windows.bytesSent = 1048576;
    windows.bytesReceived = 4096;
    windows.segmentsSent = 900;
    windows.segmentsReceived = 800;
    windows.retransmittedSegments = 7;
    windows.smoothedRtt = 12000;
    windows.rttVariance = 2900;
    windows.congestionWindow = 65536;
    windows.maxSegmentSize = 1460;
    windows.deliveryRate = 10000000;
    windows.receiveWindowLimitedTime = 25000;
    udpQueues.receiveQueue = 768;
    udpQueues.sendQueue = 0;
    numbers = {listener, linux, windows, {}, udpQueues};
    // The addresses are taken after the vector has its final contents, since filling it one by one
    // could move the elements and leave earlier pointers behind.
    for (std::size_t i = 0; i < numbers.size(); ++i) scene.endpoints[i].statistics = &numbers[i];
    scene.endpoints[3].statistics = nullptr;  // read, but the table gave none
  }
};

TEST(StatNumbers, AsSsNamesThemAfterTheColumnsScriptsCountADashWhereNone) {
  const NumberScene n;
  const auto& endpoints = n.scene.endpoints;
  EXPECT_EQ(
      textOf(optionsOf({"-i"}), endpoints),
      "Proto  Local Address  Peer Address    State        PID  Process  Recv-Q  Send-Q   rtt  "
      "rttvar  cwnd  bytes_acked  bytes_received  segs_out  segs_in  retrans  delivery_rate  "
      "busy  rwnd_limited  sndbuf_limited\n"
      "tcp    0.0.0.0:80     *:*             LISTEN         7  web           3       2     -  "
      "     -     -            -               -         -        -        -              -  "
      "   -             -               -\n"
      "tcp    10.0.0.1:80    10.0.0.9:50000  ESTABLISHED    7  web        3000       0  0.03  "
      " 0.014    13       100001            3000         6        4        1    38092800000  "
      " 1.5             0            0.25\n"
      "tcp    10.0.0.1:81    10.0.0.9:50001  ESTABLISHED    8  db          256    3500    12  "
      "   2.9    44      1048576            4096       900      800        7       80000000  "
      "   -            25               -\n"
      "tcp    10.0.0.1:80    10.0.0.9:50002  TIME_WAIT      0  -             -       -     -  "
      "     -     -            -               -         -        -        -              -  "
      "   -             -               -\n"
      "udp    127.0.0.1:53   *:*             -              8  db          768       0     -  "
      "     -     -            -               -         -        -        -              -  "
      "   -             -               -\n");
  // The columns of -e stay where they were; Command, which has blanks, last.
  const auto kept = [&endpoints](const Options& options) {
    // The same filtering as elsewhere in these tests, kept in one place because the parts below
    // choose different rows of the one scene.
    std::vector<Endpoint> matching;
    for (const auto& e : endpoints)
      if (options.filter.matches(e)) matching.push_back(e);
    return matching;
  };
  // Pid 8 owns a TCP connection and a UDP socket, so -t is needed to get down to one row. Its two
  // dashes after db are the user and the path; the two at the end are the send buffer time, which
  // the system did not give, and the command.
  const Options extended = optionsOf({"-H", "-i", "-e", "--pid", "8", "-t"});
  EXPECT_EQ(textOf(extended, kept(extended)),
            "tcp  10.0.0.1:81  10.0.0.9:50001  ESTABLISHED  8  db  -  -  256  3500  12  2.9  44  "
            "1048576  4096  900  800  7  80000000  -  25  -  -\n");
  // JSON: every key after the others, null where the system gives none.
  const Options one = optionsOf({"--json", "-i", "--sport", "81"});
  // JSON holds more than the table: unsent_bytes, mss and snd_wnd have no column of their own. The
  // search text begins with remote_interface, which pins the place of the numbers after the older
  // keys.
  const std::string json = textOf(one, kept(one));
  EXPECT_NE(
      json.find(
          R"("remote_interface":null,"receive_queue":256,"send_queue":3500,"unsent_bytes":500,)"
          R"("accept_queue":null,"accept_queue_limit":null,"bytes_acked":1048576,)"
          R"("bytes_received":4096,"segments_sent":900,"segments_received":800,)"
          R"("retransmitted_segments":7,"rtt_us":12000,"rtt_variance_us":2900,"min_rtt_us":null,)"
          R"("cwnd_bytes":65536,"mss":1460,"snd_wnd":null,"delivery_rate_bps":80000000,)"
          R"("busy_us":null,"rwnd_limited_us":25000,"sndbuf_limited_us":null})"),
      std::string::npos)
      << json;
  const Options listening = optionsOf({"--json", "-i", "-l", "-t"});
  const std::string listener = textOf(listening, kept(listening));
  EXPECT_NE(listener.find(R"("receive_queue":null,"send_queue":null,"unsent_bytes":null,)"
                          R"("accept_queue":3,"accept_queue_limit":2,"bytes_acked":null,)"),
            std::string::npos)
      << listener;
  // Without -i, no key of them.
  EXPECT_EQ(textOf(optionsOf({"--json"}), endpoints).find("receive_queue"), std::string::npos);

  // The summary's bytes, by process: "-" where no endpoint of the row gave any.
  const Options bytes = optionsOf({"-s", "--by-process", "-i"});
  // Bytes add up over the endpoints that have them: 100001 + 1048576 = 1148577 sent and 3000 +
  // 4096 = 7096 received. An endpoint without numbers adds nothing and does not spoil the sum, and
  // a row made of such endpoints alone shows a dash instead of 0.
  EXPECT_EQ(textOf(bytes, summarize(endpoints, true, true)),
            "PID  Process  Proto  State        IPv4  IPv6  Total  bytes_acked  bytes_received\n"
            "  0  -        tcp    TIME_WAIT       1     0      1            -               -\n"
            "  7  web      tcp    LISTEN          1     0      1            -               -\n"
            "  7  web      tcp    ESTABLISHED     1     0      1       100001            3000\n"
            "  8  db       tcp    ESTABLISHED     1     0      1      1048576            4096\n"
            "  8  db       udp    -               1     0      1            -               -\n"
            "  -  -        all    -               5     0      5      1148577            7096\n");
  // The span picks endpoints 1 and 2, the two established connections, by hand, so here the
  // options decide the form of the output while the choice of rows is the test's own.
  EXPECT_EQ(textOf(optionsOf({"-s", "--json", "-i", "-t", "--state", "established"}),
                   summarize({endpoints.data() + 1, 2}, false, true)),
            R"({"total":2,"ipv4":2,"ipv6":0,"bytes_acked":1148577,"bytes_received":7096,"rows":[)"
            "\n"
            R"({"protocol":"tcp","state":"ESTABLISHED","ipv4":2,"ipv6":0,"total":2,)"
            R"("bytes_acked":1148577,"bytes_received":7096})"
            "\n]}\n");

  // Sorted by a number, a missing one first; a listener by its queue.
  const struct Case {
    const char* sort;
    // Missing numbers compare below 0, so they lead when ascending and trail when descending. By
    // "-send-q" the values are 3500, 2, 0, 0 and none, giving 2 0 1 4 3, and the two zeros keep
    // the table's order. "-bytes" adds both directions: 1048576 + 4096 for endpoint 2 against
    // 100001 + 3000 for endpoint 1.
    std::vector<std::size_t> order;
  } cases[] = {
      {"recv-q", {3, 0, 2, 4, 1}},
      {"-send-q", {2, 0, 1, 4, 3}},
      {"-bytes", {2, 1, 0, 3, 4}},
      {"retrans", {0, 3, 4, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sort);
    std::vector<Endpoint> sorted = endpoints;
    sortEndpoints(sorted, *parseSortKey(c.sort));
    std::vector<std::size_t> order;
    order.reserve(sorted.size());
    for (const auto& e : sorted)
      order.push_back(static_cast<std::size_t>(e.entry - n.scene.entries.data()));
    EXPECT_EQ(order, c.order);
  }
}

TEST(StatOptions, NumbersAndTheirCollection) {
  EXPECT_TRUE(optionsOf({"-tni"}).info);
  EXPECT_TRUE(optionsOf({"--info"}).info);
  // A sort by a number shows the numbers; a sort by a rate needs a watch.
  EXPECT_TRUE(optionsOf({"--sort", "-bytes"}).info);
  // --watch may take a number of seconds, but the word after it here is another option, so it is
  // left to be read as such. The value -rate begins with a dash and still counts as the value of
  // --sort.
  EXPECT_TRUE(optionsOf({"--watch", "--sort", "-rate"}).info);
  EXPECT_FALSE(optionsOf({"--sort", "pid"}).info);
  const Options collecting = optionsOf({"-i", "--collect-statistics"});
  EXPECT_TRUE(collecting.collectStatistics);
  struct Case {
    std::vector<const char*> args;
    std::string error;
  };
  // These spellings are understood but refused, and the message names what to use. "-i :22"
  // matters most, as without the check the port would look like a stray argument and its user,
  // used to another tool, would not learn that --port is meant.
  const Case refused[] = {
      {{"--collect-statistics"},
       "--collect-statistics goes with -i or an exposition, which show the numbers"},
      {{"--collect"}, "unknown option '--collect'"},  // never shortened
      {{"-i", "--prometheus"},
       "-i does not go with --prometheus, --prometheus-file or --listen, whose metrics hold the "
       "numbers they have"},
      {{"--sort", "in"}, "--sort: 'in' needs --watch"},
      // lsof's -i takes an address.
      {{"-i", ":22"},
       "-i is ss's here, the numbers; lsof's -i :PORT is --port PORT, -i ADDR is --local or "
       "--remote"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ParsedOptions parsed = parse(c.args);
    EXPECT_EQ(parsed.action, Action::usageError);
    // The message is put together from a fixed start and end, so the cases list just the part that
    // differs. The line feed at the end belongs to the error text.
    EXPECT_EQ(parsed.error, "iphelper-stat: " + c.error + "; see 'iphelper-stat --help'\n");
  }
  // Where the system collects them anyway, the option is harmless and said so.
  EXPECT_EQ(parse({"--prometheus", "--collect-statistics"}).warnings,
            std::vector<std::string>{
                "iphelper-stat: warning: --collect-statistics changes nothing here: the system "
                "collects every connection's numbers anyway\n"});
  // The same option gives no warning on a system whose numbers are collected for single
  // connections. parse() hands over no System, so the arguments are put together by hand, with the
  // program's name in front.
  System windows;
  windows.statisticsPerConnection = true;
  std::vector<const char*> args = {"iphelper-stat", "-i", "--collect-statistics"};
  EXPECT_EQ(parseOptions(static_cast<int>(args.size()), args.data(), windows).warnings,
            std::vector<std::string>{});
}

TEST(StatOwners, EachPidIsLookedUpOnceAndPidZeroNever) {
  // The fakes write down the pids they are asked for, so the test can tell an answer that was
  // remembered from one that was fetched again.
  std::vector<std::uint32_t> asked, users;
  System system;
  system.owner = [&asked](std::uint32_t pid) -> Owner {
    asked.push_back(pid);
    // Pid 8 fails, which is an answer too: it must be remembered like a success, and no user may
    // be asked for a process that was not found.
    if (pid == 8) return {{}, {}, Error("no process has pid 8")};
    return {"prog" + std::to_string(pid), "/bin/prog", {}};
  };
  system.user = [&users](std::uint32_t pid) {
    users.push_back(pid);
    return std::string("user") + std::to_string(pid);
  };
  for (const bool withUsers : {false, true}) {
    SCOPED_TRACE(withUsers);
    // Both rounds use the same two lists, so they are emptied before the new Owners starts with
    // nothing remembered.
    asked.clear(), users.clear();
    Owners owners(system, withUsers);
    // The values -1 and 4294967296 do not fit into 32 bits. Cut down they would become 4294967295
    // and 0, so a plain cast would give the first the owner of the real last pid. Both have to
    // come back without an owner and without a look-up, while 4294967295 itself is a valid pid.
    const std::int64_t pids[] = {7, 7, 8, 0, 7, 8, -1, 4294967296, 4294967295};
    std::vector<std::optional<std::string>> got;
    for (const auto pid : pids) {
      // The text is copied out at once, so the test does not depend on the pointer staying good
      // across later calls.
      const OwnerInfo* o = owners.of(pid);
      got.push_back(o ? std::optional<std::string>(o->name + " " + o->path + " " + o->user)
                      : std::nullopt);
    }
    // Nine questions come to three look-ups: 7 and 8 are asked once though they come three times
    // and twice, and 0, -1 and 4294967296 do not reach the system.
    EXPECT_EQ(asked, (std::vector<std::uint32_t>{7, 8, 4294967295}));
    EXPECT_EQ(users, withUsers ? (std::vector<std::uint32_t>{7, 4294967295})
                               : std::vector<std::uint32_t>{});
    const std::string u7 = withUsers ? "user7" : "";
    const std::string uMax = withUsers ? "user4294967295" : "";
    const std::vector<std::optional<std::string>> expected = {"prog7 /bin/prog " + u7,
                                                              "prog7 /bin/prog " + u7,
                                                              std::nullopt,
                                                              std::nullopt,
                                                              "prog7 /bin/prog " + u7,
                                                              std::nullopt,
                                                              std::nullopt,
                                                              std::nullopt,
                                                              "prog4294967295 /bin/prog " + uMax};
    EXPECT_EQ(got, expected);
  }
}

TEST(StatOwners, ManyPidsAreLookedUpInOneBatchOfTheNewOnes) {
  std::vector<std::vector<std::uint32_t>> batches;
  std::vector<std::uint32_t> single, users;
  System system;
  system.owner = [&single](std::uint32_t pid) -> Owner {
    single.push_back(pid);
    return {};
  };
  // The answers go back in the order of the pids, one for each, since nothing in an Owner says
  // which pid it belongs to. A failed look-up therefore needs its own element with the error and
  // cannot be left out.
  system.owners = [&batches](std::span<const std::uint32_t> pids) {
    batches.emplace_back(pids.begin(), pids.end());
    std::vector<Owner> owners;
    for (const auto pid : pids) {
      if (pid == 8)
        owners.push_back({{}, {}, Error("no process has pid 8")});
      else
        owners.push_back({"prog" + std::to_string(pid), "/bin/prog", {}});
    }
    return owners;
  };
  system.user = [&users](std::uint32_t pid) {
    users.push_back(pid);
    return "user" + std::to_string(pid);
  };
  Owners owners(system, true);
  // Duplicates, pid 0 and values outside 32 bits are dropped before the batch is made, so these
  // seven become {7, 8, 9}.
  const std::int64_t first[] = {7, 0, 7, 8, -1, 9, 4294967296};
  owners.lookUp(first);
  // Of these only 10 is new. Pid 8 is not asked again although it failed the first time, and the
  // repeated 10 goes in once.
  const std::int64_t second[] = {9, 10, 8, 10};
  owners.lookUp(second);
  // With nothing new there must be no call at all; an empty batch would show up as an extra
  // element in batches.
  const std::int64_t known[] = {7, 8, 9};
  owners.lookUp(known);
  const auto name = [&owners](std::int64_t pid) {
    const OwnerInfo* o = owners.of(pid);
    return o ? o->name + " " + o->user : std::string("-");
  };
  EXPECT_EQ(name(7), "prog7 user7");
  EXPECT_EQ(name(8), "-");
  EXPECT_EQ(name(10), "prog10 user10");
  // Pid 11 was not announced through lookUp, so of() has to fetch it. It does that through the
  // batch function, as a batch of one.
  EXPECT_EQ(name(11), "prog11 user11");
  EXPECT_EQ(batches, (std::vector<std::vector<std::uint32_t>>{{7, 8, 9}, {10}, {11}}));
  // Where the system offers a batch look-up, the one for a single pid stays unused, even for the
  // late pid 11.
  EXPECT_EQ(single, std::vector<std::uint32_t>{});
  EXPECT_EQ(users, (std::vector<std::uint32_t>{7, 9, 10, 11}));
}

TEST(StatOwners, UsersAreNamedFromThePasswdTextOrByNumber) {
  // The text mixes entries with lines that cannot be used: one without colons, and one whose name
  // is empty. The last entry ends right after its uid, with no line feed and no further fields,
  // and still counts.
  constexpr std::string_view passwd =
      "root:x:0:0:root:/root:/bin/bash\n"
      "broken line\n"
      ":x:5:5::/:/bin/sh\n"
      "www-data:x:33:33:www-data:/var/www:/usr/sbin/nologin\n"
      "big:x:4294967294:1::/:\n"
      "short:x:1000";
  struct Case {
    std::uint32_t uid;
    std::string_view name;
  };
  // Uid 5 has an entry, but with an empty name, so the number is shown instead of nothing. Uid 3
  // checks that the field is compared whole and not as the start of 33. The largest uid,
  // 4294967295, has no entry and comes back as its digits, without wrapping.
  constexpr Case cases[] = {
      {0, "root"}, {33, "www-data"}, {4294967294, "big"},       {1000, "short"},
      {5, "5"},    {3, "3"},         {4294967295, "4294967295"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    EXPECT_EQ(userNameIn(passwd, c.uid), c.name);
  }
}

TEST(StatOptions, FlagsCombineInAnyOrderAndValuesCollect) {
  // With no arguments both protocols and both families are on. A selecting option such as -t then
  // turns its counterpart off, which is why the cases below check the flag that was not named too.
  const auto none = parse({});
  EXPECT_EQ(none.action, Action::run);
  const Filter& all = none.options.filter;
  EXPECT_TRUE(all.tcp && all.udp && all.ipv4 && all.ipv6);
  EXPECT_FALSE(all.listening);
  EXPECT_EQ(none.options.format, Format::table);
  EXPECT_EQ(none.options.mode, Mode::list);
  EXPECT_TRUE(none.options.header);
  EXPECT_FALSE(none.options.extended);

  // The habits of ss, netstat and Windows netstat, and shortened long names.
  for (const auto& args : {std::vector<const char*>{"-tlnp"},
                           {"-pntl"},
                           {"-ltpn"},
                           {"-t", "-l", "-n", "-p"},
                           {"--tc", "--list", "--num", "--proc"},
                           {"--sport=22", "--tc", "--list"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const auto parsed = parse(args);
    ASSERT_EQ(parsed.action, Action::run) << parsed.error;
    const Filter& f = parsed.options.filter;
    EXPECT_TRUE(f.tcp && f.listening && f.ipv4 && f.ipv6);
    EXPECT_FALSE(f.udp);
  }
  // Flags such as -a, -n, -o and a lone -p are accepted without narrowing the list, and -t with -u
  // names both protocols, so TCP and UDP are both kept in these cases.
  for (const auto& args : {std::vector<const char*>{"-tuanp"},
                           {"-tulpn"},
                           {"-ano"},
                           {"-a"},
                           {"-n"},
                           {"-o"},
                           {"--numeric", "--all"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const auto parsed = parse(args);
    ASSERT_EQ(parsed.action, Action::run) << parsed.error;
    EXPECT_TRUE(parsed.options.filter.tcp && parsed.options.filter.udp);
  }

  // One group of short flags mixes the header, a family and the mode, and --by-pro is a shortened
  // long option. The warning does not stop the run: -H has no meaning for JSON but is still
  // recorded.
  const auto combined = parse({"-H6s", "--json", "--by-pro"});
  ASSERT_EQ(combined.action, Action::run) << combined.error;
  EXPECT_FALSE(combined.options.header);
  EXPECT_TRUE(combined.options.byProcess);
  EXPECT_EQ(combined.warnings,
            std::vector<std::string>{"iphelper-stat: warning: -H changes nothing with --json\n"});
  EXPECT_EQ(combined.options.mode, Mode::summary);
  EXPECT_EQ(combined.options.format, Format::json);
  EXPECT_TRUE(combined.options.filter.ipv6 && !combined.options.filter.ipv4);

  // Naming both members of a pair is the same as naming neither, in whatever order they come; the
  // later flag does not replace the earlier one.
  const auto both = parse({"-u", "-t", "-6", "-4"});
  const Filter& b = both.options.filter;
  EXPECT_TRUE(b.tcp && b.udp && b.ipv4 && b.ipv6);

  // Values may follow as the next word or after an equals sign, and repeating an option adds to
  // its list. The ports 0 and 65535 and the pid 4294967295 are the ends of their ranges. A port
  // may carry the colon with which the table prints it, so :22 is read as 22.
  const auto values = parse({"--state", "listen", "--state=Time_Wait", "--port", "0",
                             "--port=65535", "--pid", "4294967295", "--udp", "--ipv6", "--sport",
                             ":22", "--dport=443", "--name", "ng*", "--name=sshd"});
  ASSERT_EQ(values.action, Action::run) << values.error;
  const Filter& v = values.options.filter;
  StateSet states;
  states.add(TcpState::Listen);
  states.add(TcpState::TimeWait);
  EXPECT_EQ(v.states, states);
  EXPECT_EQ(v.ports, (std::vector<std::uint16_t>{0, 65535}));
  EXPECT_EQ(v.sports, (std::vector<std::uint16_t>{22}));
  EXPECT_EQ(v.dports, (std::vector<std::uint16_t>{443}));
  EXPECT_EQ(v.pids, (std::vector<std::uint32_t>{4294967295}));
  EXPECT_EQ(v.names, (std::vector<std::string>{"ng*", "sshd"}));
  EXPECT_TRUE(v.udp && v.ipv6);
  // Naming --udp and --ipv6 switches the other protocol and family off even though they come
  // between options that take values.
  EXPECT_FALSE(v.tcp || v.ipv4);

  // Help and version are actions of their own and win over the flags beside them, also from within
  // a group such as -th.
  EXPECT_EQ(parse({"-h"}).action, Action::help);
  EXPECT_EQ(parse({"-t", "--help"}).action, Action::help);
  EXPECT_EQ(parse({"-th"}).action, Action::help);
  EXPECT_EQ(parse({"--version"}).action, Action::version);
  EXPECT_EQ(parse({"--vers"}).action, Action::version);
}

TEST(StatOptions, EverySpellingOfAStateAndSsGroups) {
  using S = TcpState;
  struct Case {
    const char* text;
    std::vector<TcpState> states;
  };
  // A group for states in which there is a peer, so Closed and Listen are not in it. SynSent has
  // to stay the first element, because the next step takes the first one away.
  const std::vector<TcpState> connected = {S::SynSent,  S::SynRcvd,   S::Established, S::FinWait1,
                                           S::FinWait2, S::CloseWait, S::Closing,     S::LastAck,
                                           S::TimeWait, S::DeleteTcb};
  std::vector<TcpState> synchronized = connected;
  // "synchronized" is "connected" without SynSent, so it is derived from that list; a state added
  // to the one is then in the other as well.
  synchronized.erase(synchronized.begin());
  // Case, dashes, underscores and joined words make no difference, and several names lead to one
  // state. "bucket" and "big" divide the twelve states between them, two and ten. An empty list
  // stands for a text that must be refused, such as "finwait", which does not say which of the two
  // it means.
  const Case cases[] = {
      {"TIME_WAIT", {S::TimeWait}},
      {"time-wait", {S::TimeWait}},
      {"TimeWait", {S::TimeWait}},
      {"timewait", {S::TimeWait}},
      {"estab", {S::Established}},
      {"ESTABLISHED", {S::Established}},
      {"syn-recv", {S::SynRcvd}},
      {"SYN_RECV", {S::SynRcvd}},
      {"SynReceived", {S::SynRcvd}},
      {"SYN_RECEIVED", {S::SynRcvd}},
      {"syn_rcvd", {S::SynRcvd}},
      {"FIN_WAIT_1", {S::FinWait1}},
      {"fin-wait-2", {S::FinWait2}},
      {"FinWait2", {S::FinWait2}},
      {"LISTENING", {S::Listen}},
      {"listen", {S::Listen}},
      {"CLOSE", {S::Closed}},
      {"closed", {S::Closed}},
      {"UNCONN", {S::Closed}},
      {"close-wait", {S::CloseWait}},
      {"LastAck", {S::LastAck}},
      {"closing", {S::Closing}},
      {"DeleteTCB", {S::DeleteTcb}},
      {"syn-sent", {S::SynSent}},
      {"connected", connected},
      {"synchronized", synchronized},
      {"bucket", {S::SynRcvd, S::TimeWait}},
      {"big",
       {S::Closed, S::Listen, S::SynSent, S::Established, S::FinWait1, S::FinWait2, S::CloseWait,
        S::Closing, S::LastAck, S::DeleteTcb}},
      {"All",
       {S::Closed, S::Listen, S::SynSent, S::SynRcvd, S::Established, S::FinWait1, S::FinWait2,
        S::CloseWait, S::Closing, S::LastAck, S::TimeWait, S::DeleteTcb}},
      {"open", {}},
      {"finwait", {}},
      {"", {}},
      {"bound", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto set = parseStates(c.text);
    // An empty list in the case means that no set may come back at all, which is not the same as a
    // set without states.
    ASSERT_EQ(set.has_value(), !c.states.empty());
    // There is nothing to compare after a refusal, and the optional must not be dereferenced then.
    if (!set) continue;
    StateSet expected;
    for (const auto s : c.states) expected.add(s);
    EXPECT_EQ(*set, expected);
  }
}

// -N as ss takes it, in each form of a value, looked up through the system
// once; --all-namespaces; and what does not go with them.
TEST(StatOptions, NetworkNamespacesAsSsNamesThem) {
  std::vector<std::string> asked;
  System system;
  // The fake gives back the text it was asked with as the path, so the test can see exactly which
  // piece of the argument was taken for the name. An error comes back beside an empty namespace,
  // and its text ends up after "-N: " in the message.
  system.findNamespace = [&asked](std::string_view what) -> FoundNetworkNamespace {
    asked.emplace_back(what);
    if (what == "nosuch") return {{}, Error("no network namespace is named nosuch")};
    NetworkNamespace ns;
    ns.inode = 4026532001;
    ns.path = std::string(what);
    return {ns, {}};
  };
  const auto parseWith = [&system](std::vector<const char*> args) {
    args.insert(args.begin(), "iphelper-stat");
    return parseOptions(static_cast<int>(args.size()), args.data(), system);
  };
  // In a group of short flags the N takes the rest of the word as its value, so -tNweb is -t and
  // -N web. If the N is last, as in -tN, the value is the next word.
  const struct {
    std::vector<const char*> args;
    std::string_view named;
    bool tcpAlone;
  } cases[] = {
      {{"-N", "web"}, "web", false},
      {{"-Nweb"}, "web", false},
      {{"-tN", "/proc/1/ns/net"}, "/proc/1/ns/net", true},
      {{"-tNweb"}, "web", true},
      {{"--net=42"}, "42", false},
      {{"--net", "web", "-t"}, "web", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // The list is emptied for each case, so the comparison below proves exactly one look-up and
    // not merely at least one.
    asked.clear();
    const ParsedOptions parsed = parseWith(c.args);
    ASSERT_EQ(parsed.action, Action::run) << parsed.error;
    EXPECT_EQ(asked, std::vector<std::string>{std::string(c.named)});
    ASSERT_TRUE(parsed.options.netns);
    EXPECT_EQ(parsed.options.netns->path, c.named);
    EXPECT_EQ(parsed.options.filter.udp, !c.tcpAlone);
    EXPECT_FALSE(parsed.options.allNamespaces);
  }
  const ParsedOptions all = parseWith({"-s", "--all-namespaces"});
  ASSERT_EQ(all.action, Action::run) << all.error;
  EXPECT_TRUE(all.options.allNamespaces && all.options.byNamespace() && !all.options.netns);
  EXPECT_TRUE(all.warnings.empty());
  // The refusals come from different stages: the look-up, a value that is not there, options that
  // exclude each other, and an option that may not be shortened. For a bare -N the message uses
  // the long name of the option.
  const struct {
    std::vector<const char*> args;
    std::string_view problem;
  } refused[] = {
      {{"-N", "nosuch"}, "-N: no network namespace is named nosuch"},
      {{"-N"}, "option '--net' needs a value"},
      {{"-N", "web", "--all-namespaces"},
       "-N and --all-namespaces do not go together: one namespace, or every one"},
      {{"--all-namespaces", "--watch", "-s"},
       "--all-namespaces does not go with --watch --summary yet; -N NAME watches one "
       "namespace's counts"},
      {{"--all-name"}, "unknown option '--all-name'"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.problem));
    EXPECT_EQ(parseWith(c.args).error,
              "iphelper-stat: " + std::string(c.problem) + "; see 'iphelper-stat --help'\n");
  }
  // Without a look-up, no name is taken; with one table, --all-namespaces says so.
  EXPECT_EQ(parse({"-N", "web"}).error,
            "iphelper-stat: -N: network namespaces cannot be named here; see 'iphelper-stat "
            "--help'\n");
  // A system with a single table is no reason to fail: the command runs, and a warning says that
  // one namespace will be listed.
  system.oneNamespace = true;
  EXPECT_EQ(parseWith({"--all-namespaces"}).warnings,
            std::vector<std::string>{"iphelper-stat: warning: --all-namespaces: the system has "
                                     "one table for the whole machine, listed as one namespace, "
                                     "machine\n"});
}

TEST(StatOptions, ABadCommandLineIsOneLineThatNamesIt) {
  struct Case {
    std::vector<const char*> args;
    std::string_view problem;
  };
  // The limits are tried one step beyond: 65536 for a port, 4294967296 for a pid, /33 for an IPv4
  // prefix. Signs, letters and hex are refused too, so that "8O" is not read as 8. A line feed
  // inside an argument is printed as a blank, which keeps the message on one line. After "--" the
  // -u is a plain word and no longer an option.
  const Case cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"-tj"}, "unknown option '-j'"},
      {{"-tlnpz"}, "unknown option '-z'"},
      {{"-zt"}, "unknown option '-z'"},
      {{"--s"}, "option '--s' is ambiguous (--summary, --sort, --state, --sport)"},
      {{"--p", "1"}, "option '--p' is ambiguous (--processes, --port, --pid)"},
      {{"extra"},
       "unexpected argument 'extra' (a filter's words: state, exclude, src, dst, sport, dport, "
       "and, or, not, '(', ')')"},
      {{"--two\nlines"}, "unknown option '--two lines'"},
      {{"-t", "--", "-u"},
       "unexpected argument '-u' (a filter's words: state, exclude, src, dst, sport, dport, and, "
       "or, not, '(', ')')"},
      {{"--port"}, "option '--port' needs a value"},
      {{"--json=1"}, "option '--json' takes no value"},
      {{"--port", "65536"}, "--port: '65536' is not a port number (0 to 65535)"},
      {{"--port", "-1"}, "--port: '-1' is not a port number (0 to 65535)"},
      {{"--port=+80"}, "--port: '+80' is not a port number (0 to 65535)"},
      {{"--port", "8O"}, "--port: '8O' is not a port number (0 to 65535)"},
      {{"--port", ""}, "--port: '' is not a port number (0 to 65535)"},
      {{"--sport", ":"}, "--sport: ':' is not a port number (0 to 65535)"},
      {{"--dport", "ssh"}, "--dport: 'ssh' is not a port number (0 to 65535)"},
      {{"--pid", "4294967296"}, "--pid: '4294967296' is not a process id (0 to 4294967295)"},
      {{"--pid", "0x10"}, "--pid: '0x10' is not a process id (0 to 4294967295)"},
      {{"--state", "OPEN"},
       "--state: 'OPEN' is not a TCP state (CLOSED, LISTEN, SYN_SENT, SYN_RCVD, ESTABLISHED, "
       "FIN_WAIT1, FIN_WAIT2, CLOSE_WAIT, CLOSING, LAST_ACK, TIME_WAIT, DELETE_TCB, or a group: "
       "all, connected, synchronized, bucket, big)"},
      {{"--exclude-state", "!listen"},
       "--exclude-state: '!listen' is not a TCP state (CLOSED, LISTEN, SYN_SENT, SYN_RCVD, "
       "ESTABLISHED, FIN_WAIT1, FIN_WAIT2, CLOSE_WAIT, CLOSING, LAST_ACK, TIME_WAIT, DELETE_TCB, "
       "or a group: all, connected, synchronized, bucket, big)"},
      {{"--local", "10.0.0.256"},
       "--local: '10.0.0.256' is not an address, a prefix or a port (ADDR[:PORT], [ADDR]:PORT, "
       ":PORT)"},
      {{"--remote", "10.0.0.0/33"},
       "--remote: '10.0.0.0/33' is not an address, a prefix or a port (ADDR[:PORT], "
       "[ADDR]:PORT, :PORT)"},
      {{"--remote", "1:2:3:4:5:6:7:8:9"},
       "--remote: '1:2:3:4:5:6:7:8:9' is not an address, a prefix or a port (ADDR[:PORT], "
       "[ADDR]:PORT, :PORT)"},
      {{"--local", "[::1]:x"},
       "--local: '[::1]:x' is not an address, a prefix or a port (ADDR[:PORT], [ADDR]:PORT, "
       ":PORT)"},
      {{"--local", "1::2::3"},
       "--local: '1::2::3' is not an address, a prefix or a port (ADDR[:PORT], [ADDR]:PORT, "
       ":PORT)"},
      {{"--local", "10.0.0.1:"},
       "--local: '10.0.0.1:' is not an address, a prefix or a port (ADDR[:PORT], [ADDR]:PORT, "
       ":PORT)"},
      {{"--name", ""}, "--name: the name is empty"},
      {{"--by-process"}, "--by-process goes with --summary"},
      // Options that mean nothing with the others.
      {{"-s", "-e"}, "-e and --cmdline do not go with --summary, which counts endpoints"},
      {{"-s", "--cmdline"}, "-e and --cmdline do not go with --summary, which counts endpoints"},
      {{"--max-series", "5"},
       "option '--max-series' needs --prometheus, --prometheus-file or --listen"},
      {{"--prometheus", "-e"},
       "-e and --cmdline do not go with --prometheus, --prometheus-file or --listen"},
      // Habits taken otherwise, with what to use.
      {{"--watch="}, "--watch: '' is not a number of seconds"},
      {{"--watch", "5", "10"}, "an interval ('10') and --watch are both given: one of them"},
      {{"-ano", "0"}, "the interval '0' is not a number of seconds (1 to 86400)"},
      {{"-c"},
       "option '-c' is not taken: netstat's -c is --watch here (--watch 2: every 2 seconds)"},
      {{"-tx"},
       "option '-x' is not taken: only TCP and UDP endpoints are listed here (Unix sockets: ss "
       "-x)"},
      {{"--kill"}, "option '--kill' is not taken: this command never closes a socket (ss -K does)"},
      {{"--state", "Bound"},
       "--state: 'Bound' is a socket bound to a port, neither listening nor connected: the "
       "system's tables hold no such socket, so none can be listed"},
      {{"state", "bound-inactive"},
       "state: 'bound-inactive' is a socket bound to a port, neither listening nor connected: the "
       "system's tables hold no such socket, so none can be listed"},
      {{"--user", ""}, "--user: the user is empty"},
      // The filter expression's faults.
      {{"state"}, "'state' needs a state (state established)"},
      {{"sport = :22 state established"},
       "'state' comes before the conditions, as in ss: state established dport = :22"},
      {{"sport", "=", ":x"}, "sport: ':x' is not a port number (0 to 65535)"},
      {{"dport", "=", ":65536"}, "dport: ':65536' is not a port number (0 to 65535)"},
      {{"dport"}, "'dport' needs a port (dport = :22)"},
      {{"src"}, "'src' needs an address (src 10.0.0.0/8, src [::1]:22)"},
      {{"src", "<", "10.0.0.1"}, "'src <': an address takes = or != alone"},
      {{"sport", "<", "*"}, "'sport': '*' takes = or != alone"},
      {{"(", "sport", "=", ":22"}, "'(' is not closed"},
      {{"sport = :22 )"}, "')' without '('"},
      {{"( )"}, "'( )' holds no condition"},
      {{"and", "sport", "=", ":22"}, "'and' needs a condition on each side"},
      {{"sport = :22 or"}, "'or' needs a condition on each side"},
      {{"not"}, "the filter ends where a condition should follow"},
      {{"dst", "10.0.0.0/33"},
       "dst: '10.0.0.0/33' is not an address, a prefix or a port (ADDR[:PORT], [ADDR]:PORT, "
       ":PORT)"},
      {{"src", "10.0.0.1%eth0"}, "src: '10.0.0.1%eth0': an IPv4 address has no scope"},
      {{"dev", "=", "lo"},
       "'dev' is not taken: the tables do not say which device a socket is bound to; a "
       "link-local IPv6 side's interface is in its address (src '[fe80::1%eth0]')"},
      {{"autobound"},
       "'autobound' is not taken: the tables do not say whether the system chose a socket's port"},
      // Without the system's interface names, only numbers.
      {{"--local", "[fe80::1%eth0]:22"},
       "--local: '[fe80::1%eth0]:22': interfaces are known by number here: give the scope's "
       "number ('%7')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.problem));
    const auto parsed = parse(c.args);
    EXPECT_EQ(parsed.action, Action::usageError);
    // The whole text is compared, so a second message or a different ending would fail, and each
    // message has to point to the help.
    EXPECT_EQ(parsed.error,
              "iphelper-stat: " + std::string(c.problem) + "; see 'iphelper-stat --help'\n");
  }
}

TEST(StatFilter, EachOptionNarrowsToItsEndpoints) {
  // 0 listener, 1 and 2 connections, 3 TIME_WAIT without owner, 4 and 5 UDP,
  // 6 an unnamed state (see sample).
  const Scene scene = sample();
  struct Case {
    std::vector<const char*> args;
    // The numbers are in rising order because the loop below walks the sample from its start.
    std::vector<std::size_t> kept;
  };
  const Case cases[] = {
      {{}, {0, 1, 2, 3, 4, 5, 6}},
      {{"-t"}, {0, 1, 2, 3, 6}},
      {{"-u", "-6"}, {5}},
      {{"-4"}, {0, 1, 4, 6}},
      {{"-l"}, {0, 4, 5}},
      {{"-l", "-t"}, {0}},
      {{"--state", "established"}, {1, 2}},
      {{"--state", "LISTEN", "-u"}, {}},  // UDP has no state
      {{"--state", "connected"}, {1, 2, 3}},
      {{"--state", "estab", "--state", "time-wait"}, {1, 2, 3}},
      {{"--state", "!listen"}, {1, 2, 3, 4, 5, 6}},
      {{"--exclude-state", "established", "--exclude-state", "bucket", "-t"}, {0, 6}},
      {{"--state", "connected", "--state", "!estab"}, {3}},
      {{"--port", "443"}, {1}},      // the peer's port
      {{"--port", "1030"}, {1, 2}},  // a local port and a peer's
      {{"--port", "0"}, {}},         // no peer has no port
      {{"--port", "53", "--port", "546"}, {4, 5}},
      {{"--sport", "1030"}, {1}},
      {{"--dport", "1030"}, {2}},
      {{"--dport", "0"}, {}},
      {{"--sport", "445", "--sport", ":80"}, {0, 3}},
      {{"--local", ":445"}, {0}},
      {{"--local", "*:53"}, {4}},
      {{"--local", "127.0.0.1"}, {3, 4}},  // an IPv4 address matches its IPv4-mapped form
      {{"--local", "127.0.0.0/8", "-4"}, {4}},
      {{"--local", "::ffff:127.0.0.1"}, {3}},
      {{"--local", "[::ffff:127.0.0.1]:80"}, {3}},
      {{"--local", "fe80::/10"}, {2}},
      {{"--local", "[fe80::1c2d:3e4f:5a6b:7c8d]:139"}, {2}},
      {{"--local", "[fe80::1c2d:3e4f:5a6b:7c8d]:140"}, {}},
      {{"--local", "::/0"}, {2, 3, 5}},
      {{"--local", "0.0.0.0/0"}, {0, 1, 3, 4, 6}},
      {{"--local", "::1"}, {5}},
      {{"--local", "0:0:0:0:0:0:0:1"}, {5}},
      {{"--local", "10.1.2.3:8080", "--local", "192.0.2.10"}, {1, 6}},
      {{"--remote", "198.51.100.7"}, {1}},
      {{"--remote", "198.51.100.0/24"}, {1}},
      {{"--remote", "198.51.101.0/24"}, {}},
      {{"--remote", "10.8.0.0/15"}, {6}},
      {{"--remote", "10.8.0.0/16"}, {}},
      {{"--remote", "10.10.0.0/15"}, {}},  // 10.10.0.0 to 10.11.255.255
      {{"--remote", ":1030"}, {2}},
      {{"--remote", "*"}, {1, 2, 3, 6}},  // only endpoints with a peer
      {{"--remote", "fe80::1"}, {2}},
      {{"--remote", "[fe80::1]:1030"}, {2}},
      {{"--local", ":445", "--remote", "198.51.100.7"}, {}},
      {{"--pid", "640"}, {1, 2}},
      {{"--pid", "0"}, {3, 4}},
      {{"--pid", "4294967295", "--pid", "4"}, {0, 5}},
      {{"-t", "--pid", "640", "--port", "139"}, {2}},
      {{"--name", "System"}, {0}},
      {{"--name", "system"}, {}},
      {{"--name", "svchost"}, {1, 2}},  // without ".exe"
      {{"--name", "svc*"}, {1, 2}},
      {{"--name", "s?*"}, {1, 2}},  // case counts
      {{"--name", "[a-d]*"}, {5, 6}},
      {{"--name", "[!S]*", "-t"}, {1, 2, 6}},
      {{"--name", "[^S]*", "-t"}, {1, 2, 6}},
      {{"--name", "*\x7f"}, {6}},
      {{"--name", "a?b"}, {5}},
      {{"--name", "\\S*"}, {0}},
      {{"--name", "*.exe", "--name", "System"}, {0, 1, 2}},
      {{"--name", "*", "-u"}, {5}},  // an endpoint without a known owner has no name
      {{"--user", "nobody"}, {6}},
      {{"--user", "NETWORK SERVICE", "--user", "SYSTEM"}, {0, 1, 2}},
      // Windows netstat's -p PROTOCOL; -p alone is ss's and netstat's -p.
      {{"-p", "tcp"}, {0, 1, 6}},
      {{"-anp", "TCP"}, {0, 1, 6}},
      {{"-p", "udpv6"}, {5}},
      {{"-p", "tcpv6", "-p", "udp"}, {2, 3, 4}},
      {{"-p"}, {0, 1, 2, 3, 4, 5, 6}},
      // Every cell of the table back: scopes, ports after ':', no peer.
      {{"--port", ":443"}, {1}},
      {{"--local", "[fe80::1c2d:3e4f:5a6b:7c8d%7]:139"}, {2}},
      {{"--local", "[fe80::1c2d:3e4f:5a6b:7c8d%8]:139"}, {}},
      {{"--local", "fe80::1c2d:3e4f:5a6b:7c8d%7"}, {2}},
      {{"--local", "fe80::/10%7"}, {2}},
      {{"--remote", "[fe80::1%0]:1030"}, {2}},
      {{"--remote", "*:*"}, {0, 4, 5}},
      {{"--remote", "*:*", "--remote", "10.9.9.9"}, {0, 4, 5, 6}},
      // ss's expressions: a side without peer is the any-address, port 0.
      {{"state", "established"}, {1, 2}},
      {{"state", "closed"}, {4, 5}},  // UDP without peer, as ss's UNCONN
      {{"state", "listening"}, {0}},
      {{"state", "estab", "state", "time-wait"}, {1, 2, 3}},
      {{"exclude", "established"}, {0, 3, 4, 5}},
      {{"state", "all", "excl", "listening", "-t"}, {1, 2, 3}},
      {{"sport", "=", ":445"}, {0}},
      {{"sport", "==", "445"}, {0}},
      {{"sport", "eq", "*:445"}, {0}},
      {{"dport = :0"}, {0, 4, 5}},
      {{"dport", "<", ":500"}, {0, 1, 4, 5}},
      {{"sport", ">=", ":1030"}, {1, 6}},
      {{"sport gt 546 and sport lt 8080"}, {1}},
      {{"sport", "neq", ":445", "-4"}, {1, 4, 6}},
      {{"sport = *"}, {0, 1, 2, 3, 4, 5, 6}},
      {{"dst", "198.51.100.0/24"}, {1}},
      {{"dst", "198.51/16"}, {1}},
      {{"dst", "0.0.0.0"}, {0, 4}},
      {{"dst", "[::]"}, {5}},
      {{"src", "127.0.0.1"}, {3, 4}},
      {{"src", "inet:127.0.0.1:53"}, {4}},
      {{"src", "[::ffff:127.0.0.0/104]"}, {3}},
      {{"src", "[::ffff:127.0.0.0]/104:80"}, {3}},
      {{"src", "[fe80::1c2d:3e4f:5a6b:7c8d%7]:139"}, {2}},
      {{"src", "!=", "127.0.0.1"}, {0, 1, 2, 5, 6}},
      {{"not", "src", "127.0.0.1"}, {0, 1, 2, 5, 6}},
      // And and or left to right, as ss reads them; parentheses group.
      {{"sport = :1030 or sport = :53 and dport = :0"}, {4}},
      {{"sport = :1030 or ( sport = :53 and dport = :0 )"}, {1, 4}},
      {{"sport = :1030 sport = :53"}, {}},  // an and between them
      {{"-4", "!(sport=:445||sport=:53)"}, {1, 6}},
      {{"not", "not", "sport", "=", ":445"}, {0}},
      {{"state", "connected", "(", "dport", ">", ":1024", "or", "sport", "<=", ":80", ")"}, {2, 3}},
      {{"--", "sport", "=", ":139"}, {2}},
      {{"--"}, {0, 1, 2, 3, 4, 5, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto parsed = parse(c.args);
    // A case that does not parse is stopped here, as its filter would hold just what was read
    // before the fault.
    ASSERT_EQ(parsed.action, Action::run) << parsed.error;
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < scene.endpoints.size(); ++i)
      if (parsed.options.filter.matches(scene.endpoints[i])) kept.push_back(i);
    EXPECT_EQ(kept, c.kept);
  }
}

// --name finds a program by the kernel's name, cut at 15 bytes, or by the
// executable's whole file name where that name is its start; the command's
// first word stands in for an executable that cannot be read.
TEST(StatFilter, NamesAreTheKernelsOrTheExecutablesWhole) {
  // Row 0 has a name of exactly 15 bytes which the file name continues, so both find it. Row 3 has
  // the path of bash, but "bash" does not begin with "backup", so the file name is not used. Row 2
  // has no path, and the last piece of its command's first word takes that place. The brackets
  // around row 4's command are not part of a name.
  const Scene scene(
      {udp(v4(127, 0, 0, 1), 1, 1), udp(v4(127, 0, 0, 1), 2, 2), udp(v4(127, 0, 0, 1), 3, 3),
       udp(v4(127, 0, 0, 1), 4, 4), udp(v4(127, 0, 0, 1), 5, 5), udp(v4(127, 0, 0, 1), 6, 6)},
      {owner("a-really-long-p", "", "/opt/bin/a-really-long-process-name-serverd"),
       owner("python3", "", "/usr/bin/python3.11", "/usr/bin/python3 -m http.server"),
       owner("systemd-resolve", "", "", "/usr/lib/systemd/systemd-resolved"),
       owner("backup", "", "/usr/bin/bash", "/bin/bash /usr/local/bin/backup"),
       owner("kworker/0:1", "", "", "[kworker/0:1]"),
       owner("Firefox.EXE", "", R"(C:\Program Files\Mozilla Firefox\Firefox.EXE)")});
  struct Case {
    const char* name;
    // Turns on matching without regard to case. "firefox" then finds Firefox.EXE, including the
    // optional ending, and finds nothing when it is off.
    bool fold;
    std::vector<std::size_t> kept;
  };
  const Case cases[] = {
      {"a-really-long-process-name-serverd", false, {0}},
      {"a-really-long-p", false, {0}},
      {"a-really*", false, {0}},
      {"*-serverd", false, {0}},
      {"python3.11", false, {1}},
      {"python3", false, {1}},
      {"python3.1?", false, {1}},
      {"systemd-resolved", false, {2}},
      {"systemd-resolve", false, {2}},
      {"bash", false, {}},  // a script run by bash is the script
      {"backup", false, {3}},
      {"kworker/0:1", false, {4}},
      {"firefox", false, {}},
      {"firefox", true, {5}},  // Windows: any case, without .exe
      {"FIREFOX.exe", true, {5}},
      {"[e-g]ire*", true, {5}},
      {"PYTHON3.11", true, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedOptions parsed = parse({"--name", c.name});
    // The flag would come from the System, which parse() does not hand over, so it is set on the
    // finished filter; matches() reads it at that time.
    parsed.options.filter.namesFoldCase = c.fold;
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < scene.endpoints.size(); ++i)
      if (parsed.options.filter.matches(scene.endpoints[i])) kept.push_back(i);
    EXPECT_EQ(kept, c.kept);
  }
}

// The names that a command line gives, through the system's look-ups.
TEST(StatOptions, NamesAreLookedUpThroughTheSystem) {
  System system;
  // The index 7 is the scope of the local side of sample row 2, so a filter by eth0 has something
  // to find there. The second name holds a control character, for the check of escaped names
  // further down.
  system.interfaceIndex = [](std::string_view name) -> std::optional<std::uint32_t> {
    if (name == "eth0") return 7;
    if (name == "we\x01rd") return 9;
    return std::nullopt;
  };
  system.servicePort = [](std::string_view name) -> std::optional<std::uint16_t> {
    if (name == "ssh") return 22;
    if (name == "https") return 443;
    return std::nullopt;
  };
  // One user can be known by a number and by a name, and asking with either gives both. The filter
  // then matches an owner's user against the list, so --user 20 finds rows that say NETWORK
  // SERVICE.
  system.userTexts = [](std::string_view user) -> std::vector<std::string> {
    if (user == "svc" || user == "20") return {"20", "NETWORK SERVICE"};
    return {};
  };
  // With this on, SYSTEM finds the program System; the filter test without it expects no match for
  // a name in the wrong case.
  system.namesFoldCase = true;
  const auto parseWith = [&system](std::vector<const char*> args) {
    args.insert(args.begin(), "iphelper-stat");
    return parseOptions(static_cast<int>(args.size()), args.data(), system);
  };
  const Scene scene = sample();
  struct Case {
    std::vector<const char*> args;
    std::vector<std::size_t> kept;
  };
  // The scope counts on each side: the peer of row 2 is fe80::1 with scope 0, so [fe80::1%eth0] as
  // a peer finds nothing although the address is right. In the expression with "or", no row has
  // local port 22, so row 1 is kept for its peer port 443.
  const Case cases[] = {
      {{"--local", "[fe80::1c2d:3e4f:5a6b:7c8d%eth0]:139"}, {2}},
      {{"src", "fe80::/10%eth0"}, {2}},
      {{"--remote", "[fe80::1%eth0]"}, {}},
      {{"--dport", "https"}, {1}},
      {{"--port", ":https"}, {1}},
      {{"dport", "=", ":https", "or", "sport", "=", "ssh"}, {1}},
      {{"--user", "svc"}, {1, 2}},
      {{"--user", "20"}, {1, 2}},
      {{"--name", "SYSTEM"}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto parsed = parseWith(c.args);
    ASSERT_EQ(parsed.action, Action::run) << parsed.error;
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < scene.endpoints.size(); ++i)
      if (parsed.options.filter.matches(scene.endpoints[i])) kept.push_back(i);
    EXPECT_EQ(kept, c.kept);
  }
  // An escaped interface name reads as the table writes it.
  const auto escaped = parseWith({"--local", "[fe80::1%we\\x01rd]:22"});
  ASSERT_EQ(escaped.action, Action::run) << escaped.error;
  // The argument holds a backslash, an x and two digits, four characters. They have to be turned
  // back into the one byte 1 before the look-up, or the name would not be found and 9 would not
  // come back.
  EXPECT_EQ(escaped.options.filter.local.at(0).scopeId, 9u);
  // A name that the look-up does not know is an error at once, not a filter that finds nothing, so
  // a misspelt service cannot be mistaken for an idle one. The port's message now also speaks of a
  // service's name, which it does not without a look-up.
  const struct {
    std::vector<const char*> args;
    std::string_view problem;
  } refused[] = {
      {{"--local", "[fe80::1%eth9]:22"},
       "--local: '[fe80::1%eth9]:22': no interface is named 'eth9'"},
      {{"--dport", "sshh"},
       "--dport: 'sshh' is not a port number (0 to 65535) nor a service's name"},
      {{"--user", "nosuch"}, "--user: 'nosuch' names no user here"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.problem));
    EXPECT_EQ(parseWith(c.args).error,
              "iphelper-stat: " + std::string(c.problem) + "; see 'iphelper-stat --help'\n");
  }
}

TEST(StatOptions, WatchIntervalsAsNetstatAndSsWriteThem) {
  struct Case {
    std::vector<const char*> args;
    Mode mode;
    // The interval is 1 second if none is given, and stays 1 in list mode, where it is not used by
    // the case that shows it.
    double seconds;
    bool events, tcp, udp;
  };
  // A word after --watch is its interval if it is a number; otherwise it begins the filter, as
  // "sport" does. A bare number at the end is an interval too and switches to lines of events, but
  // not where a condition still waits for its value: in "sport = 5" it is the port.
  const Case cases[] = {
      {{"--watch"}, Mode::watch, 1, false, true, true},
      {{"--watch", "2"}, Mode::watch, 2, false, true, true},
      {{"--watch=0.5"}, Mode::watch, 0.5, false, true, true},
      {{"--watch", "-t"}, Mode::watch, 1, false, true, false},
      {{"--wat", "3", "-u"}, Mode::watch, 3, false, false, true},
      {{"--watch", "sport", "=", ":22"}, Mode::watch, 1, false, true, true},
      {{"-ano", "5"}, Mode::watch, 5, true, true, true},  // netstat -ano 5: lines
      {{"-t", "state", "established", "5"}, Mode::watch, 5, true, true, false},
      {{"sport", "=", "5"}, Mode::list, 1, false, true, true},  // a port, not an interval
      {{"-anp", "tcp", "10"}, Mode::watch, 10, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Options options = optionsOf(c.args);
    EXPECT_EQ(options.mode, c.mode);
    // Comparing doubles for equality works here because the whole numbers and 0.5 have exact
    // binary forms; an interval such as 0.1 would still need the same rounding on both sides.
    EXPECT_EQ(options.watch.seconds, c.seconds);
    EXPECT_EQ(options.watch.events, c.events);
    EXPECT_EQ(options.filter.tcp, c.tcp);
    EXPECT_EQ(options.filter.udp, c.udp);
  }
  // The 5 has to turn up in the expression, which shows that it was used as a port and not just
  // ignored as an interval.
  EXPECT_EQ(optionsOf({"sport", "=", "5"}).filter.expression.nodes.at(0).port, 5);
}

TEST(StatSystem, PasswdServicesAndCommandLinesAreReadAsTheirFilesHoldThem) {
  // Two names share uid 0. The later one, toor, must lead to "0" and "root", because a uid is
  // shown by its first entry and a filter for toor would otherwise find nothing.
  constexpr std::string_view passwd =
      "root:x:0:0:root:/root:/bin/bash\n"
      "toor:x:0:0::/:/bin/sh\n"
      "www-data:x:33:33:www-data:/var/www:/usr/sbin/nologin\n";
  EXPECT_EQ(userTextsIn(passwd, "www-data"), (std::vector<std::string>{"33", "www-data"}));
  EXPECT_EQ(userTextsIn(passwd, "33"), (std::vector<std::string>{"33", "www-data"}));
  EXPECT_EQ(userTextsIn(passwd, "toor"), (std::vector<std::string>{"0", "root"}));
  // A number needs no entry, since an owner without a name is shown by its number. A name without
  // an entry gives an empty list, which the parser reports as an unknown user.
  EXPECT_EQ(userTextsIn(passwd, "1000"), std::vector<std::string>{"1000"});
  EXPECT_EQ(userTextsIn(passwd, "nobody"), std::vector<std::string>{});
  // Fields are parted by tabs or blanks, an alias follows the port, and a # starts a comment. The
  // entry with x for its port is skipped, and the last line counts without its line feed.
  constexpr std::string_view services =
      "# Network services\n"
      "tcpmux\t\t1/tcp\t\t\t\t# TCP port service multiplexer\n"
      "ssh\t\t22/tcp\t\t\t\t# SSH Remote Login Protocol\n"
      "http\t\t80/tcp\t\twww\t\t# WorldWideWeb HTTP\n"
      "broken\t\tx/tcp\n"
      "domain  53/udp";
  EXPECT_EQ(servicePortIn(services, "ssh"), 22);
  EXPECT_EQ(servicePortIn(services, "www"), 80);
  EXPECT_EQ(servicePortIn(services, "domain"), 53);
  EXPECT_EQ(servicePortIn(services, "WorldWideWeb"), std::nullopt);  // in a comment
  EXPECT_EQ(servicePortIn(services, "broken"), std::nullopt);
  EXPECT_EQ(servicePortIn(services, "22/tcp"), std::nullopt);
  // The length is given because the text contains NULs: 7 + 1 for python3, 2 + 1 for -m, 11 + 1
  // for http.server, 23 in all. The NULs between arguments become blanks and the last one is
  // dropped, so no blank is left at the end.
  EXPECT_EQ(commandLineOf(std::string_view("python3\0-m\0http.server\0", 23), "python3"),
            "python3 -m http.server");
  // A program may replace its arguments by one plain text, which has no NUL in it and is taken as
  // it is. Where there is no command line at all, the name in brackets stands for it.
  EXPECT_EQ(commandLineOf("nginx: worker process", "nginx"), "nginx: worker process");
  EXPECT_EQ(commandLineOf({}, "kthreadd"), "[kthreadd]");
}

// The whole command over a fake system library: its exit status and both
// streams.
class StatRun : public ::testing::Test {
 protected:
  StatRun() {
    using testing::TableBuffer;
    // Both TCP tables hold the connection before the listener, the reverse of what the command
    // prints. The order in the expected output therefore has to come from the command and not from
    // the tables.
    tcp4_.count(2);
    tcp4_.tcp4(0, static_cast<std::uint32_t>(TcpState::Established), {192, 0, 2, 10}, 1030,
               {198, 51, 100, 7}, 443, 640);
    tcp4_.tcp4(1, static_cast<std::uint32_t>(TcpState::Listen), {0, 0, 0, 0}, 445, {}, 0, 4);
    tcp6_.count(2);
    tcp6_.tcp6(0, static_cast<std::uint32_t>(TcpState::TimeWait), testing::ipv6(0, 0, 1), 0, 80,
               testing::ipv6(0, 0, 1), 0, 50000, 0);
    tcp6_.tcp6(1, static_cast<std::uint32_t>(TcpState::Listen), {}, 0, 445, {}, 0, 0, 4);
    udp4_.count(1);
    udp4_.udp4(0, {127, 0, 0, 1}, 53, 0);
    udp6_.count(0);
    // As Windows' own, the project's table classes with numbers are refused.
    fake_.tcp = [this](std::uint8_t* b, std::uint32_t* size, int) -> platform::Word {
      // The handlers look at the last recorded call to learn which table is wanted, so they rely
      // on the fake library noting a call before it asks them. The refusal makes the command do
      // with the ordinary table class.
      if (fake_.tcpCalls.back().tableClass == abi::tcpTableOwnerPidAllStatistics) return 87;
      return (fake_.tcpCalls.back().family == abi::afInet ? tcp4_ : tcp6_).answer(b, size);
    };
    fake_.udp = [this](std::uint8_t* b, std::uint32_t* size, int) -> platform::Word {
      if (fake_.udpCalls.back().tableClass == abi::udpTableOwnerPidPeerStatistics) return 87;
      // The flag is read when the table is asked for, so a test can change it between runs on one
      // fixture. The IPv6 table goes on answering, so a single failing table is what the command
      // sees.
      if (failUdp4_ && fake_.udpCalls.back().family == abi::afInet) return 87;
      return (fake_.udpCalls.back().family == abi::afInet ? udp4_ : udp6_).answer(b, size);
    };
    // Pid 4 alone has an owner. Pid 640 gives an error, and the expected rows show it as a dash
    // while the run still counts as a success.
    system_.owner = [](std::uint32_t pid) -> Owner {
      if (pid == 4) return {"System", "", {}};
      return {{}, {}, Error("no process has pid " + std::to_string(pid))};
    };
  }

  struct Outcome {
    int status;
    std::string out, err;
  };

  Outcome run(std::vector<const char*> args) {
    // The status starts at a value that the tests do not expect, and the two streams are collected
    // apart, so a message on the wrong one is noticed.
    Outcome outcome{-1, {}, {}};
    // The functions add to the local outcome by reference, so they are good for the length of this
    // call. A default WriteResult tells the command that the write succeeded.
    const Streams streams{[&outcome](std::string_view text) {
                            outcome.out += text;
                            return platform::WriteResult{};
                          },
                          [&outcome](std::string_view text) {
                            outcome.err += text;
                            return platform::WriteResult{};
                          }};
    args.insert(args.begin(), "iphelper-stat");
    // The result of parsing goes in whatever it is, so a bad command line takes the same way as a
    // good one and its message and status can be checked. The library is handed over as a function
    // that makes it, and for a bad command line no table is read.
    outcome.status = runCommand(
        parseOptions(static_cast<int>(args.size()), args.data(), system_),
        [this] { return newWithLoader(fake_); }, system_, streams);
    return outcome;
  }

  fakes::FakeLibrary fake_;
  bool failUdp4_ = false;
  System system_;

 private:
  // The number given is how many rows the buffer has space for, and the constructor's rows and
  // counts have to stay within it.
  testing::TableBuffer tcp4_ = testing::TableBuffer::of<iphelperTcpRow>(2);
  testing::TableBuffer tcp6_ = testing::TableBuffer::of<iphelperTcp6Row>(2);
  testing::TableBuffer udp4_ = testing::TableBuffer::of<iphelperUdpRow>(1);
  testing::TableBuffer udp6_ = testing::TableBuffer::of<iphelperUdp6Row>(0);
};

TEST_F(StatRun, ListenersComeBeforeConnectionsInEachTable) {
  // The list shows the tables in the order TCP over IPv4, TCP over IPv6, UDP, with the listener
  // first inside a table. The empty UDP table for IPv6 adds no line and no error.
  const Outcome all = run({});
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(all.err, "");
  EXPECT_EQ(all.out,
            "Proto  Local Address    Peer Address      State        PID  Process\n"
            "tcp    0.0.0.0:445      *:*               LISTEN         4  System\n"
            "tcp    192.0.2.10:1030  198.51.100.7:443  ESTABLISHED  640  -\n"
            "tcp6   [::]:445         *:*               LISTEN         4  System\n"
            "tcp6   [::1]:80         [::1]:50000       TIME_WAIT      0  -\n"
            "udp    127.0.0.1:53     *:*               -              0  -\n");
}

TEST_F(StatRun, ExitStatusAndStreams) {
  struct Case {
    std::vector<const char*> args;
    // Makes the UDP table for IPv4 fail. With -t the run still succeeds, because that table is not
    // read then.
    bool failUdp4;
    int status;
    std::string out, err;
  };
  // The system's own text of code 87 (Wine's differs from Windows').
  const std::string failed =
      "iphelper-stat: unexpected error: " + platform::systemErrorText(87) + "\n";
  // Status 1 is a table that could not be read, 2 a command line that could not be understood. On
  // a failure standard output stays empty, without a header or the rows of the tables that did
  // answer, so a reader cannot take a half list for a whole one.
  const Case cases[] = {
      {{"-u"}, true, 1, "", failed},
      {{"-s"}, true, 1, "", failed},
      {{"-t", "-H"},
       true,
       0,
       "tcp   0.0.0.0:445      *:*               LISTEN         4  System\n"
       "tcp   192.0.2.10:1030  198.51.100.7:443  ESTABLISHED  640  -\n"
       "tcp6  [::]:445         *:*               LISTEN         4  System\n"
       "tcp6  [::1]:80         [::1]:50000       TIME_WAIT      0  -\n",
       ""},
      {{"--pid", "1", "-H"}, false, 0, "", ""},  // nothing matched is no failure
      {{"--pid", "1", "--json"}, false, 0, "[]\n", ""},
      {{"-tz"}, false, 2, "", "iphelper-stat: unknown option '-z'; see 'iphelper-stat --help'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Set anew for each case. The last one leaves it false, and the runs after the loop count on
    // that.
    failUdp4_ = c.failUdp4;
    const Outcome outcome = run(c.args);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, c.err);
  }
  // A state filter reads no UDP table; a bad command line reads none.
  fake_.udpCalls.clear();
  fake_.tcpCalls.clear();
  EXPECT_EQ(run({"--state", "listen", "-H"}).status, 0);
  EXPECT_TRUE(fake_.udpCalls.empty());
  EXPECT_EQ(run({"--bogus"}).status, 2);
  // The calls are not cleared between the two runs: the first made two, one for each family, and
  // the second must not have added to them.
  EXPECT_EQ(fake_.tcpCalls.size(), 2u);
}

// Windows' numbers: read for each connection after the table, shown where
// their collection is on, switched on by --collect-statistics alone, and a
// note on standard error, once, where they are missing.
TEST_F(StatRun, NumbersOfWindowsConnectionsWhereTheirCollectionIsOn) {
  // Without this the command would take the numbers to come with the table and would not ask for
  // those of single connections.
  system_.statisticsPerConnection = true;
  // The switch of the fake system: fixtureEStats reads it for its answer, and a successful collect
  // call turns it on, so numbers can appear within the same run that asked for them.
  bool on = true;
  platform::Word collectAnswer = 0;
  fake_.estats = [&on](const fakes::EStatsCallWords& call, std::uint8_t* rw, std::uint8_t* rod) {
    return testing::fixtureEStats(call.type, rw, rod, on);
  };
  fake_.collect = [&](const fakes::EStatsCallWords&) {
    // A refused call leaves the switch as it was, so the numbers stay missing and the note about
    // collection being off is still due.
    if (collectAnswer == 0) on = true;
    return collectAnswer;
  };
  const std::string shown =
      "tcp  0.0.0.0:445      *:*               LISTEN         4  System    -     -   -    -   -  "
      "      -     -    -    -  -         -  -   -  -\n"
      "tcp  192.0.2.10:1030  198.51.100.7:443  ESTABLISHED  640  -       256  3500  12  2.9  44  "
      "1048576  4096  900  800  7  80000000  -  25  -\n";
  // With dashes alone and no header the number columns are one place wide. The line above with
  // numbers has the listener's dashes padded to the connection's values.
  const std::string missing =
      "tcp  0.0.0.0:445      *:*               LISTEN         4  System  -  -  -  -  -  -  -  -  "
      "-  -  -  -  -  -\n"
      "tcp  192.0.2.10:1030  198.51.100.7:443  ESTABLISHED  640  -       -  -  -  -  -  -  -  -  "
      "-  -  -  -  -  -\n";
  // The count says 1 of 1 although two rows are shown, because the listener is not a connection
  // and is not counted.
  const std::string off =
      "iphelper-stat: numbers missing (shown as -): statistics collection is off for 1 of 1 "
      "connections; --collect-statistics, as an administrator, switches it on\n";
  struct Case {
    const char* name;
    bool on;
    platform::Word collect;
    std::vector<const char*> args;
    std::string out, err;
    std::size_t collectCalls;
  };
  // Missing numbers are a note and not a failure, so the status is 0 throughout. The calls tell
  // how far the switching went: none without the option, eight when it succeeds, one when the
  // first is refused. After a refusal both notes appear, the one about collection being off first.
  const Case cases[] = {
      {"on", true, 0, {"-H", "-t4", "-i"}, shown, "", 0},
      {"off", false, 0, {"-H", "-t4", "-i"}, missing, off, 0},
      {"switched on",
       false,
       0,
       {"-H", "-t4", "-i", "--collect-statistics"},
       shown,
       "iphelper-stat: statistics collection switched on for 1 connection, and for each as long "
       "as it lasts, beyond this command\n",
       8},
      // The first refusal ends the tries: a kind for each call until then.
      {"refused",
       false,
       5,
       {"-H", "-t4", "-i", "--collect-statistics"},
       missing,
       off + "iphelper-stat: statistics collection refused: " + platform::systemErrorText(5) + "\n",
       1},
      // Programs read JSON: the numbers null, and no note.
      {"off, JSON", false, 0, {"-t4", "-i", "--json", "--sport", "1030"}, "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier case may have switched the collection on, so the state is put back before each
    // run, and the recorded calls are emptied for the count.
    on = c.on;
    collectAnswer = c.collect;
    fake_.collectCalls.clear();
    const Outcome outcome = run(c.args);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(fake_.collectCalls.size(), c.collectCalls);
    // An empty text marks the JSON case, for which a search for the null keys is enough.
    if (c.out.empty()) {
      EXPECT_NE(outcome.out.find(R"("receive_queue":null,"send_queue":null,)"), std::string::npos)
          << outcome.out;
    } else {
      EXPECT_EQ(outcome.out, c.out);
    }
  }
  // Without -i, no call of the statistics; without the entry points, the
  // table whole and a note that says why.
  fake_.estatsCalls.clear();
  // The last case left the collection off, so a run that asked for the numbers would have written
  // a note. The empty stream and the empty list of calls show that it did not ask.
  EXPECT_EQ(run({"-H", "-t4"}).err, "");
  EXPECT_TRUE(fake_.estatsCalls.empty());
  // Hides the functions from the fake library, as on a system that does not have them. The rows
  // must still come, and the reason goes into the note.
  fake_.missing = {"GetPerTcpConnectionEStats", "GetPerTcp6ConnectionEStats",
                   "SetPerTcpConnectionEStats", "SetPerTcp6ConnectionEStats"};
  const Outcome without = run({"-H", "-t4", "-i"});
  EXPECT_EQ(without.out, missing);
  // The end of the message is the system's own text and can differ, so just the beginning is
  // compared.
  EXPECT_TRUE(without.err.starts_with(
      "iphelper-stat: numbers missing (shown as -): could find proc GetPerTcpConnectionEStats: "))
      << without.err;
  // One line feed means one note, though several functions are missing.
  EXPECT_EQ(std::count(without.err.begin(), without.err.end(), '\n'), 1);
}

}  // namespace
}  // namespace iphelper::stat
