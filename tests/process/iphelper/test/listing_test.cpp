// The listing's run through a fake system library.

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "process/iphelper/internal.h"
#include "process/iphelper/test/listing.h"
#include "tests/process/iphelper/fake_library.h"

namespace iphelper {
namespace {

using fakes::FakeLibrary;

class StringSink final : public TextSink {
 public:
  void write(std::string_view piece) override {
    text += piece;
    ++writes;
  }
  std::string text;
  int writes = 0;
};

struct Outcome {
  int status;
  std::string out, err;
};

Outcome list(FakeLibrary& fake) {
  StringSink out, err;
  const int status = runListing(newWithLoader(fake), out, err);
  return {status, out.text, err.text};
}

constexpr const char* emptyListing =
    "TCP4\nConnections:\nListeners:\n\nTCP6\nConnections:\nListeners:\n\nUDP4\n\nUDP6\n";

TEST(Listing, AllTablesEmpty) {
  FakeLibrary fake;
  const auto run = list(fake);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, emptyListing);
  EXPECT_EQ(run.err, "");
}

void putU32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }  // little-endian host

TEST(Listing, WritesEveryTableUnderItsHeadingOneWritePerLine) {
  FakeLibrary fake;
  fake.tcp = [&fake](std::uint8_t* b, std::uint32_t*, int) -> platform::Word {
    if (fake.tcpCalls.back().family == 2) {
      putU32(b, 2);
      const std::uint8_t rows[48] = {5,   0,  0,   0, 192,  0,    2, 10, 0x04, 0x06, 0, 0,
                                     198, 51, 100, 7, 0x01, 0xbb, 0, 0,  0x80, 0x02, 0, 0,
                                     2,   0,  0,   0, 0,    0,    0, 0,  0x01, 0xbd, 0, 0,
                                     0,   0,  0,   0, 0,    0,    0, 0,  4,    0,    0, 0};
      std::memcpy(b + 4, rows, sizeof rows);
    } else {
      putU32(b, 1);
      b[4 + 15] = 1;                       // local ::1
      b[4 + 20] = 0x04, b[4 + 21] = 0x06;  // port 1030
      b[4 + 24 + 15] = 1;                  // remote ::1
      b[4 + 44] = 0, b[4 + 45] = 135;      // port 135
      b[4 + 48] = 5;                       // established
      putU32(b + 4 + 52, 872);
    }
    return 0;
  };
  fake.udp = [&fake](std::uint8_t* b, std::uint32_t*, int) -> platform::Word {
    putU32(b, 1);
    if (fake.udpCalls.back().family == 2) {
      b[4] = 127, b[7] = 1, b[8] = 0, b[9] = 53;
      putU32(b + 12, 0);
    } else {
      b[4 + 20] = 0x01, b[4 + 21] = 0xbb;
      putU32(b + 4 + 24, 4294967295u);
    }
    return 0;
  };
  StringSink out, err;
  EXPECT_EQ(runListing(newWithLoader(fake), out, err), 0);
  EXPECT_EQ(out.text,
            "TCP4\nConnections:\nPID=640 192.0.2.10:1030 <> 198.51.100.7:443\n"
            "Listeners:\nPID=4 0.0.0.0:445 <> <nil>:0\n"
            "\nTCP6\nConnections:\nPID=872 ::1:1030 <> ::1:135\nListeners:\n"
            "\nUDP4\nPID=0 127.0.0.1:53 <> <nil>:0\n"
            "\nUDP6\nPID=4294967295 :::443 <> <nil>:0\n");
  EXPECT_EQ(out.writes, 8 + 5);  // eight headings, five entry lines
}

TEST(Listing, StopsAtTheFirstError) {
  const std::string section1 = "TCP4\nConnections:\nListeners:\n";
  const std::string section2 = "\nTCP6\nConnections:\nListeners:\n";
  const std::string failure = "panic: unexpected error: " + platform::systemErrorText(87) + "\n";
  const struct {
    const char* name;
    bool tcp;
    platform::Word family;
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

TEST(Listing, NothingIsWrittenWhenNewFails) {
  FakeLibrary fake;
  fake.missing = {"GetOwnerModuleFromTcp6Entry"};
  const auto run = list(fake);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "panic: could find proc GetOwnerModuleFromTcp6Entry: Failed to find "
            "GetOwnerModuleFromTcp6Entry procedure in iphlpapi.dll: " +
                platform::systemErrorText(127) + "\n");
}

}  // namespace
}  // namespace iphelper
