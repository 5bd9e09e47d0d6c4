// The Linux library when the kernel's tables fail or misbehave, through a
// stand-in for sock_diag, /proc/net and the owner scan.

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/iphlpapi_abi.h"
#include "platform/linux/library/iphlpapi.h"
#include "platform/linux/library/kept_reads.h"
#include "platform/linux/owners/owner_finder.h"
#include "platform/linux/read/netlink_read.h"
#include "platform/linux/read/skip_search.h"
#include "platform/linux/read/table_reader.h"
#include "process/iphelper/internal.h"
#include "tests/platform/linux/base/fake_source.h"
#include "tests/platform/linux/seccomp.h"
#include "tests/process/iphelper/entry_texts.h"

namespace iphelper::platform::library {
namespace {

using base::OwnerMap;
using base::ScanResult;
using fakes::fillForPartedReads;
using fakes::partedSkipped;
using fakes::socket4;
using kernel::BeforeFill;
using kernel::DumpResult;
using kernel::PortRange;
using kernel::SocketRecord;
using kernel::SocketRecords;
using kernel::Sockets;
using kernel::tcpEstablished;
using kernel::tcpListen;
using kernel::tcpTimeWait;
using read::establishedRun;
using read::maxInterruptedDumps;
using read::maxRereads;

using Texts = std::vector<std::string>;

// A TCP table of every state is two dumps: its listening sockets, then the rest.
constexpr int tcpTableDumps = 2;

int dumpsOf(const fakes::FakeSource& fake, Sockets sockets) {
  return fake.dumpsOf[static_cast<std::size_t>(sockets)];
}

// What a table call of the library gave: its code and, for 0, the texts.
struct Answer {
  std::uint32_t code = 0;
  Texts entries;
};

// A library over a stand-in, with the stand-in made anew for each test (and
// for each case of a table, by reset).
class KernelFaults : public ::testing::Test {
 protected:
  void TearDown() override { reset(); }
  void reset() {
    fake = {};
    library = std::make_unique<KernelLibrary>(fake, [this] { return now; });
  }

  // A TCP table as the module asks for it: a buffer of 4096 bytes first,
  // then the size the library asks for.
  Answer tcp(std::uint32_t family, int tableClass = abi::tcpTableOwnerPidAll) {
    std::vector<std::uint8_t> buffer(4096);
    for (int call = 0; call < 3; ++call) {
      auto size = static_cast<std::uint32_t>(buffer.size());
      const std::uint32_t code = library->tcpTable(buffer.data(), &size, 0, family, tableClass, 0);
      if (code == abi::errorInsufficientBuffer) {
        buffer.resize(size);
        continue;
      }
      if (code != abi::errorSuccess) return {code, {}};
      return {code, testing::texts(decodeTable(TCP, family == abi::afInet ? IPv4 : IPv6, buffer))};
    }
    return {abi::errorInsufficientBuffer, {}};
  }
  Answer tcp4(int tableClass = abi::tcpTableOwnerPidAll) { return tcp(abi::afInet, tableClass); }
  Answer tcp6() { return tcp(abi::afInet6); }

  // A table call from a thread of its own.
  Answer tcp4FromAnotherThread() {
    Answer answer;
    std::thread([&] { answer = tcp4(); }).join();
    return answer;
  }

  fakes::FakeSource fake;
  KernelLibrary::Clock::time_point now{};  // the library's clock, advanced by hand
  std::unique_ptr<KernelLibrary> library =
      std::make_unique<KernelLibrary>(fake, [this] { return now; });
};

constexpr std::uint32_t noOwner = 0xfffffff0;
constexpr std::uint32_t holderPid = 4242;

TEST_F(KernelFaults, FallBackOrFailWholeNeverWithAPartTable) {
  const SocketRecords two = {socket4(22, tcpListen, noOwner),
                             socket4(40000, tcpEstablished, noOwner + 1, 22)};
  const Texts twoTexts = {"PID=0 127.0.0.1:40000 <> 127.0.0.2:22", "PID=0 127.0.0.1:22 <> <nil>:0"};
  const struct {
    const char* name;
    SocketRecords dumped;
    int dumpError;
    bool refused;
    SocketRecords procNet;
    int procNetError;
    Texts entries;
    std::uint32_t code;
    int tableClass = abi::tcpTableOwnerPidAll;
  } cases[] = {
      {"dump answers", two, 0, false, {}, 0, twoTexts, abi::errorSuccess},
      {"netlink refused: the listeners alone of /proc/net, which has every state",
       {},
       EPERM,
       true,
       two,
       0,
       {"PID=0 127.0.0.1:22 <> <nil>:0"},
       abi::errorSuccess,
       abi::tcpTableOwnerPidListener},
      {"no diagnostics for the protocol: /proc/net",
       {},
       ENOENT,
       false,
       two,
       0,
       twoTexts,
       abi::errorSuccess},
      {"no sock_diag at all: /proc/net",
       {},
       EPROTONOSUPPORT,
       false,
       two,
       0,
       twoTexts,
       abi::errorSuccess},
      {"netlink socket refused: /proc/net", {}, EPERM, true, two, 0, twoTexts, abi::errorSuccess},
      {"netlink socket refused for access: /proc/net",
       {},
       EACCES,
       true,
       two,
       0,
       twoTexts,
       abi::errorSuccess},
      {"half a dump, then no diagnostics: /proc/net alone",
       two,
       EOPNOTSUPP,
       false,
       {two[0]},
       0,
       {"PID=0 127.0.0.1:22 <> <nil>:0"},
       abi::errorSuccess},
      {"/proc/net unreadable too", {}, ENOENT, false, {}, EACCES, {}, abi::errorAccessDenied},
      {"/proc/net missing too", {}, ENOENT, false, {}, ENOENT, {}, abi::errorFileNotFound},
      {"/proc/net malformed", {}, ENOENT, false, {}, EPROTO, {}, abi::errorGenFailure},
      {"refused half way", two, EACCES, false, {}, 0, {}, abi::errorAccessDenied},
      {"dump refused", {}, EPERM, false, {}, 0, {}, abi::errorAccessDenied},
      {"no netlink for the address family: /proc/net",
       {},
       EAFNOSUPPORT,
       false,
       two,
       0,
       twoTexts,
       abi::errorSuccess},
      {"netlink refused, /proc/net missing: the refusal",
       {},
       EPERM,
       true,
       {},
       ENOENT,
       {},
       abi::errorAccessDenied},
      {"out of memory", {}, ENOMEM, false, {}, 0, {}, abi::errorNotEnoughMemory},
      {"out of buffers", {}, ENOBUFS, false, {}, 0, {}, abi::errorNotEnoughMemory},
      {"out of descriptors", {}, EMFILE, false, {}, 0, {}, abi::wsaTooManyOpenFiles},
      {"out of descriptors system-wide", {}, ENFILE, false, {}, 0, {}, abi::wsaTooManyOpenFiles},
      {"malformed reply", two, EPROTO, false, {}, 0, {}, abi::errorGenFailure},
      {"truncated datagram", {}, EMSGSIZE, false, {}, 0, {}, abi::errorGenFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    fake.dumped = c.dumped;
    fake.dumpError = c.dumpError;
    fake.refused = c.refused;
    fake.procNetSockets = c.procNet;
    fake.procNetError = c.procNetError;
    const Answer answer = tcp4(c.tableClass);
    EXPECT_EQ(answer.code, c.code);
    EXPECT_EQ(answer.entries, c.entries);
  }
}

// A way before the library's own that cannot serve a call (not loaded, or
// failing midway) sends it on whole: what it handed over is dropped, and the
// call reads its table, or finds its owners, the next way; each call takes
// its way anew.
TEST_F(KernelFaults, AWayThatCannotServeACallSendsItWholeToTheNext) {
  constexpr std::uint32_t inode = 77;
  struct Reader final : read::TableReader {
    std::vector<bool> serves;  // by call
    mutable fakes::Calls calls;
    read::ReadEnd read(const read::Table&, const std::function<void(const SocketRecord&)>& add,
                       const std::function<void()>&) const override {
      const int call = ++calls;
      add(socket4(9, tcpListen, inode));  // then it fails, or the table is whole
      return {0, !serves[static_cast<std::size_t>(call - 1)]};
    }
  };
  struct Finder final : owners::OwnerFinder {
    std::vector<bool> serves;  // by call
    mutable fakes::Calls calls;
    struct Search final : owners::OwnerSearch {
      bool serves = false;
      void tableOwned() noexcept override {}
      owners::FoundOwners finish(std::span<const std::uint32_t>) override {
        if (!serves) return {nullptr, false, 0, true};
        return {std::make_shared<const OwnerMap>(OwnerMap::Holders{{inode, 7777, 3}})};
      }
    };
    std::unique_ptr<owners::OwnerSearch> begin(std::shared_ptr<const OwnerMap>) const override {
      auto search = std::make_unique<Search>();
      search->serves = serves[static_cast<std::size_t>(++calls - 1)];
      return search;
    }
  };
  const struct {
    const char* name;
    std::vector<bool> readerServes, finderServes;
    std::vector<Texts> calls;
  } cases[] = {
      {"the reader fails midway", {false}, {true}, {{"PID=7777 127.0.0.1:22 <> <nil>:0"}}},
      {"the finder cannot serve", {true}, {false}, {{"PID=4242 127.0.0.1:9 <> <nil>:0"}}},
      {"the reader serves the second call alone",
       {false, true},
       {false, false},
       {{"PID=4242 127.0.0.1:22 <> <nil>:0"}, {"PID=4242 127.0.0.1:9 <> <nil>:0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    fake.dumped = {socket4(22, tcpListen, inode)};
    fake.holders = {OwnerMap::Holder{inode, holderPid, 3}};
    Reader reader;
    reader.serves = c.readerServes;
    Finder finder;
    finder.serves = c.finderServes;
    library = std::make_unique<KernelLibrary>(
        fake, [this] { return now; }, Ways{{&reader}, {&finder}});
    for (const Texts& entries : c.calls) EXPECT_EQ(tcp4().entries, entries);
    const auto readerCalls = static_cast<int>(c.readerServes.size());
    const auto served =
        static_cast<int>(std::count(c.readerServes.begin(), c.readerServes.end(), true));
    EXPECT_EQ(fake.dumps, (readerCalls - served) * tcpTableDumps);
    reset();  // before the ways go
  }
}

SocketRecord socket6(std::uint16_t port, std::uint32_t inode) {
  SocketRecord s;
  s.family = AF_INET6;
  s.local[15] = 1;
  s.localPort = port;
  s.state = tcpListen;
  s.inode = inode;
  return s;
}

// Each call reads its own table in the caller's namespace: what changed
// since the other family's call, even a moment before, is in the answer.
TEST_F(KernelFaults, EachTcpCallReadsItsOwnTable) {
  const SocketRecord v4 = socket4(22, tcpListen, noOwner), v6 = socket6(23, noOwner + 1);
  const SocketRecord late4 = socket4(80, tcpListen, noOwner + 2), late6 = socket6(81, noOwner + 3);
  enum Change { opened, closed, namespaceChanged };
  const struct {
    const char* name;
    bool firstIPv4;
    Change change;
    Texts second;
  } cases[] = {
      {"IPv4 then IPv6, opened between",
       true,
       opened,
       {"PID=0 ::1:23 <> <nil>:0", "PID=0 ::1:81 <> <nil>:0"}},
      {"IPv4 then IPv6, closed between", true, closed, {}},
      {"IPv4 then IPv6, namespace changed between",
       true,
       namespaceChanged,
       {"PID=0 ::1:81 <> <nil>:0"}},
      {"IPv6 then IPv4, opened between",
       false,
       opened,
       {"PID=0 127.0.0.1:22 <> <nil>:0", "PID=0 127.0.0.1:80 <> <nil>:0"}},
      {"IPv6 then IPv4, closed between", false, closed, {}},
      {"IPv6 then IPv4, namespace changed between",
       false,
       namespaceChanged,
       {"PID=0 127.0.0.1:80 <> <nil>:0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    fake.dumped = {v4, v6};
    EXPECT_EQ((c.firstIPv4 ? tcp4() : tcp6()).code, abi::errorSuccess);
    switch (c.change) {
      case opened: fake.dumped = {v4, v6, late4, late6}; break;
      case closed: fake.dumped = {c.firstIPv4 ? v4 : v6}; break;
      case namespaceChanged:
        fake.networkId = 2;
        fake.dumped = {late4, late6};
        break;
    }
    now += std::chrono::milliseconds(1);
    EXPECT_EQ((c.firstIPv4 ? tcp6() : tcp4()).entries, c.second);
    EXPECT_EQ(fake.dumps, 2 * tcpTableDumps);
  }
}

// What a call keeps for the next is taken only by its rules: the table of a
// 122 answer by its retry (same table, thread and namespace, within its age,
// once); the last scan's owners by any call of that namespace within their
// age, and only where each row's one still holds its socket.
TEST_F(KernelFaults, WhatACallKeepsIsTakenOnlyByItsRules) {
  constexpr std::uint32_t listener = noOwner, parent = 4242, child = 4343;
  const auto parentHolds = OwnerMap::Holder{listener, parent, 3};
  const auto childHolds = OwnerMap::Holder{listener, child, 5};
  const SocketRecord late = socket4(80, tcpListen, noOwner + 1);
  const auto lateHolder = OwnerMap::Holder{noOwner + 1, parent, 4};
  // A socket in no TCP table, under the descriptor number the parent held the listener by.
  const auto parentHoldsAnother = OwnerMap::Holder{noOwner + 7, parent, 3};
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  enum Between {
    nothing,
    parentForksAndCloses,
    parentExitsPidReused,
    descriptorReopened,
    socketOpened,
    ownerAppears,
    otherNamespace
  };
  const struct {
    const char* name;
    bool firstOwned, childHoldsToo;
    Between between;
    milliseconds pause;
    Texts second;
    int scans, checks;
  } cases[] = {
      {"owners young and still held: checked, not scanned",
       true,
       false,
       nothing,
       milliseconds(999),
       {"PID=4242 127.0.0.1:22 <> <nil>:0"},
       1,
       1},
      {"owners held over a second later: checked, not scanned",
       true,
       false,
       nothing,
       seconds(5),
       {"PID=4242 127.0.0.1:22 <> <nil>:0"},
       1,
       1},
      {"owners held just within their age: checked, not scanned",
       true,
       false,
       nothing,
       KeptReads::ownersMaxAge - milliseconds(1),
       {"PID=4242 127.0.0.1:22 <> <nil>:0"},
       1,
       1},
      {"owners as old as their age: scanned again",
       true,
       false,
       nothing,
       KeptReads::ownersMaxAge,
       {"PID=4242 127.0.0.1:22 <> <nil>:0"},
       2,
       0},
      {"the owner forked and closed its copy: the child",
       true,
       false,
       parentForksAndCloses,
       seconds(2),
       {"PID=4343 127.0.0.1:22 <> <nil>:0"},
       2,
       1},
      {"the owner exited and its pid holds another socket by its number: the other holder",
       true,
       true,
       parentExitsPidReused,
       seconds(2),
       {"PID=4343 127.0.0.1:22 <> <nil>:0"},
       2,
       1},
      {"the owner closed its descriptor and opened another socket under it: the other holder",
       true,
       true,
       descriptorReopened,
       seconds(2),
       {"PID=4343 127.0.0.1:22 <> <nil>:0"},
       2,
       1},
      {"a socket opened since the scan: scanned for",
       true,
       false,
       socketOpened,
       seconds(2),
       {"PID=4242 127.0.0.1:22 <> <nil>:0", "PID=4242 127.0.0.1:80 <> <nil>:0"},
       2,
       0},
      {"no owner at the scan, one now: scanned again",
       false,
       false,
       ownerAppears,
       seconds(2),
       {"PID=4242 127.0.0.1:22 <> <nil>:0"},
       2,
       0},
      {"another namespace: its own scan",
       true,
       false,
       otherNamespace,
       milliseconds(1),
       {"PID=4242 127.0.0.1:22 <> <nil>:0"},
       2,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    fake.dumped = {socket4(22, tcpListen, listener)};
    if (c.firstOwned) fake.holders = {parentHolds};
    if (c.childHoldsToo) fake.holders.push_back(childHolds);
    EXPECT_EQ(tcp4().entries, (Texts{c.firstOwned ? "PID=4242 127.0.0.1:22 <> <nil>:0"
                                                  : "PID=0 127.0.0.1:22 <> <nil>:0"}));
    switch (c.between) {
      case nothing: break;
      case parentForksAndCloses: fake.holders = {childHolds}; break;
      case parentExitsPidReused:  // another process with its pid, or the parent itself:
      case descriptorReopened:    // descriptor 3 of that pid is another socket now
        fake.holders = {childHolds, parentHoldsAnother};
        break;
      case socketOpened:
        fake.dumped.push_back(late);
        fake.holders.push_back(lateHolder);
        break;
      case ownerAppears: fake.holders = {parentHolds}; break;
      case otherNamespace: fake.networkId = 2; break;
    }
    now += c.pause;
    EXPECT_EQ(tcp4().entries, c.second);
    EXPECT_EQ(fake.scans, c.scans);
    EXPECT_EQ(fake.checks, c.checks);
  }

  // A check that passes leaves the owners as old as their scan: a lower pid
  // that came to hold the socket meanwhile (its descriptor passed to it) is
  // named by the first scan at their age, and not before.
  reset();
  constexpr std::uint32_t lower = 4141;
  fake.dumped = {socket4(22, tcpListen, listener)};
  fake.holders = {parentHolds};
  EXPECT_EQ(tcp4().code, abi::errorSuccess);
  fake.holders.push_back(OwnerMap::Holder{listener, lower, 7});
  for (const milliseconds pause :
       {milliseconds(1000), milliseconds(1000), KeptReads::ownersMaxAge - milliseconds(2000)}) {
    now += pause;
    const bool aged = pause == KeptReads::ownersMaxAge - milliseconds(2000);
    SCOPED_TRACE(aged ? "at the owners' age" : "within the owners' age");
    EXPECT_EQ(tcp4().entries, (Texts{aged ? "PID=4141 127.0.0.1:22 <> <nil>:0"
                                          : "PID=4242 127.0.0.1:22 <> <nil>:0"}));
    EXPECT_EQ(fake.scans, aged ? 2 : 1);
  }

  // Only the rows' holders are checked, each once a call: other sockets of
  // the last scan, of any kind, closed since, do not spoil the check, and the
  // call of each family checks its own rows.
  reset();
  fake.dumped = {socket4(22, tcpListen, listener), socket6(23, noOwner + 2)};
  fake.holders = {parentHolds, OwnerMap::Holder{noOwner + 2, parent, 8},
                  OwnerMap::Holder{noOwner + 5, parent, 9},
                  OwnerMap::Holder{noOwner + 6, parent, 10}};
  EXPECT_EQ(tcp4().code, abi::errorSuccess);
  fake.holders.pop_back();                       // the other TCP socket closed, never in the table
  fake.holders.erase(fake.holders.begin() + 2);  // and the UDP socket
  now += seconds(2);
  EXPECT_EQ(tcp4().entries, (Texts{"PID=4242 127.0.0.1:22 <> <nil>:0"}));
  EXPECT_EQ(tcp6().entries, (Texts{"PID=4242 ::1:23 <> <nil>:0"}));
  EXPECT_EQ(fake.scans, 1);
  EXPECT_EQ(fake.checks, 2);
  EXPECT_EQ(fake.checkedHolders, 2);

  // The table of a 122 answer.
  enum Retry { sameThread, otherThread, otherNamespaceRetry, secondSmallBuffer };
  const struct {
    const char* name;
    Retry retry;
    milliseconds pause;
    int reads;
  } kept[] = {
      {"retried at once: not read again", sameThread, milliseconds(0), 1},
      {"retried just within its age", sameThread, KeptReads::tableMaxAge - milliseconds(1), 1},
      {"retried at its age: read again", sameThread, KeptReads::tableMaxAge, 2},
      {"asked for by another thread: read again", otherThread, milliseconds(0), 2},
      {"asked for in another namespace: read again", otherNamespaceRetry, milliseconds(0), 2},
      {"a second 122 keeps its age", secondSmallBuffer, KeptReads::tableMaxAge * 6 / 10, 2},
  };
  for (const auto& c : kept) {
    SCOPED_TRACE(c.name);
    reset();
    for (std::uint16_t p = 1; p <= 300; ++p) fake.dumped.push_back(socket4(p, tcpListen, 0));
    std::vector<std::uint8_t> small(16);
    std::uint32_t size = 16;
    ASSERT_EQ(library->tcpTable(small.data(), &size, 0, abi::afInet, abi::tcpTableOwnerPidAll, 0),
              abi::errorInsufficientBuffer);
    now += c.pause;
    if (c.retry == secondSmallBuffer) {
      std::uint32_t again = 16;
      ASSERT_EQ(
          library->tcpTable(small.data(), &again, 0, abi::afInet, abi::tcpTableOwnerPidAll, 0),
          abi::errorInsufficientBuffer);
      now += c.pause;
    }
    if (c.retry == otherNamespaceRetry) fake.networkId = 2;
    const Answer answer = c.retry == otherThread ? tcp4FromAnotherThread() : tcp4();
    EXPECT_EQ(answer.entries.size(), 300u);
    EXPECT_EQ(fake.dumps, c.reads * tcpTableDumps);
  }
}

// A read starts the scan at its first owned socket, beside the rest of it,
// and one scan serves. A failed read ends the scan it started.
TEST_F(KernelFaults, ATableIsScannedForOwnersWhileItIsRead) {
  const std::size_t count = 600;
  for (std::uint16_t p = 1; p <= count; ++p) {
    fake.dumped.push_back(socket4(p, tcpListen, noOwner - p));
  }
  fake.holders = OwnerMap::Holders{OwnerMap::Holder{noOwner - 7, holderPid}};
  const Answer answer = tcp4();
  ASSERT_EQ(answer.entries.size(), count);
  EXPECT_EQ(
      std::count(answer.entries.begin(), answer.entries.end(), "PID=4242 127.0.0.1:7 <> <nil>:0"),
      1);
  EXPECT_EQ(fake.scans, 1);
  EXPECT_EQ(dumpsOf(fake, Sockets::listening), 2);  // and the read behind it, which agrees
  EXPECT_EQ(dumpsOf(fake, Sockets::notListening), 1);

  reset();
  for (std::uint16_t p = 1; p <= count; ++p) fake.dumped.push_back(socket4(p, tcpListen, p));
  fake.dumpError = ENOMEM;
  EXPECT_EQ(tcp4().code, abi::errorNotEnoughMemory);
}

TEST_F(KernelFaults, ASocketSeenTwiceIsListedOnce) {
  fake.dumped = {socket4(22, tcpListen, noOwner), socket4(5000, tcpTimeWait, 0, 80),
                 socket4(22, tcpListen, noOwner),    // the same inode again
                 socket4(5000, tcpTimeWait, 0, 80),  // the same TIME_WAIT pair again
                 socket4(5001, tcpTimeWait, 0, 80)};
  EXPECT_EQ(tcp4().entries,
            (Texts{"PID=0 127.0.0.1:5000 <> 127.0.0.2:80", "PID=0 127.0.0.1:5001 <> 127.0.0.2:80",
                   "PID=0 127.0.0.1:22 <> <nil>:0"}));
  EXPECT_EQ(fake.dumps, tcpTableDumps);
}

// A dump that resumes inside a hash bucket after a socket before it left can
// skip a socket that stays; the socket that left was shown and is gone from
// the next read. So a dump in parts is read again until a read shows what the
// read before it showed, and every socket that any read showed is listed once.
// A dump in one part skips nothing and is not read again, whatever sockets
// readable processes hold (one that is not bound is in no table).
TEST_F(KernelFaults, ADumpInPartsIsReadAgainUntilTwoReadsAgree) {
  constexpr std::uint32_t skipped = 9001, unbound = 9002;
  const SocketRecord skippedSocket = socket4(7000, tcpListen, skipped);
  const Texts firstDump = {"PID=0 127.0.0.1:5000 <> 127.0.0.2:80", "PID=0 127.0.0.1:22 <> <nil>:0"};
  Texts withSkipped = firstDump;
  withSkipped.emplace_back("PID=4242 127.0.0.1:7000 <> <nil>:0");
  SocketRecords connections;  // more than the kernel hands over of a bucket at once
  Texts withConnections = firstDump;
  for (std::uint16_t p = 1; p <= establishedRun; ++p) {
    connections.push_back(socket4(static_cast<std::uint16_t>(6000 + p), tcpTimeWait, 0, 80));
    withConnections.push_back("PID=0 127.0.0.1:" + std::to_string(6000 + p) + " <> 127.0.0.2:80");
  }
  const SocketRecord skippedConnection = socket4(7000, tcpEstablished, skipped, 443);
  // A connection that the first read shows established and the reads after
  // it in TIME_WAIT: one connection, listed as first seen.
  const SocketRecord closing = socket4(5002, tcpEstablished, unbound + 1, 80);
  const SocketRecord closed = socket4(5002, tcpTimeWait, 0, 80);
  Texts withClosing = firstDump;
  withClosing.emplace_back("PID=0 127.0.0.1:5002 <> 127.0.0.2:80");
  Texts withSkippedConnection = firstDump;
  withSkippedConnection.emplace_back("PID=4242 127.0.0.1:7000 <> 127.0.0.2:443");
  constexpr int all = abi::tcpTableOwnerPidAll;
  const struct {
    const char* name;
    int tableClass;
    bool inParts;
    SocketRecords fromSecondDump, more;
    Texts entries;
    int listeningDumps, otherDumps;  // 0: not asked for
    SocketRecords onlyInFirstDump = {};
  } cases[] = {
      // The first, one that shows the socket, one that agrees with it.
      {"skipped by the first read", all, true, {skippedSocket}, {}, withSkipped, 3, 2},
      {"shown twice by the second read",
       all,
       true,
       {skippedSocket, skippedSocket},
       {},
       withSkipped,
       3,
       2},
      {"skipped by no read", all, true, {}, {}, firstDump, 2, 2},
      {"a connection skipped", all, true, {skippedConnection}, {}, withSkippedConnection, 2, 3},
      {"listeners asked for: the rest not read",
       abi::tcpTableOwnerPidListener,
       true,
       {skippedConnection},
       {},
       {"PID=0 127.0.0.1:22 <> <nil>:0"},
       2,
       0},
      {"a connection closed between two reads",
       all,
       true,
       {closed},
       {},
       withClosing,
       2,
       3,
       {closing}},
      {"in one part", all, false, {skippedSocket}, {}, firstDump, 1, 1},
      {"in one part, past one run of connections",
       all,
       false,
       {},
       connections,
       withConnections,
       1,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    fake.dumped = {socket4(22, tcpListen, noOwner), socket4(5000, tcpTimeWait, 0, 80)};
    fake.dumped.insert(fake.dumped.end(), c.more.begin(), c.more.end());
    fake.inParts = c.inParts;
    fake.fromSecondDump = c.fromSecondDump;
    fake.onlyInFirstDump = c.onlyInFirstDump;
    fake.holders = OwnerMap::Holders{OwnerMap::Holder{skipped, holderPid},
                                     OwnerMap::Holder{unbound, holderPid}};
    auto entries = tcp4(c.tableClass).entries;
    auto expected = c.entries;
    std::sort(entries.begin(), entries.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries, expected);
    EXPECT_EQ(dumpsOf(fake, Sockets::listening), c.listeningDumps);
    EXPECT_EQ(dumpsOf(fake, Sockets::notListening), c.otherDumps);
  }
}

// A table longer than one datagram is read a second time beside the first,
// behind it: where the two agree socket for socket, no more reads; where the
// second shows what the first did not, it is the first read after the first,
// and the reads after it go on as for any table in parts.
TEST_F(KernelFaults, ALongTableIsReadAgainBesideItsFirstRead) {
  constexpr std::uint32_t skipped = 9001;
  const struct {
    const char* name;
    SocketRecords fromSecondDump;
    std::size_t entries;
    int listeningDumps;
  } cases[] = {
      {"quiet", {}, 600, 2},
      // The read behind shows the socket, one after it agrees.
      {"one socket skipped by the first read", {socket4(7000, tcpListen, skipped)}, 601, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    for (std::uint16_t p = 1; p <= 600; ++p) fake.dumped.push_back(socket4(p, tcpListen, p));
    fake.inParts = true;
    fake.fromSecondDump = c.fromSecondDump;
    EXPECT_EQ(tcp4().entries.size(), c.entries);
    EXPECT_EQ(dumpsOf(fake, Sockets::listening), c.listeningDumps);
    EXPECT_EQ(dumpsOf(fake, Sockets::notListening), 1);
  }
}

// The library's own threads take none of the caller's signals: each starts
// with every signal held back, so that an interval timer's SIGALRM or a
// terminal's SIGINT goes to the caller's threads; the caller's own mask is
// as it was. Seen from the scan beside the read, the read behind the first
// and the parts of the reads after it.
TEST_F(KernelFaults, TheLibrarysThreadsTakeNoneOfTheCallersSignals) {
  // Signals a caller takes: a terminal's, an interval timer's, its own, a child's.
  static constexpr std::array callerSignals{SIGINT, SIGTERM, SIGALRM, SIGUSR1, SIGCHLD};
  struct Source final : fakes::FakeSource {
    mutable std::mutex mutex;
    mutable std::vector<std::pair<pid_t, bool>> seen;  // a thread, and whether it held all back
    void note() const {
      sigset_t now;
      pthread_sigmask(SIG_BLOCK, nullptr, &now);
      bool held = true;
      for (const int s : callerSignals) {
        held = held && sigismember(&now, s) == 1;
      }
      const std::lock_guard lock(mutex);
      seen.emplace_back(gettid(), held);
    }
    ScanResult scanOwners() const override {
      note();
      return FakeSource::scanOwners();
    }
    DumpResult dumpInBatches(std::uint8_t family, std::uint8_t protocol, Sockets sockets,
                             std::size_t batchBytes, PortRange ports,
                             const std::function<void(const SocketRecord&)>& each,
                             const BeforeFill& beforeFill) const override {
      note();
      return FakeSource::dumpInBatches(family, protocol, sockets, batchBytes, ports, each,
                                       beforeFill);
    }
  };
  sigset_t callers;
  sigemptyset(&callers);
  for (const int s : callerSignals) sigaddset(&callers, s);
  ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &callers, nullptr), 0);
  Source source;
  fillForPartedReads(source);
  library = std::make_unique<KernelLibrary>(source, [this] { return now; });
  EXPECT_EQ(tcp4().code, abi::errorSuccess);
  std::size_t others = 0;
  for (const auto& [thread, held] : source.seen) {
    if (thread == gettid()) continue;
    ++others;
    EXPECT_TRUE(held) << "thread " << thread;
  }
  EXPECT_GE(others, 3u);  // the scan, the read behind, a part
  sigset_t after;
  pthread_sigmask(SIG_BLOCK, nullptr, &after);
  for (const int s : callerSignals) EXPECT_EQ(sigismember(&after, s), 0);
  reset();  // before `source` goes
}

// A read that fails or throws midway while the read behind the first runs
// ends the call at once, neither read left waiting for the other: a failed
// first read is the call's error; a failed read behind leaves the first
// read's table, checked by the reads after it.
TEST_F(KernelFaults, AReadThatFailsBesideTheReadBehindEndsTheCall) {
  constexpr int throws = -1;
  struct Source final : fakes::FakeSource {
    int failingDump = 0;  // this dump hands its sockets, then fails with `failure`
    int failure = 0;
    mutable fakes::Calls calls;
    DumpResult dump(std::uint8_t family, std::uint8_t protocol, Sockets sockets,
                    const std::function<void(const SocketRecord&)>& each) const override {
      const int call = ++calls;  // the first read's is 1: the read behind starts within it
      const DumpResult result = FakeSource::dump(family, protocol, sockets, each);
      if (call != failingDump) return result;
      if (failure == throws) throw std::bad_alloc();
      return {failure};
    }
  };
  const struct {
    const char* name;
    int failingDump, failure;
    std::uint32_t code;
    std::size_t entries;
  } cases[] = {
      {"the first read fails", 1, EPROTO, abi::errorGenFailure, 0},
      {"the first read throws", 1, throws, abi::errorNotEnoughMemory, 0},
      {"the read behind fails", 2, EPROTO, abi::errorSuccess, 600},
      {"the read behind throws", 2, throws, abi::errorSuccess, 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Source source;
    for (std::uint16_t p = 1; p <= 600; ++p) source.dumped.push_back(socket4(p, tcpListen, p));
    source.inParts = true;
    source.failingDump = c.failingDump;
    source.failure = c.failure;
    library = std::make_unique<KernelLibrary>(source, [this] { return now; });
    const Answer answer = tcp4();
    EXPECT_EQ(answer.code, c.code);
    EXPECT_EQ(answer.entries.size(), c.entries);
    EXPECT_GE(source.calls, 2);  // the read behind ran
    reset();                     // before `source` goes
  }
}

// /proc/net comes a page of text at a time, and the kernel finds where to go
// on by counting sockets from the start of its table again: when one before
// that place leaves meanwhile, the text skips a socket that stayed. A text in
// more than one piece is read again until two reads agree; one in a single
// piece skipped nothing.
TEST_F(KernelFaults, ProcNetInPiecesIsReadAgainUntilTwoReadsAgree) {
  constexpr std::uint32_t skipped = 9001;
  const SocketRecord skippedSocket = socket4(7000, tcpListen, skipped);
  const Texts firstRead = {"PID=0 127.0.0.1:22 <> <nil>:0"};
  Texts withSkipped = firstRead;
  withSkipped.emplace_back("PID=4242 127.0.0.1:7000 <> <nil>:0");
  const struct {
    const char* name;
    bool inPieces;
    SocketRecords fromSecondRead;
    Texts entries;
    int reads;
  } cases[] = {
      // The first, one that shows the socket, one that agrees with it.
      {"skipped by the first read", true, {skippedSocket}, withSkipped, 3},
      {"shown twice by the second read", true, {skippedSocket, skippedSocket}, withSkipped, 3},
      {"skipped by no read", true, {}, firstRead, 2},
      {"in one piece", false, {skippedSocket}, firstRead, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    fake.dumpError = EPERM;  // netlink refused: the table comes from /proc/net
    fake.refused = true;
    fake.procNetSockets = {socket4(22, tcpListen, noOwner)};
    fake.procNetInPieces = c.inPieces;
    fake.procNetFromSecondRead = c.fromSecondRead;
    fake.holders = OwnerMap::Holders{OwnerMap::Holder{skipped, holderPid}};
    auto entries = tcp4().entries;
    auto expected = c.entries;
    std::sort(entries.begin(), entries.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries, expected);
    EXPECT_EQ(fake.procNetReads, c.reads);
  }
}

// Where every read shows a socket that the one before did not, the reads
// stop after a bounded number, and every socket shown is listed once.
TEST_F(KernelFaults, ReadsOfAChurningTableAreBounded) {
  fake.dumped = {socket4(22, tcpListen, noOwner)};
  fake.inParts = true;
  fake.churns = true;
  const auto entries = tcp4().entries;
  EXPECT_EQ(dumpsOf(fake, Sockets::listening), 1 + maxRereads);
  ASSERT_EQ(entries.size(), 1u + 1 + maxRereads) << ::testing::PrintToString(entries);
  for (int dump = 1; dump <= 1 + maxRereads; ++dump) {
    EXPECT_EQ(std::count(entries.begin(), entries.end(),
                         "PID=0 127.0.0.1:" + std::to_string(60000 + dump) + " <> <nil>:0"),
              1);
  }
}

TEST_F(KernelFaults, AnInterruptedDumpIsTakenAgainABoundedNumberOfTimes) {
  const struct {
    const char* name;
    int interrupted;
    int reads;
  } cases[] = {
      {"once", 1, 2},
      {"every time: the last one is kept", 100, maxInterruptedDumps},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    fake.dumped = {socket4(22, tcpListen, noOwner)};
    fake.interruptedDumps = c.interrupted;
    EXPECT_EQ(tcp4().entries, (Texts{"PID=0 127.0.0.1:22 <> <nil>:0"}));
    EXPECT_EQ(fake.dumps, c.reads * tcpTableDumps);
  }
}

TEST_F(KernelFaults, ATableThatDidNotFitIsNotDumpedAgainForTheRetry) {
  for (std::uint16_t p = 1; p <= 300; ++p) fake.dumped.push_back(socket4(p, tcpListen, 0));
  EXPECT_EQ(tcp4().entries.size(), 300u);
  // 7204 bytes: 122 for the first 4096, then the same table
  EXPECT_EQ(fake.dumps, tcpTableDumps);
}

// No exception leaves the library: a failed allocation anywhere in a call
// makes it answer 8.
TEST_F(KernelFaults, AFailedAllocationIsNotEnoughMemory) {
  const struct {
    const char* name;
    bool dumpThrows, scanThrows;
  } cases[] = {{"in the dump", true, false}, {"in the owner scan", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    fake.dumped = {socket4(22, tcpListen, noOwner)};
    fake.dumpThrows = c.dumpThrows;
    fake.scanThrows = c.scanThrows;
    EXPECT_EQ(tcp4().code, abi::errorNotEnoughMemory);
  }
}

// A scan that could not read every process fails the call, and its part of a
// map is not kept: the next call scans again. A scan that ran out of
// descriptors beside the dump is made again alone before the call fails.
TEST_F(KernelFaults, AnIncompleteScanFailsTheCallAndIsNotKept) {
  const struct {
    int error;
    std::uint32_t code;
    int failedScans;
  } cases[] = {
      {EMFILE, abi::wsaTooManyOpenFiles, 2},
      {ENFILE, abi::wsaTooManyOpenFiles, 2},
      {ENOMEM, abi::errorNotEnoughMemory, 1},
      {EPERM, abi::errorAccessDenied, 1},   // readlinkat or getdents64 refused
      {ENOENT, abi::errorFileNotFound, 1},  // no process file system on /proc
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    reset();
    fake.dumped = {socket4(22, tcpListen, noOwner)};
    fake.scanError = c.error;
    EXPECT_EQ(tcp4().code, c.code);
    EXPECT_EQ(fake.scans, c.failedScans);
    fake.scanError = 0;
    fake.holders = OwnerMap::Holders{OwnerMap::Holder{noOwner, holderPid}};
    EXPECT_EQ(tcp4().entries, (Texts{"PID=4242 127.0.0.1:22 <> <nil>:0"}));
    EXPECT_EQ(fake.scans, c.failedScans + 1);
  }
}

}  // namespace
}  // namespace iphelper::platform::library
