// The handle and the query, through a fake system library.

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/byteorder.h"
#include "platform/syslib.h"
#include "process/iphelper/internal.h"
#include "tests/process/iphelper/fake_library.h"
#include "tests/support/table_buffer.h"

namespace iphelper {
namespace {

using fakes::FakeLibrary;
using fakes::TableScript;

constexpr const char* allEntryPoints[] = {
    "GetExtendedTcpTable",         "GetExtendedUdpTable",        "GetOwnerModuleFromTcpEntry",
    "GetOwnerModuleFromTcp6Entry", "GetOwnerModuleFromUdpEntry", "GetOwnerModuleFromUdp6Entry"};

// The part up to the first colon is what New puts before the error of the look-up itself.
std::string missingText(const std::string& name) {
  return "could find proc " + name + ": Failed to find " + name +
         " procedure in iphlpapi.dll: " + platform::systemErrorText(abi::errorProcNotFound);
}

// Writes `rows` IPv4 TCP listeners on 127.0.0.1, ports 1..rows, when they fit
// in `size`; otherwise asks for the size they need.
platform::Word tcp4Listeners(std::uint8_t* buffer, std::uint32_t* size, std::uint32_t rows) {
  // The size is computed in 64 bits, so a huge row count cannot wrap round to a small one, and is
  // cut to the largest 32-bit value when it is reported. With rows of 24 bytes, 171 of them need 4
  // + 171 * 24 = 4108 bytes.
  const std::uint64_t needed = abi::countSize + std::uint64_t{rows} * iphelperTcpRow::size;
  if (*size < needed) {
    *size = static_cast<std::uint32_t>(std::min<std::uint64_t>(needed, UINT32_MAX));
    return abi::errorInsufficientBuffer;
  }
  auto table = testing::TableBuffer::of<iphelperTcpRow>(rows);
  table.count(rows);
  for (std::uint32_t i = 0; i < rows; ++i) {
    table.tcp4(i, iphelper_TCP_STATE_LISTEN, {127, 0, 0, 1}, static_cast<std::uint16_t>(i + 1), {},
               0, 42);
  }
  return table.answer(buffer, size);
}

// A library that cannot be loaded is reported under the name of the entry point looked up first. A
// failure that carries code 0 still needs a cause, and gets "invalid argument".
TEST(New, ReportsALoadFailureWithTheFirstEntryPoint) {
  const struct {
    std::uint32_t code;
    std::string cause;
  } cases[] = {
      {abi::errorModNotFound, platform::systemErrorText(abi::errorModNotFound)},
      {0, "invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    FakeLibrary fake;
    fake.loadCode = c.code;
    // Far more failures than New makes attempts, so that no retry succeeds.
    fake.failLoads = 1000;
    const auto [iph, err] = newWithLoader(fake);
    EXPECT_EQ(iph, nullptr);
    EXPECT_EQ(err.text(), "could find proc GetExtendedTcpTable: " + c.cause);
  }
}

TEST(New, RetriesALoadThatFailedOnce) {
  FakeLibrary fake;
  fake.loadCode = 5;
  fake.failLoads = 1;  // the first load fails; the first look-up loads again
  const auto [iph, err] = newWithLoader(fake);
  EXPECT_FALSE(err);
  ASSERT_NE(iph, nullptr);
  EXPECT_FALSE(iph->GetTables(TCP, IPv4).err);
}

// The name reported follows the order of the look-ups and not that of the alphabet: with both UDP
// owner entry points missing, GetOwnerModuleFromUdpEntry is named, although the set sorts
// GetOwnerModuleFromUdp6Entry before it.
TEST(New, NamesOnlyTheFirstMissingEntryPoint) {
  const struct {
    std::set<std::string> missing;
    std::string named;
  } cases[] = {
      {{"GetExtendedTcpTable"}, "GetExtendedTcpTable"},
      {{"GetOwnerModuleFromTcp6Entry"}, "GetOwnerModuleFromTcp6Entry"},
      {{"GetOwnerModuleFromUdpEntry", "GetOwnerModuleFromUdp6Entry"}, "GetOwnerModuleFromUdpEntry"},
      {{"GetOwnerModuleFromTcpEntry", "GetExtendedUdpTable"}, "GetExtendedUdpTable"},
      {{"GetOwnerModuleFromUdp6Entry"}, "GetOwnerModuleFromUdp6Entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    FakeLibrary fake;
    fake.missing = c.missing;
    const auto [iph, err] = newWithLoader(fake);
    EXPECT_EQ(iph, nullptr);
    EXPECT_EQ(err.text(), missingText(c.named));
  }
}

TEST(New, MakesIndependentValidHandles) {
  FakeLibrary fake;
  auto first = newWithLoader(fake);
  auto second = newWithLoader(fake);
  ASSERT_FALSE(first.err);
  ASSERT_FALSE(second.err);
  EXPECT_NE(first.iph.get(), second.iph.get());
  EXPECT_FALSE(first.iph->GetTables(UDP, IPv6).err);
  EXPECT_FALSE(second.iph->GetTables(UDP, IPv6).err);
}

// Opens a handle on a fake of its own for each test. The tests set their scripts only after that,
// which works because the fake reads a script when it is called. The fake is declared before the
// handle, so it is destroyed after it.
class GetTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = newWithLoader(fake);
    // A fatal failure in SetUp makes GoogleTest skip the test's body, so no test runs with a null
    // handle.
    ASSERT_FALSE(opened.err) << opened.err.text();
    iph = std::move(opened.iph);
  }
  FakeLibrary fake;
  std::unique_ptr<IPHelper> iph;
};

TEST_F(GetTablesTest, RefusesAHandleThatIsNotValidWithTheOneSharedError) {
  const IPHelper notMadeByNew;
  const Error first = notMadeByNew.GetTables(TCP, IPv4).err;
  // Version 5 is wrong as well, but the state of the handle is checked first and its error is the
  // one returned.
  const auto [connections, listeners, second] = notMadeByNew.GetTables(UDP, 5);
  EXPECT_EQ(first.text(), "IPHelper not initialzed or broken");
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, invalidHandleError());
  EXPECT_TRUE(connections.empty() && listeners.empty());
  EXPECT_TRUE(fake.tcpCalls.empty() && fake.udpCalls.empty());
}

// The version alone decides about the error. Protocol 99 with version 0 is refused for its
// version, while protocol 1 with IPv4 gives empty tables and no error. In neither case is the
// system library called.
TEST_F(GetTablesTest, RefusesAnUnknownVersionBeforeLookingAtTheProtocol) {
  const struct {
    std::uint8_t protocol, ipVersion;
    bool refused;  // "invalid protocol"; else no error
  } cases[] = {{TCP, 5, true}, {99, 0, true}, {UDP, 255, true}, {1, IPv4, false}, {0, IPv6, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << int{c.protocol} << "/" << int{c.ipVersion});
    const auto [connections, listeners, err] = iph->GetTables(c.protocol, c.ipVersion);
    if (c.refused) {
      EXPECT_EQ(err.text(), "invalid protocol");
      EXPECT_NE(err, invalidHandleError());
    } else {
      EXPECT_FALSE(err) << err.text();
    }
    EXPECT_TRUE(connections.empty() && listeners.empty());
  }
  EXPECT_TRUE(fake.tcpCalls.empty() && fake.udpCalls.empty());
}

TEST_F(GetTablesTest, PassesTheSixArgumentWords) {
  const struct {
    std::uint8_t protocol, ipVersion;
    // 2 and 23 are the numbers Windows has for AF_INET and AF_INET6. The second differs from
    // Linux's 10, so the Windows value must be passed on every platform.
    platform::Word family, tableClass;
  } cases[] = {{TCP, IPv4, 2, 5}, {TCP, IPv6, 23, 5}, {UDP, IPv4, 2, 1}, {UDP, IPv6, 23, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << int{c.protocol} << "/" << int{c.ipVersion});
    fake.tcpCalls.clear();
    fake.udpCalls.clear();
    EXPECT_FALSE(iph->GetTables(c.protocol, c.ipVersion).err);
    const auto& calls = c.protocol == TCP ? fake.tcpCalls : fake.udpCalls;
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ((c.protocol == TCP ? fake.udpCalls : fake.tcpCalls).size(), 0u);
    // The first call offers 4096 bytes, and the sizes in the tests below are chosen around that
    // number.
    EXPECT_EQ(calls[0].size, 4096u);
    EXPECT_EQ(calls[0].order, 0u);
    EXPECT_EQ(calls[0].family, c.family);
    EXPECT_EQ(calls[0].tableClass, c.tableClass);
    EXPECT_EQ(calls[0].reserved, 0u);
  }
}

// 170 rows take 4084 bytes and would fit in the first buffer; 171 take 4108 and are the fewest
// that do not. The second size is checked only as a lower bound, since the query may add room for
// growth.
TEST_F(GetTablesTest, GrowsTheBufferToTheSizeTheSystemAsksFor) {
  fake.tcp = [](std::uint8_t* buffer, std::uint32_t* size, int) {
    return tcp4Listeners(buffer, size, 171);  // 4108 bytes
  };
  const auto [connections, listeners, err] = iph->GetTables(TCP, IPv4);
  EXPECT_FALSE(err);
  ASSERT_EQ(listeners.size(), 171u);
  EXPECT_EQ(listeners[170].String(), "PID=42 127.0.0.1:171 <> <nil>:0");
  ASSERT_EQ(fake.tcpCalls.size(), 2u);
  EXPECT_GE(fake.tcpCalls[1].size, 4108u);
}

TEST_F(GetTablesTest, KeepsUpWithATableThatGrowsBetweenCalls) {
  // Each call finds 500 more rows than the size it answered before.
  fake.tcp = [](std::uint8_t* buffer, std::uint32_t* size, int call) {
    // The first call finds 900 rows, or 21604 bytes, and the second 1400, or 33604. Asking again
    // with exactly the size reported would always come too late, so the query has to leave room of
    // its own.
    return tcp4Listeners(buffer, size, 400 + 500 * static_cast<std::uint32_t>(call));
  };
  const auto [connections, listeners, err] = iph->GetTables(TCP, IPv4);
  EXPECT_FALSE(err) << err.text();
  EXPECT_GT(listeners.size(), 900u);
  // The row count gives away the call it came from, so this shows that the table returned is the
  // one from the last call.
  EXPECT_EQ(listeners.size(), 400 + 500 * fake.tcpCalls.size());
}

TEST_F(GetTablesTest, FailsWholeWhenTheTableNeverFits) {
  const struct {
    const char* name;
    TableScript script;
  } cases[] = {
      {"outgrows every retry",
       [](std::uint8_t* buffer, std::uint32_t* size, int) {
         // The row count equals the buffer's size in bytes, so 4096 bytes lead to a demand for 4 +
         // 4096 * 24 = 98308, and each larger buffer to a larger demand.
         return tcp4Listeners(buffer, size, *size);  // always about 24 times the size given
       }},
      {"asks for more than any table",
       [](std::uint8_t*, std::uint32_t* size, int) -> platform::Word {
         *size = 0xFFFFFFFF;
         return abi::errorInsufficientBuffer;
       }},
      {"always busy",
       [](std::uint8_t*, std::uint32_t*, int) -> platform::Word {
         return abi::statusUnsuccessful;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.tcpCalls.clear();
    fake.tcp = c.script;
    const auto [connections, listeners, err] = iph->GetTables(TCP, IPv4);
    EXPECT_TRUE(err.text().starts_with("unexpected error: "));
    EXPECT_TRUE(connections.empty() && listeners.empty());
    // The number of attempts has a bound, without which these scripts would keep the query going
    // for ever.
    EXPECT_LE(fake.tcpCalls.size(), 10u);
  }
}

// A busy system that writes no larger size gets the same buffer again.
TEST_F(GetTablesTest, RetriesABusySystemWithTheSameBuffer) {
  const struct {
    const char* name;
    std::uint32_t written;  // into the size word while busy; 0: left as it was
  } cases[] = {{"size left as it was", 0}, {"a smaller size", 100}, {"the same size", 4096}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.udpCalls.clear();
    fake.udp = [&c](std::uint8_t* buffer, std::uint32_t* size, int call) -> platform::Word {
      // Calls 1 and 2 report a busy system and call 3 answers. A smaller size written meanwhile
      // must not shrink the buffer, so all three calls are expected to offer 4096 bytes.
      if (call < 3) {
        if (c.written != 0) *size = c.written;
        return abi::statusUnsuccessful;
      }
      // The count is a little-endian word, so setting its first byte makes it 1. The row is left
      // as the query handed it over, which has to be zeroed.
      buffer[0] = 1;  // one UDP row of zeros: 0.0.0.0:0
      return 0;
    };
    const auto [connections, listeners, err] = iph->GetTables(UDP, IPv4);
    EXPECT_FALSE(err);
    EXPECT_EQ(listeners.size(), 1u);
    ASSERT_EQ(fake.udpCalls.size(), 3u);
    for (const auto& call : fake.udpCalls) EXPECT_EQ(call.size, 4096u);
  }
}

// The cause comes from the word returned and not from the thread's last error. The second case
// sets the last error to access denied and still expects the text for an invalid parameter.
TEST_F(GetTablesTest, NamesTheCauseByTheResultWord) {
  const struct {
    platform::Word result;
    std::uint32_t lastError;
  } cases[] = {{abi::errorInvalidParameter, 0},
               {abi::errorInvalidParameter, abi::errorAccessDenied},
               {abi::errorNotSupported, 0},
               {0xDEAD, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    fake.udp = [&c](std::uint8_t*, std::uint32_t*, int) {
      platform::setLastError(c.lastError);
      return c.result;
    };
    const auto [connections, listeners, err] = iph->GetTables(UDP, IPv6);
    EXPECT_EQ(err.text(), "unexpected error: " +
                              platform::systemErrorText(static_cast<std::uint32_t>(c.result)));
    EXPECT_TRUE(connections.empty() && listeners.empty());
  }
}

TEST_F(GetTablesTest, UdpPeersComeFromTheOwnClassOrNotAtAll) {
  // The own class's rows: one socket connected to 198.51.100.7:53, one not.
  testing::TableBuffer peers(abi::countSize + 2 * iphelperUdpPeerRow::size);
  peers.count(2);
  // Row offsets count from the start of the buffer, so the second row lies one row's size past the
  // count word.
  const std::size_t second = abi::countSize + iphelperUdpPeerRow::size;
  peers.bytes(abi::countSize + iphelperUdpPeerRow::localAddr, {192, 0, 2, 10});
  peers.port(abi::countSize + iphelperUdpPeerRow::localPort, 5000);
  peers.le32(abi::countSize + iphelperUdpPeerRow::owningPid, 7);
  peers.bytes(abi::countSize + iphelperUdpPeerRow::remoteAddr, {198, 51, 100, 7});
  peers.port(abi::countSize + iphelperUdpPeerRow::remotePort, 53);
  // No remote address or port is written for this row, and an entry without a peer belongs among
  // the listeners.
  peers.bytes(second + iphelperUdpPeerRow::localAddr, {0, 0, 0, 0});
  peers.port(second + iphelperUdpPeerRow::localPort, 68);
  peers.le32(second + iphelperUdpPeerRow::owningPid, 8);
  auto plain = testing::TableBuffer::of<iphelperUdpRow>(1);
  plain.count(1);
  plain.udp4(0, {127, 0, 0, 1}, 53, 9);
  // An invalid parameter or an unsupported call means that the system does not know the class with
  // peers, so the plain class is asked next. Access denied is a real failure: it ends the query
  // with no second call, so it is not hidden behind a table without peers.
  const struct {
    platform::Word refusal;  // the answer to the own class; 0: the table
    std::vector<std::string> connections, listeners;
    std::string err;
    std::vector<platform::Word> classes;
  } cases[] = {
      {0,
       {"PID=7 192.0.2.10:5000 <> 198.51.100.7:53"},
       {"PID=8 0.0.0.0:68 <> <nil>:0"},
       "",
       {iphelper_UDP_TABLE_OWNER_PID_PEER}},
      {abi::errorInvalidParameter,
       {},
       {"PID=9 127.0.0.1:53 <> <nil>:0"},
       "",
       {iphelper_UDP_TABLE_OWNER_PID_PEER, iphelper_UDP_TABLE_OWNER_PID}},
      {abi::errorNotSupported,
       {},
       {"PID=9 127.0.0.1:53 <> <nil>:0"},
       "",
       {iphelper_UDP_TABLE_OWNER_PID_PEER, iphelper_UDP_TABLE_OWNER_PID}},
      {abi::errorAccessDenied,
       {},
       {},
       "unexpected error: " + platform::systemErrorText(abi::errorAccessDenied),
       {iphelper_UDP_TABLE_OWNER_PID_PEER}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    fake.udpCalls.clear();
    fake.udp = [&](std::uint8_t* b, std::uint32_t* size, int) -> platform::Word {
      // The fake notes a call before it runs the script, so the last one in the list is the call
      // being answered.
      if (fake.udpCalls.back().tableClass == iphelper_UDP_TABLE_OWNER_PID)
        return plain.answer(b, size);
      return c.refusal != 0 ? c.refusal : peers.answer(b, size);
    };
    const auto [connections, listeners, err] = iph->GetTablesWithPeers(UDP, IPv4);
    std::vector<std::string> texts[2];
    for (const auto& e : connections) texts[0].push_back(e.String());
    for (const auto& e : listeners) texts[1].push_back(e.String());
    EXPECT_EQ(texts[0], c.connections);
    EXPECT_EQ(texts[1], c.listeners);
    EXPECT_EQ(err.text(), c.err);
    // The classes are compared in the order asked, which shows that the plain class comes second,
    // and only after a refusal.
    std::vector<platform::Word> classes;
    for (const auto& call : fake.udpCalls) classes.push_back(call.tableClass);
    EXPECT_EQ(classes, c.classes);
  }
  // TCP, and the plain query, ask no other class.
  fake.tcpCalls.clear();
  fake.udpCalls.clear();
  EXPECT_FALSE(iph->GetTablesWithPeers(TCP, IPv6).err);
  EXPECT_FALSE(iph->GetTables(UDP, IPv4).err);
  ASSERT_EQ(fake.tcpCalls.size(), 1u);
  EXPECT_EQ(fake.tcpCalls[0].tableClass, iphelper_TCP_TABLE_OWNER_PID_ALL);
  ASSERT_EQ(fake.udpCalls.size(), 1u);
  EXPECT_EQ(fake.udpCalls[0].tableClass, iphelper_UDP_TABLE_OWNER_PID);
}

// Nothing is kept from one query to the next. The script adds a row at each call, and such small
// tables fit at once, so two queries make two calls and see one row and then two.
TEST_F(GetTablesTest, EachQueryMakesItsOwnCall) {
  int rows = 0;
  fake.tcp = [&rows](std::uint8_t* buffer, std::uint32_t* size, int) {
    return tcp4Listeners(buffer, size, static_cast<std::uint32_t>(++rows));
  };
  const auto first = iph->GetTables(TCP, IPv4);
  const auto second = iph->GetTables(TCP, IPv4);
  EXPECT_EQ(first.listeners.size(), 1u);
  EXPECT_EQ(second.listeners.size(), 2u);
  EXPECT_EQ(fake.tcpCalls.size(), 2u);
}

TEST_F(GetTablesTest, RefusesATableThatAnnouncesMoreRowsThanItsBufferHolds) {
  // A UDP row takes 12 bytes and the count word 4. In 4096 bytes, 341 rows fill the buffer
  // exactly, and 342 would need 4108. A request for 4099 bytes leads to a buffer of 4611, where
  // 383 rows need 4600 and 384 need 4612, one byte too many.
  const struct {
    std::uint32_t asked;  // by a 122 answer to the first call; 0: none
    std::uint32_t count;
    const char* err;
  } cases[] = {
      {0, 1000000,
       "unexpected error: the table announces 1000000 rows, more than its 4096 bytes hold"},
      {0, 342, "unexpected error: the table announces 342 rows, more than its 4096 bytes hold"},
      {0, 341, ""},
      // 4611 bytes: 384 rows and 3 bytes, so 383 rows beside the count word.
      {4099, 384, "unexpected error: the table announces 384 rows, more than its 4611 bytes hold"},
      {4099, 383, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    fake.udp = [&c](std::uint8_t* buffer, std::uint32_t* size, int call) -> platform::Word {
      if (c.asked != 0 && call == 1) {
        *size = c.asked;
        return abi::errorInsufficientBuffer;
      }
      // Only the count is written. The check must rest on the buffer's size, because reading the
      // announced rows first would run past its end.
      platform::putLE32(buffer, c.count);  // and two rows of zeros, or more
      return 0;
    };
    fake.udpCalls.clear();
    const auto [connections, listeners, err] = iph->GetTables(UDP, IPv4);
    EXPECT_EQ(err.text(), c.err);
    EXPECT_EQ(listeners.size(), *c.err ? 0u : c.count);
  }
}

// A busy answer also makes the buffer grow when it writes a size larger than the one offered, here
// 5000 against 4096. The second case asks for 2^28 - 4 = 268435452 bytes and is still served,
// unlike the demand for 0xFFFFFFFF above.
TEST_F(GetTablesTest, GrowsToTheSizeThatABusySystemWritesAndJustUnderTheCap) {
  const struct {
    platform::Word result;
    std::uint32_t asked;
  } cases[] = {
      {abi::statusUnsuccessful, 5000},
      {abi::errorInsufficientBuffer, (std::uint32_t{1} << 28) - 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    fake.tcpCalls.clear();
    fake.tcp = [&c](std::uint8_t*, std::uint32_t* size, int call) -> platform::Word {
      // The second call succeeds without writing anything, so the query reads a count of zero and
      // returns empty tables.
      if (call > 1) return 0;
      *size = c.asked;
      return c.result;
    };
    const auto [connections, listeners, err] = iph->GetTables(TCP, IPv6);
    EXPECT_FALSE(err) << err.text();
    ASSERT_EQ(fake.tcpCalls.size(), 2u);
    EXPECT_GE(fake.tcpCalls[1].size, c.asked);
  }
}

TEST_F(GetTablesTest, AnAllocationFailureFailsTheQueryWithTheMemoryText) {
  // The exception leaves through the entry point as if memory had run out during the query.
  // GetTables has to turn it into an error and not let it reach the caller.
  fake.tcp = [](std::uint8_t*, std::uint32_t*, int) -> platform::Word { throw std::bad_alloc(); };
  const auto [connections, listeners, err] = iph->GetTables(TCP, IPv4);
  EXPECT_EQ(err.text(),
            "unexpected error: " + platform::systemErrorText(abi::errorNotEnoughMemory));
  EXPECT_TRUE(connections.empty() && listeners.empty());
}

// A caller's own static initializer may already query a handle.
const Error queriedAtStart = IPHelper().GetTables(TCP, IPv4).err;

// The record of the ways taken, from the library's own entry point where it
// has one; a library without it (Windows') is no less valid a handle.
TEST(WaysTaken, AreTheLibrarysRecordOrAnErrorWhereItKeepsNone) {
  FakeLibrary fake;
  const auto [iph, err] = newWithLoader(fake);
  ASSERT_FALSE(err) << err.text();
  // No script is set yet, so the look-up fails, and the error names the entry point without the
  // "unexpected error" that a failed call gets.
  const Ways none = iph->WaysTaken();
  EXPECT_EQ(none.err.text(), "Failed to find IphelperWaysTaken procedure in iphlpapi.dll: " +
                                 platform::systemErrorText(abi::errorProcNotFound));
  EXPECT_FALSE(iph->GetTables(TCP, IPv4).err);
  std::uint32_t askedSize = 0;
  // The script is set on the handle that has just failed to find the entry point. A look-up that
  // failed must therefore be tried again and not remembered.
  fake.ways = [&askedSize](std::uint8_t* record, std::uint32_t size) -> platform::Word {
    using R = abi::WaysRecord;
    askedSize = size;
    platform::putLE32(record + R::state, abi::waysRefused);
    platform::putLE32(record + R::serves, abi::servesUdpTables | abi::servesOwners);
    platform::putLE32(record + R::tablesByNetlink, 7);
    // The counter is 64 bits wide with its low half first, so a 1 in the upper half gives 2^32 +
    // 7. A reader that took only four bytes would see 7.
    platform::putLE32(record + R::tablesByNetlink + 4, 1);  // 2^32 + 7
    platform::putLE32(record + R::tablesByIterators, 8);
    platform::putLE32(record + R::ownersByScan, 9);
    platform::putLE32(record + R::ownersByIterators, 10);
    std::memset(record + R::reason, 'x', R::reasonSize);  // no end: the field's size ends it
    // Three letters go over the filling and no null after them, so the reason must be read by the
    // size of its field. A read up to a null would run on past the record.
    std::copy_n("why", 3, record + R::reason);
    return abi::errorSuccess;
  };
  const Ways some = iph->WaysTaken();
  ASSERT_FALSE(some.err) << some.err.text();
  EXPECT_EQ(askedSize, abi::WaysRecord::size);
  EXPECT_EQ(some.iterators, IteratorState::Refused);
  EXPECT_EQ(some.reason, "why" + std::string(abi::WaysRecord::reasonSize - 3, 'x'));
  // The bit for TCP tables was left out of serves, so this one flag must be false while the other
  // two are true.
  EXPECT_FALSE(some.tcpTables);
  EXPECT_TRUE(some.udpTables && some.owners);
  EXPECT_EQ(some.tablesByNetlink, (std::uint64_t{1} << 32) + 7);
  EXPECT_EQ(some.tablesByIterators, 8u);
  EXPECT_EQ(some.ownersByScan, 9u);
  EXPECT_EQ(some.ownersByIterators, 10u);
  EXPECT_EQ(StateName(some.iterators), "refused");
  // Here the entry point is found but refuses the call, and the text takes the same form as that
  // of a failed table query.
  fake.ways = [](std::uint8_t*, std::uint32_t) -> platform::Word {
    return abi::errorInvalidParameter;
  };
  EXPECT_EQ(iph->WaysTaken().err.text(),
            "unexpected error: " + platform::systemErrorText(abi::errorInvalidParameter));
  EXPECT_EQ(IPHelper().WaysTaken().err, invalidHandleError());
}

// Static initializers in different source files run in no fixed order. The shared error must
// therefore be ready at its first use and not wait for an initializer of its own file.
TEST(InvalidHandle, IsTheSharedErrorEvenBeforeMain) {
  EXPECT_EQ(queriedAtStart.text(), "IPHelper not initialzed or broken");
  EXPECT_EQ(queriedAtStart, invalidHandleError());
}

TEST(SystemLibrary, ReportsAMissingEntryPointWithTheLibraryName) {
  FakeLibrary fake;
  // The fake finds names it does not know, so even an invented one has to be listed as missing.
  fake.missing = {"Nowhere"};
  auto library = std::make_shared<platform::SystemLibrary>("iphlpapi.dll", fake);
  platform::Procedure procedure(library, "Nowhere");
  EXPECT_EQ(procedure.find().text(), "Failed to find Nowhere procedure in iphlpapi.dll: " +
                                         platform::systemErrorText(abi::errorProcNotFound));
  // A second procedure on the same library is found, so one failed look-up does not spoil the
  // library for others.
  EXPECT_FALSE(platform::Procedure(library, allEntryPoints[0]).find());
}

}  // namespace
}  // namespace iphelper
