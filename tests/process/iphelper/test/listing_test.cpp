// The listing's run through a fake system library.

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process/iphelper/internal.h"
#include "process/iphelper/test/listing.h"
#include "tests/process/iphelper/fake_library.h"
#include "tests/support/table_buffer.h"

namespace iphelper {
namespace {

using fakes::FakeLibrary;

// Keeps the output twice: text joins every write for comparing the whole, while pieces holds each
// write apart, so a test can also see where one write ended and the next began.
class StringSink final : public TextSink {
 public:
  void write(std::string_view piece) override {
    text += piece;
    pieces.emplace_back(piece);
  }
  std::string text;
  std::vector<std::string> pieces;
};

struct Outcome {
  int status;
  std::string out, err;
};

// Hands the result of newWithLoader straight to runListing, errors included, so a failed load
// comes back as a status and error text like a failed table read. The split into writes is dropped
// here; tests that need it call runListing with their own sinks.
Outcome list(FakeLibrary& fake) {
  StringSink out, err;
  const int status = runListing(newWithLoader(fake), out, err);
  return {status, out.text, err.text};
}

// The blank line belongs to the heading after it, so the first heading has none. UDP has no
// connection state, hence no sub-headings.
constexpr const char* emptyListing =
    "TCP4\nConnections:\nListeners:\n\nTCP6\nConnections:\nListeners:\n\nUDP4\n\nUDP6\n";

TEST(Listing, AllTablesEmpty) {
  FakeLibrary fake;
  const auto run = list(fake);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, emptyListing);
  EXPECT_EQ(run.err, "");
}

TEST(Listing, WritesEveryTableUnderItsHeadingOneWritePerLine) {
  using testing::TableBuffer;
  const auto loop6 = testing::ipv6(0, 0, 1);
  auto tcp4 = TableBuffer::of<iphelperTcpRow>(2);
  tcp4.count(2);
  tcp4.tcp4(0, static_cast<std::uint32_t>(TcpState::Established), {192, 0, 2, 10}, 1030,
            {198, 51, 100, 7}, 443, 640);
  tcp4.tcp4(1, iphelper_TCP_STATE_LISTEN, {0, 0, 0, 0}, 445, {}, 0, 4);
  auto tcp6 = TableBuffer::of<iphelperTcp6Row>(1);
  tcp6.count(1);
  tcp6.tcp6(0, static_cast<std::uint32_t>(TcpState::Established), loop6, 0, 1030, loop6, 0, 135,
            872);
  auto udp4 = TableBuffer::of<iphelperUdpRow>(1);
  udp4.count(1);
  udp4.udp4(0, {127, 0, 0, 1}, 53, 0);
  auto udp6 = TableBuffer::of<iphelperUdp6Row>(1);
  udp6.count(1);
  // An all-zero address prints as "::", which with the port's colon gives ":::443". The pid is the
  // largest 32-bit value and would print as -1 if it were treated as signed.
  udp6.udp6(0, {}, 0, 443, 4294967295u);
  FakeLibrary fake;
  // The callback is not told the address family, so it reads it from the call the fake has just
  // recorded. The tables are captured by reference and must outlive the run.
  fake.tcp = [&](std::uint8_t* b, std::uint32_t* size, int) -> platform::Word {
    return (fake.tcpCalls.back().family == abi::afInet ? tcp4 : tcp6).answer(b, size);
  };
  fake.udp = [&](std::uint8_t* b, std::uint32_t* size, int) -> platform::Word {
    return (fake.udpCalls.back().family == abi::afInet ? udp4 : udp6).answer(b, size);
  };
  StringSink out, err;
  EXPECT_EQ(runListing(newWithLoader(fake), out, err), 0);
  EXPECT_EQ(out.text,
            "TCP4\nConnections:\nPID=640 192.0.2.10:1030 <> 198.51.100.7:443\n"
            "Listeners:\nPID=4 0.0.0.0:445 <> <nil>:0\n"
            "\nTCP6\nConnections:\nPID=872 ::1:1030 <> ::1:135\nListeners:\n"
            "\nUDP4\nPID=0 127.0.0.1:53 <> <nil>:0\n"
            "\nUDP6\nPID=4294967295 :::443 <> <nil>:0\n");
  EXPECT_EQ(out.pieces.size(), 8u + 5u);  // eight headings, five entry lines
}

// However long a list, each heading and each entry line is one write of its
// own: one line, more lines than 64 KiB hold, and several thousand.
TEST(Listing, HandsOverEachLineInAWriteOfItsOwnWhateverTheListsLength) {
  // An entry line here has at least 36 characters, so 2200 rows make over 79,000 bytes, past 64
  // KiB.
  for (const std::uint32_t rows : {1u, 2200u, 6000u}) {
    SCOPED_TRACE(rows);
    auto udp4 = testing::TableBuffer::of<iphelperUdpRow>(rows);
    udp4.count(rows);
    for (std::uint32_t i = 0; i < rows; ++i)
      udp4.udp4(i, {10, 0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)},
                static_cast<std::uint16_t>(1000 + i), 100000 + i);
    FakeLibrary fake;
    fake.udp = [&](std::uint8_t* b, std::uint32_t* size, int) -> platform::Word {
      if (fake.udpCalls.back().family == abi::afInet) return udp4.answer(b, size);
      return testing::TableBuffer::of<iphelperUdp6Row>(0).answer(b, size);
    };
    StringSink out, err;
    // Both checks are fatal because the loop below indexes pieces by row.
    ASSERT_EQ(runListing(newWithLoader(fake), out, err), 0);
    // TCP4, its two sub-headings, TCP6 and its two, UDP4, the rows, UDP6.
    ASSERT_EQ(out.pieces.size(), 7u + rows + 1u);
    // Seven headings come before the first UDP4 row, so row i is piece 7 + i.
    for (std::uint32_t i = 0; i < rows; ++i) {
      const std::string expected = "PID=" + std::to_string(100000 + i) + " 10.0." +
                                   std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255) +
                                   ":" + std::to_string(1000 + i) + " <> <nil>:0\n";
      ASSERT_EQ(out.pieces[7 + i], expected) << "row " << i;
    }
    EXPECT_EQ(out.pieces.back(), "\nUDP6\n");
  }
}

TEST(Listing, StopsAtTheFirstError) {
  const std::string section1 = "TCP4\nConnections:\nListeners:\n";
  const std::string section2 = "\nTCP6\nConnections:\nListeners:\n";
  const std::string failure =
      "panic: unexpected error: " + platform::systemErrorText(abi::errorInvalidParameter) + "\n";
  const struct {
    const char* name;
    bool tcp;
    platform::Word family;
    // A table's main heading is written before the table is read, its sub-headings only after, so
    // a failing TCP table leaves "TCP4" without "Connections:".
    std::string out, err;
  } cases[] = {
      {"TCP over IPv4", true, 2, "TCP4\n", failure},
      {"TCP over IPv6", true, 23, section1 + "\nTCP6\n", failure},
      {"UDP over IPv4", false, 2, section1 + section2 + "\nUDP4\n", failure},
      {"UDP over IPv6", false, 23, section1 + section2 + "\nUDP4\n\nUDP6\n", failure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLibrary fake;
    // Only the chosen protocol and family fail. The others answer 0 with buffer and size
    // untouched, which lists as an empty table.
    auto failing = [&fake, &c](std::uint8_t*, std::uint32_t*, int) -> platform::Word {
      const auto& calls = c.tcp ? fake.tcpCalls : fake.udpCalls;
      return calls.back().family == c.family ? 87 : 0;
    };
    (c.tcp ? fake.tcp : fake.udp) = failing;
    const auto run = list(fake);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

// Loading comes before any output, so not even the "TCP4" heading appears.
TEST(Listing, NothingIsWrittenWhenNewFails) {
  FakeLibrary fake;
  fake.missing = {"GetOwnerModuleFromTcp6Entry"};
  const auto run = list(fake);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "panic: could find proc GetOwnerModuleFromTcp6Entry: Failed to find "
            "GetOwnerModuleFromTcp6Entry procedure in iphlpapi.dll: " +
                platform::systemErrorText(abi::errorProcNotFound) + "\n");
}

}  // namespace
}  // namespace iphelper
