// The search for skipped sockets, through a stand-in for sock_diag: the read
// behind the first, the parts of the reads after it without threads or
// memory, and how ports are split into parts.

#include <netinet/in.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/read/netlink_read.h"
#include "platform/linux/read/skip_search.h"
#include "tests/platform/linux/base/fake_source.h"
#include "tests/platform/linux/seccomp.h"

namespace iphelper::platform::read {
namespace {

using fakes::fillForPartedReads;
using fakes::partedSkipped;
using fakes::socket4;
using kernel::BeforeFill;
using kernel::DumpResult;
using kernel::PortRange;
using kernel::SocketRecord;
using kernel::SocketRecords;
using kernel::Sockets;
using kernel::tcpListen;

// The read behind the first never lets the kernel fill what the first has
// not received: stopped at 1,024 sockets, the first read waits until the one
// behind asks for more than it has, and that one has not been handed more.
TEST(SkipSearch, TheReadBehindNeverGetsAheadOfTheFirst) {
  struct Source final : fakes::FakeSource {
    std::atomic<std::size_t> leader{0};
    mutable std::atomic<std::size_t> asked{0}, handedBehind{0};
    mutable std::atomic<bool> ahead{false};
    DumpResult dumpInBatches(std::uint8_t family, std::uint8_t protocol, Sockets sockets,
                             std::size_t, PortRange,
                             const std::function<void(const SocketRecord&)>& each,
                             const BeforeFill& beforeFill) const override {
      std::size_t n = 0;
      return dump(family, protocol, sockets, [&](const SocketRecord& s) {
        asked = ++n;
        if (beforeFill) beforeFill(n);
        if (n > leader) ahead = true;
        handedBehind = n;
        each(s);
      });
    }
  };
  Source source;
  constexpr std::size_t total = 2000, pause = 1024;
  for (std::uint16_t p = 1; p <= total; ++p) source.dumped.push_back(socket4(p, tcpListen, p));
  LaggingRead behind(source, AF_INET, IPPROTO_TCP, Sockets::listening);
  for (std::size_t n = 1; n <= total; ++n) {
    source.leader = n;
    behind.received(n);
    if (n == pause) {
      while (source.asked <= pause) std::this_thread::yield();
      EXPECT_LE(source.handedBehind, pause);
    }
  }
  const SocketRecords* read = behind.finish();
  EXPECT_FALSE(source.ahead);
  ASSERT_NE(read, nullptr);
}

// Where no thread can be had for the parts of a read after the first (a
// limit on processes, a sandbox that refuses clone3 or answers ENOSYS for it
// and refuses clone), the calling thread reads every part itself: the socket
// the first read skipped is still found, and the read ends normally.
TEST(SkipSearch, WithoutThreadsTheCallingThreadReadsEveryPart) {
  const struct {
    const char* name;
    int clone3Error;
    int cloneError;  // 0: clone is left alone
  } cases[] = {
      {"clone3 out of processes", EAGAIN, 0},
      {"clone3 refused", EPERM, 0},
      {"clone3 unknown, clone out of processes", ENOSYS, EAGAIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t child = fork();
    if (child == 0) {
      fakes::FakeSource fake;
      fillForPartedReads(fake);
      if (!testing::refuseSystemCall(SYS_clone3, c.clone3Error)) _exit(77);
      if (c.cloneError != 0 && !testing::refuseSystemCall(SYS_clone, c.cloneError)) _exit(77);
      bool found = false;
      try {
        const int e =
            NetlinkReader(fake)
                .read(
                    {AF_INET, IPPROTO_TCP, Sockets::all},
                    [&](const SocketRecord& s) { found = found || s.inode == partedSkipped; },
                    [&] { found = false; })
                .error;
        _exit(e != 0 ? 10 : found ? 0 : 11);
      } catch (...) {
        _exit(12);  // the read failed for want of threads
      }
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no seccomp filter here";
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// A part of a read after the first that runs out of memory on a thread of
// its own fails that read, which ends the search: the table is the one read
// so far, and the caller lives.
TEST(SkipSearch, APartWithoutMemoryEndsTheSearchNotTheProcess) {
  struct Source final : fakes::FakeSource {
    DumpResult dumpInBatches(std::uint8_t family, std::uint8_t protocol, Sockets sockets,
                             std::size_t batchBytes, PortRange ports,
                             const std::function<void(const SocketRecord&)>& each,
                             const BeforeFill& beforeFill) const override {
      // A part beyond the first: read on a helper thread.
      if (ports.low != 0) throw std::bad_alloc();
      return FakeSource::dumpInBatches(family, protocol, sockets, batchBytes, ports, each,
                                       beforeFill);
    }
  };
  const pid_t child = fork();
  if (child == 0) {
    Source fake;
    fillForPartedReads(fake);
    std::size_t rows = 0;
    try {
      const int e = NetlinkReader(fake)
                        .read(
                            {AF_INET, IPPROTO_TCP, Sockets::all},
                            [&](const SocketRecord&) { ++rows; }, [&] { rows = 0; })
                        .error;
      _exit(e != 0 ? 10 : rows >= fake.dumped.size() ? 0 : 11);
    } catch (...) {
      _exit(12);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The parts of a read after the first cover every port once, one range
// after another, with shares of the first read's sockets as even as the
// ports allow: a port never spans two parts.
TEST(SkipSearch, PortsAreSplitIntoRangesOfEvenShares) {
  auto many = [](std::uint16_t port, std::size_t times) {
    return std::vector<std::uint16_t>(times, port);
  };
  std::vector<std::uint16_t> spread;
  for (std::uint16_t p = 1; p <= 400; ++p) spread.push_back(static_cast<std::uint16_t>(p * 100));
  std::vector<std::uint16_t> oneFull = many(443, 300);
  for (std::uint16_t p = 1; p <= 100; ++p) oneFull.push_back(static_cast<std::uint16_t>(40000 + p));
  const struct {
    const char* name;
    std::vector<std::uint16_t> ports;
    std::size_t parts;
    std::vector<PortRange> ranges;
  } cases[] = {
      {"one part", spread, 1, {{0, 0xffff}}},
      {"no sockets", {}, 4, {{0, 0xffff}}},
      {"spread evenly", spread, 4, {{0, 10099}, {10100, 20099}, {20100, 30099}, {30100, 0xffff}}},
      {"one port with most sockets", oneFull, 4, {{0, 40000}, {40001, 0xffff}}},
      {"one port alone", many(80, 50), 4, {{0, 0xffff}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(splitPorts(c.ports, c.parts), c.ranges);
  }
}

// Two reads of a part agree only where they show the same sockets: in the
// same order for the read behind the first, in any order for the others.
// A read that lost sockets, even at its end only, does not agree.
TEST(SkipSearch, TwoReadsAgreeOnlyOnTheSameSockets) {
  using Ports = std::vector<std::uint16_t>;
  auto records = [](const Ports& ports) {
    SocketRecords r;
    for (const std::uint16_t p : ports) r.push_back(socket4(p, tcpListen, p));
    return r;
  };
  const SocketRecord waiting = socket4(5000, kernel::tcpTimeWait, 0, 80);
  const SocketRecord waitingElsewhere = socket4(5000, kernel::tcpTimeWait, 0, 81);
  const struct {
    const char* name;
    SocketRecords before, now;
    bool same, inOrder;
  } cases[] = {
      {"the same, in order", records({1, 2, 3}), records({1, 2, 3}), true, true},
      {"the same, in another order", records({1, 2, 3}), records({3, 1, 2}), true, false},
      {"one lost at the end", records({1, 2, 3}), records({1, 2}), false, false},
      {"one lost in the middle", records({1, 2, 3}), records({1, 3}), false, false},
      {"one more at the end", records({1, 2}), records({1, 2, 3}), false, false},
      {"one in place of another", records({1, 2, 3}), records({1, 2, 4}), false, false},
      {"one shown twice", records({1, 2}), records({1, 2, 2}), false, false},
      {"both empty", {}, {}, true, true},
      {"without inodes, other remote ends", {waiting}, {waitingElsewhere}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadSockets before, now;
    for (const auto& s : c.before) before.add(s);
    for (const auto& s : c.now) now.add(s);
    EXPECT_EQ(sameInOrder(before.ids(), c.now), c.inOrder);
    EXPECT_EQ(sameSockets(before, now), c.same);
  }
}

// What a read hands over: the sockets that no read before showed, each once,
// where it first came, in the order they came.
TEST(SkipSearch, WhatIsNewIsWhatNoReadBeforeShowed) {
  const struct {
    const char* name;
    std::vector<std::uint16_t> shown, read;
    std::vector<std::size_t> handed;
  } cases[] = {
      {"nothing new", {1, 2, 3}, {3, 2, 1}, {}},
      {"new ones among the old", {1, 2}, {3, 1, 4, 2, 5}, {0, 2, 4}},
      {"a new one twice", {1}, {7, 1, 7}, {0}},
      {"nothing shown before", {}, {9, 8, 9}, {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadSockets shown;
    for (const std::uint16_t p : c.shown) shown.add(socket4(p, tcpListen, p));
    shown.sort();
    SocketRecords read;
    for (const std::uint16_t p : c.read) read.push_back(socket4(p, tcpListen, p));
    EXPECT_EQ(newSockets(shown, read), c.handed);
  }
}

// /proc/net is read again only after a read that can have skipped (it came
// in pieces) and that differs from the read before it.
TEST(SkipSearch, ProcNetIsReadAgainOnlyAfterAReadThatDiffersAndCameInPieces) {
  const struct {
    bool same, resumed, again;
  } cases[] = {
      {false, true, true},
      {true, true, false},
      {false, false, false},
      {true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "same " << c.same << ", resumed " << c.resumed);
    EXPECT_EQ(textReadsAgain(c.same, c.resumed), c.again);
  }
}

}  // namespace
}  // namespace iphelper::platform::read
