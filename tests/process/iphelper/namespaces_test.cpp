// The tables of network namespaces through a fake system library: the call
// the module makes of the Linux library's entry point, the answers it
// decodes and the errors it names; and, where the library lacks the entry
// point (as Windows' does), the machine's one table.

#include <iphelper/namespaces.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/namespace_tables.h"
#include "platform/network_namespaces.h"
#include "process/iphelper/internal.h"
#include "tests/process/iphelper/entry_texts.h"
#include "tests/process/iphelper/fake_library.h"
#include "tests/support/estats_fixture.h"
#include "tests/support/table_buffer.h"

namespace iphelper {
namespace {

using abi::NamespaceFailure;
using fakes::EStatsCallWords;
using fakes::FakeLibrary;
using Record = abi::StatisticsRecord;
using testing::TableBuffer;
using testing::texts;

// Passed to TakeSnapshots as its clock. Since it gives the same instant on each call, the
// snapshots' times can be compared for equality, however often the clock is read.
std::chrono::system_clock::time_point fixedTime() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
}

// Builds a namespace whose fields all differ from one inode to the next: inode 4026532003 gives id
// 1003. The path is put together before the name is moved from; in the other order it would be
// built from a moved-from string.
NetworkNamespace named(std::string name, std::uint64_t inode) {
  NetworkNamespace ns;
  ns.device = 4;
  ns.inode = inode;
  ns.id = inode - 4026531000;
  ns.path = "/run/netns/" + name;
  ns.name = std::move(name);
  return ns;
}

// What the fake entry point saw of the call.
struct SeenCall {
  std::uint32_t tables = 0, udpPeers = 0, count = 0;
  // Copies taken during the call, so the assertions made after TakeSnapshots returns do not depend
  // on memory that belongs to the call.
  std::vector<std::string> paths;
  std::vector<std::uint64_t> inodes, ids;
};

// One listener of TCP over IPv4 on 127.0.0.1:`port` of `pid`.
TableBuffer tcp4Listener(std::uint16_t port, std::uint32_t pid) {
  // Room for exactly one row. The remote end is left zero, which the decoded text shows as
  // "<nil>:0".
  auto table = TableBuffer::of<abi::TcpRow>(1);
  table.count(1);
  table.tcp4(0, iphelper_TCP_STATE_LISTEN, {127, 0, 0, 1}, port, {}, 0, pid);
  return table;
}

TEST(TakeSnapshots, DecodesWhatTheEntryPointTellsAndNamesEachFailure) {
  FakeLibrary fake;
  SeenCall seen;
  // The single word is the address of the call's structure. The answers go back through its two
  // callbacks, `table` for rows and `failed` for errors, both of which take the call's own context
  // and the target's position in the list as their first arguments.
  fake.namespaces = [&seen](platform::Word word) -> platform::Word {
    const auto& call = *reinterpret_cast<const abi::NamespaceTablesCall*>(word);
    seen.tables = call.tables;
    seen.udpPeers = call.udpPeers;
    seen.count = call.count;
    for (std::uint32_t i = 0; i < call.count; ++i) {
      seen.paths.emplace_back(call.targets[i].path);
      seen.inodes.push_back(call.targets[i].inode);
      seen.ids.push_back(call.targets[i].id);
    }
    // Target 0, table 0. The second number selects the table: 0 holds TCP over IPv4, 2 UDP over
    // IPv4 and 3 UDP over IPv6, the same indexes as in the snapshot's `tables`.
    const auto tcp = tcp4Listener(8080, 41);
    call.table(call.context, 0, 0, tcp.data().data(), tcp.data().size());
    // The peer row class, because this test's choice asks for UDP peers. No remote end is written,
    // so the entry still reads as one without a peer.
    auto udp6 = TableBuffer::of<abi::Udp6PeerRow>(1);
    udp6.count(1);
    udp6.udp6(0, testing::ipv6(0, 0, 1), 0, 5353, 42);
    call.table(call.context, 0, 3, udp6.data().data(), udp6.data().size());
    const struct {
      std::uint32_t target;
      NamespaceFailure failure;
      std::uint32_t code;
    } failures[] = {
        {1, NamespaceFailure::gone, 0},
        {2, NamespaceFailure::replaced, 0},
        {3, NamespaceFailure::notOpened, abi::wsaTooManyOpenFiles},
        {4, NamespaceFailure::notPermitted, 0},
        {5, NamespaceFailure::notEntered, abi::errorAccessDenied},
        {6, NamespaceFailure::noThread, 0},
    };
    for (const auto& f : failures) {
      // The table count stands where a table's index would, one past the last valid index, and so
      // marks a failure of the whole namespace. Target 7 below passes index 3 instead, and only
      // that table gets the error.
      call.failed(call.context, f.target, abi::namespaceTableCount, f.failure, f.code);
    }
    // One table of a namespace whose others were read.
    call.table(call.context, 7, 0, tcp.data().data(), tcp.data().size());
    call.failed(call.context, 7, 3, NamespaceFailure::table, abi::errorNotEnoughMemory);
    // A table whose count announces more rows than its bytes hold.
    auto cut = tcp4Listener(1, 1);
    // The buffer holds a 4-byte count and one row of 24 bytes, 28 in all, while two rows would
    // need 52. The decoder has to compare the count with the size before it reads a second row.
    cut.count(2);
    call.table(call.context, 8, 0, cut.data().data(), cut.data().size());
    // The call succeeds although single targets failed: their errors travel through `failed`. A
    // code other than success would fail the namespaces together, as
    // AFailedCallFailsEveryNamespace shows.
    return abi::errorSuccess;
  };
  const auto [iph, err] = newWithLoader(fake);
  ASSERT_FALSE(err) << err.text();

  std::vector<NetworkNamespace> namespaces;
  for (const char* name : {"web", "gone", "moved", "limit", "denied", "sandboxed", "busy", "partly",
                           "cut", "untold"}) {
    // The size is taken before the element is added, so the inodes run from 4026532000 to
    // 4026532009 and the last digit is the target's index. The unnamed namespace at index 6 is
    // therefore reported as net:[4026532006].
    namespaces.push_back(named(name, 4026532000 + namespaces.size()));
  }
  namespaces[6].name.clear();  // an unnamed one is named by its inode
  SnapshotChoice choice;
  // Tables 0 and 3 only. The call carries the choice as a bit mask with bit i for table i, so
  // these two become 0b1001.
  choice.tables = {true, false, false, true};
  choice.udpPeers = true;
  const auto snapshots = TakeSnapshots(*iph, namespaces, choice, fixedTime);
  ASSERT_EQ(snapshots.size(), namespaces.size());

  EXPECT_EQ(seen.tables, 0b1001U);
  EXPECT_EQ(seen.udpPeers, 1U);
  ASSERT_EQ(seen.count, namespaces.size());
  // The targets must reach the entry point in the caller's order: its answers name a namespace by
  // index alone, and a reordered list would give one namespace's tables to another.
  for (std::size_t i = 0; i < namespaces.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen.paths[i], namespaces[i].path);
    EXPECT_EQ(seen.inodes[i], namespaces[i].inode);
    EXPECT_EQ(seen.ids[i], namespaces[i].id);
    EXPECT_EQ(snapshots[i].snapshot.time, fixedTime());
  }

  const NamespaceSnapshot& web = snapshots[0];
  EXPECT_FALSE(web.err);
  EXPECT_EQ(texts(web.snapshot.tables[0]),
            std::vector<std::string>{"PID=41 127.0.0.1:8080 <> <nil>:0"});
  EXPECT_EQ(texts(web.snapshot.tables[3]), std::vector<std::string>{"PID=42 ::1:5353 <> <nil>:0"});
  EXPECT_FALSE(web.snapshot.tables[1].err);  // not chosen: empty, without an error
  EXPECT_TRUE(web.snapshot.tables[1].listeners.empty());

  // Taken from the platform at run time, because the wording of a system error is the system's.
  // Two failures below end in this text: notEntered was reported with this code, while
  // notPermitted came with code 0 and gets the text from its kind.
  const std::string accessDenied = platform::systemErrorText(abi::errorAccessDenied);
  const struct {
    std::size_t target;
    std::string text;
  } whole[] = {
      {1, "network namespace gone is gone"},
      {2, "network namespace moved is gone: /run/netns/moved names another one now"},
      {3, "cannot open network namespace limit: " +
              platform::systemErrorText(abi::wsaTooManyOpenFiles)},
      {4, "cannot enter network namespace denied without CAP_SYS_ADMIN: " + accessDenied},
      {5, "cannot enter network namespace sandboxed: " + accessDenied},  // a sandbox's refusal
      {6, "cannot start a thread to enter network namespace net:[4026532006]"},
  };
  for (const auto& w : whole) {
    SCOPED_TRACE(w.text);
    // A failure of the whole namespace appears twice, on the snapshot and on its chosen tables, so
    // a caller who looks only at a table still learns why it is empty.
    const NamespaceSnapshot& s = snapshots[w.target];
    EXPECT_EQ(s.err.text(), w.text);
    // Each chosen table carries it; the others are empty without one.
    EXPECT_EQ(s.snapshot.tables[0].err.text(), w.text);
    EXPECT_EQ(s.snapshot.tables[3].err.text(), w.text);
    EXPECT_FALSE(s.snapshot.tables[1].err);
  }

  // With a failure of one table the namespace's own error stays empty: table 0 keeps its rows and
  // table 3 alone carries the reason.
  const NamespaceSnapshot& partly = snapshots[7];
  EXPECT_FALSE(partly.err);
  EXPECT_FALSE(partly.snapshot.tables[0].err);
  EXPECT_EQ(partly.snapshot.tables[3].err.text(),
            "unexpected error: " + platform::systemErrorText(abi::errorNotEnoughMemory));

  EXPECT_EQ(snapshots[8].snapshot.tables[0].err.text(),
            "unexpected error: the table announces 2 rows, more than its 28 bytes hold");
  // The first row was whole, yet it is not kept: a table whose count and size disagree yields an
  // error and no entries.
  EXPECT_TRUE(snapshots[8].snapshot.tables[0].listeners.empty());
  // A namespace the entry point told nothing of stays empty.
  EXPECT_FALSE(snapshots[9].err);
  EXPECT_TRUE(snapshots[9].snapshot.tables[0].listeners.empty());
}

TEST(TakeSnapshots, WithStatisticsEachEndpointHasItsRowsNumbers) {
  FakeLibrary fake;
  std::uint32_t statistics = 0, udpPeers = 0;
  fake.namespaces = [&](platform::Word word) -> platform::Word {
    const auto& call = *reinterpret_cast<const abi::NamespaceTablesCall*>(word);
    statistics = call.statistics;
    udpPeers = call.udpPeers;
    // A connection with its bytes, a listener with its accept queue.
    using Tcp = abi::TcpStatisticsRow;
    auto tcp = TableBuffer::of<Tcp>(2);
    tcp.count(2);
    tcp.tcp4<Tcp>(0, static_cast<std::uint32_t>(TcpState::Established), {10, 0, 0, 1}, 40000,
                  {10, 0, 0, 2}, 22, 41);
    // The mask tells which numbers the row really has. The zeros before 100000 only fill the
    // earlier positions and must not be decoded as known values of zero.
    tcp.statistics<Tcp>(0, 1U << Record::bytesSent | 1U << Record::bytesReceived,
                        {0, 0, 0, 0, 0, 100000, 3000});
    tcp.tcp4<Tcp>(1, iphelper_TCP_STATE_LISTEN, {127, 0, 0, 1}, 8080, {}, 0, 41);
    // Three waiting with a limit of two is a state that Linux produces, as it lets the accept
    // queue exceed the backlog by one. The decoder must pass both numbers on unchanged.
    tcp.statistics<Tcp>(1, 1U << Record::acceptQueue | 1U << Record::acceptQueueLimit,
                        {0, 0, 0, 3, 2});
    call.table(call.context, 0, 0, tcp.data().data(), tcp.data().size());
    // A UDP socket with two datagrams waiting.
    auto udp = TableBuffer::of<abi::UdpStatisticsRow>(1);
    udp.count(1);
    udp.udp4(0, {127, 0, 0, 1}, 5353, 42);
    udp.statistics<abi::UdpStatisticsRow>(0, 1U << Record::receiveQueue, {2304});
    call.table(call.context, 0, 2, udp.data().data(), udp.data().size());
    // Rows of the plain class: too short for their count, and no numbers.
    const auto plain = tcp4Listener(1, 1);
    // The module asked for statistics and so measures with the larger row. The 28 bytes hold one
    // plain row but not one statistics row, which is why even a count of 1 is too many.
    call.table(call.context, 1, 0, plain.data().data(), plain.data().size());
    call.failed(call.context, 1, 2, NamespaceFailure::table, abi::errorNotEnoughMemory);
    return abi::errorSuccess;
  };
  const auto [iph, err] = newWithLoader(fake);
  ASSERT_FALSE(err) << err.text();
  const std::vector<NetworkNamespace> namespaces = {named("web", 4026532001),
                                                    named("db", 4026532002)};
  // The tables are left at their default, which chooses all four; `udpPeers` stays off, and the
  // call must then carry 0 for it.
  SnapshotChoice choice;
  choice.statistics = true;
  const auto snapshots = TakeSnapshots(*iph, namespaces, choice);
  EXPECT_EQ(statistics, 1U);
  EXPECT_EQ(udpPeers, 0U);
  ASSERT_EQ(snapshots.size(), 2U);

  const NamespaceSnapshot& web = snapshots[0];
  ASSERT_FALSE(web.err) << web.err.text();
  EXPECT_EQ(texts(web.snapshot.tables[0]),
            (std::vector<std::string>{"PID=41 10.0.0.1:40000 <> 10.0.0.2:22",
                                      "PID=41 127.0.0.1:8080 <> <nil>:0"}));
  ConnectionStatistics sent, backlog, queued;
  sent.bytesSent = 100000;
  sent.bytesReceived = 3000;
  backlog.acceptQueue = 3;
  backlog.acceptQueueLimit = 2;
  queued.receiveQueue = 2304;
  // The numbers are split as the entries are: row 0 goes with the connections and row 1 with the
  // listeners, at the same position as its entry. Whole records are compared, so a number that the
  // mask did not announce would fail the test too.
  EXPECT_EQ(web.statistics[0].connections, std::vector<ConnectionStatistics>{sent});
  EXPECT_EQ(web.statistics[0].listeners, std::vector<ConnectionStatistics>{backlog});
  EXPECT_FALSE(web.statistics[0].err);
  EXPECT_EQ(texts(web.snapshot.tables[2]),
            std::vector<std::string>{"PID=42 127.0.0.1:5353 <> <nil>:0"});
  EXPECT_EQ(web.statistics[2].listeners, std::vector<ConnectionStatistics>{queued});
  EXPECT_TRUE(web.statistics[1].connections.empty() && web.statistics[1].listeners.empty());

  // A table whose rows are not of the statistics class, and one not read:
  // each with its error and no numbers.
  const NamespaceSnapshot& db = snapshots[1];
  EXPECT_EQ(db.snapshot.tables[0].err.text(),
            "unexpected error: the table announces 1 rows, more than its 28 bytes hold");
  EXPECT_EQ(db.snapshot.tables[2].err.text(),
            "unexpected error: " + platform::systemErrorText(abi::errorNotEnoughMemory));
  for (const auto& numbers : db.statistics) {
    EXPECT_TRUE(numbers.connections.empty() && numbers.listeners.empty());
  }
}

TEST(TakeSnapshots, AFailedCallFailsEveryNamespace) {
  FakeLibrary fake;
  fake.namespaces = [](platform::Word) -> platform::Word { return abi::errorNotEnoughMemory; };
  const auto [iph, err] = newWithLoader(fake);
  ASSERT_FALSE(err) << err.text();
  const std::vector<NetworkNamespace> namespaces = {named("a", 4026532001), named("b", 4026532002)};
  for (const auto& s : TakeSnapshots(*iph, namespaces)) {
    const std::string text =
        "unexpected error: " + platform::systemErrorText(abi::errorNotEnoughMemory);
    EXPECT_EQ(s.err.text(), text);
    for (const auto& t : s.snapshot.tables) EXPECT_EQ(t.err.text(), text);
  }
  // With no namespaces the result is empty, even though this entry point would answer with an
  // error.
  EXPECT_TRUE(TakeSnapshots(*iph, {}).empty());
}

TEST(TakeSnapshots, WithoutTheEntryPointTheMachinesEntryReadsItsOneTable) {
  FakeLibrary fake;  // no namespaces entry point, as Windows' library
  // The table is built anew for each call, so a call that only asks for the size and the one that
  // follows it see the same contents.
  fake.tcp = [](std::uint8_t* buffer, std::uint32_t* size, int) -> platform::Word {
    return tcp4Listener(445, 4).answer(buffer, size);
  };
  const auto [iph, err] = newWithLoader(fake);
  ASSERT_FALSE(err) << err.text();
  NetworkNamespace machine;
  // This flag alone marks the entry as the caller's own; it has neither path nor inode. It is
  // served through the ordinary table calls, whereas the second entry would have to be entered and
  // gets the noNamespaces error.
  machine.caller = true;
  const std::vector<NetworkNamespace> namespaces = {machine, named("web", 4026532001)};
  const auto snapshots = TakeSnapshots(*iph, namespaces);
  ASSERT_EQ(snapshots.size(), 2U);
  EXPECT_FALSE(snapshots[0].err);
  for (const auto& t : snapshots[0].snapshot.tables) EXPECT_FALSE(t.err) << t.err.text();
  EXPECT_EQ(texts(snapshots[0].snapshot.tables[0]),
            std::vector<std::string>{"PID=4 127.0.0.1:445 <> <nil>:0"});
  EXPECT_EQ(snapshots[1].err.text(), platform::noNamespaces);
  EXPECT_EQ(snapshots[1].snapshot.tables[2].err.text(), platform::noNamespaces);
}

TEST(TakeSnapshots, WithoutTheEntryPointTheMachinesNumbersAreThoseOfEachConnection) {
  FakeLibrary fake;  // Windows' library: its own classes refused
  fake.tcp = [&fake](std::uint8_t* buffer, std::uint32_t* size, int call) -> platform::Word {
    // `call` counts from 1 and the fake has recorded the call by now, so `call - 1` is the present
    // one. A refused class must send the module back to the plain owner table, with the numbers
    // then asked for connection by connection.
    if (fake.tcpCalls[static_cast<std::size_t>(call) - 1].tableClass > abi::tcpTableOwnerPidAll)
      return abi::errorInvalidParameter;
    auto table = TableBuffer::of<abi::TcpRow>(1);
    table.count(1);
    table.tcp4(0, static_cast<std::uint32_t>(TcpState::Established), {192, 0, 2, 10}, 1030,
               {198, 51, 100, 7}, 443, 640);
    return table.answer(buffer, size);
  };
  fake.estats = [](const EStatsCallWords& call, std::uint8_t* rw, std::uint8_t* rod) {
    return testing::fixtureEStats(call.type, rw, rod);
  };
  const auto [iph, err] = newWithLoader(fake);
  ASSERT_FALSE(err) << err.text();
  NetworkNamespace machine;
  machine.caller = true;
  SnapshotChoice choice;
  choice.tables = {true, false, true, false};
  choice.statistics = true;
  const std::vector<NetworkNamespace> namespaces = {machine};
  const auto snapshots = TakeSnapshots(*iph, namespaces, choice);
  ASSERT_EQ(snapshots.size(), 1U);
  ASSERT_FALSE(snapshots[0].err) << snapshots[0].err.text();
  EXPECT_EQ(texts(snapshots[0].snapshot.tables[0]),
            std::vector<std::string>{"PID=640 192.0.2.10:1030 <> 198.51.100.7:443"});
  const TableStatistics& tcp = snapshots[0].statistics[0];
  EXPECT_FALSE(tcp.err) << tcp.err.text();
  ASSERT_EQ(tcp.connections.size(), 1U);
  EXPECT_EQ(tcp.connections[0].bytesSent, 1048576U);  // the fixture's
  EXPECT_EQ(tcp.connections[0].smoothedRtt, 12000U);
  EXPECT_FALSE(snapshots[0].snapshot.tables[2].err);
  // A library without the extended statistics: the tables whole, and why.
  fake.missing = {"GetPerTcpConnectionEStats"};
  // A new handle over the same fake, opened after the function was declared missing. The first
  // handle's snapshots are kept, and the tables of both must read the same.
  const auto [lacking, lackingErr] = newWithLoader(fake);
  ASSERT_FALSE(lackingErr) << lackingErr.text();
  const auto without = TakeSnapshots(*lacking, namespaces, choice);
  EXPECT_EQ(texts(without[0].snapshot.tables[0]), texts(snapshots[0].snapshot.tables[0]));
  // Only the beginning is compared, because the loader's own message follows it. The error belongs
  // to the statistics and not to the table, whose rows were read.
  EXPECT_TRUE(without[0].statistics[0].err.text().starts_with(
      "could find proc GetPerTcpConnectionEStats: "))
      << without[0].statistics[0].err.text();
  // One record without numbers, not an empty list: the statistics keep one element per connection
  // even when nothing could be read.
  EXPECT_EQ(without[0].statistics[0].connections, std::vector<ConnectionStatistics>{{}});
}

TEST(TakeSnapshots, AHandleThatIsNotValidReadsNothing) {
  // A default-constructed handle, with no library behind it. The result still has one snapshot for
  // the namespace, so callers can match results to their list by index.
  const IPHelper invalid;
  NetworkNamespace machine;
  machine.caller = true;
  const std::vector<NetworkNamespace> namespaces = {machine};
  const auto snapshots = TakeSnapshots(invalid, namespaces);
  ASSERT_EQ(snapshots.size(), 1U);
  EXPECT_EQ(snapshots[0].err, invalidHandleError());
  EXPECT_EQ(snapshots[0].snapshot.tables[0].err, invalidHandleError());
}

}  // namespace
}  // namespace iphelper
