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
        const int e = readTable(
            fake, AF_INET, IPPROTO_TCP, Sockets::all,
            [&](const SocketRecord& s) { found = found || s.inode == partedSkipped; },
            [&] { found = false; });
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
      const int e = readTable(
          fake, AF_INET, IPPROTO_TCP, Sockets::all, [&](const SocketRecord&) { ++rows; },
          [&] { rows = 0; });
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

}  // namespace
}  // namespace iphelper::platform::read
