// The kernel iterators' loader and reads on their own, beside the library
// that takes them (tests/platform/linux/library/iterators_live_test.cpp holds
// them to the netlink and /proc ways there): both families in one walk, each
// socket's numbers against sock_diag's, a read that the kernel refuses,
// reads before a load; and the computation of the numbers from a record.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/bpf/iterators.h"
#include "platform/linux/bpf/record_numbers.h"
#include "platform/linux/kernel/sockdiag.h"
#include "tests/platform/linux/iterator_scene.h"
#include "tests/platform/linux/seccomp.h"
#include "tests/support/loopback.h"
#include "tests/support/program.h"

namespace iphelper::platform::bpf {
namespace {

using iphelper::testing::bound;
using iphelper::testing::buildScene;
using iphelper::testing::OwnNetwork;
using iphelper::testing::Scene;
using iphelper::testing::settled;
using iphelper::testing::Socket;
using kernel::SocketRecord;
using kernel::SocketStatistics;
using Number = abi::StatisticsRecord::Number;
using R = abi::StatisticsRecord;

// A record as one line, so that a difference shows which socket it is.
std::string text(const SocketRecord& r) {
  char local[INET6_ADDRSTRLEN] = {}, remote[INET6_ADDRSTRLEN] = {};
  inet_ntop(r.family, r.local.data(), local, sizeof local);
  inet_ntop(r.family, r.remote.data(), remote, sizeof remote);
  return std::to_string(r.family) + " state " + std::to_string(r.state) + " " + local + ":" +
         std::to_string(r.localPort) + " " + remote + ":" + std::to_string(r.remotePort) + " if " +
         std::to_string(r.interface) + " inode " + std::to_string(r.inode);
}

struct Table {
  std::vector<std::string> lines;
  std::vector<std::uint32_t> inodes;
  int error = 0;
};

Table netlinkTable(std::uint8_t protocol, std::uint8_t family) {
  Table t;
  const auto result =
      kernel::dumpSockets(family, protocol, kernel::Sockets::all, [&t](const SocketRecord& r) {
        t.lines.push_back(text(r));
        if (r.inode != 0) t.inodes.push_back(r.inode);
      });
  t.error = result.error;
  std::sort(t.lines.begin(), t.lines.end());
  return t;
}

Table iteratorTable(const Iterators& iterators, std::uint8_t protocol, std::uint8_t family) {
  Table t;
  t.error = iterators.readSockets(protocol, family, kernel::Sockets::all,
                                  [&t](const SocketRecord& r) { t.lines.push_back(text(r)); });
  std::sort(t.lines.begin(), t.lines.end());
  return t;
}

class KernelIterators : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to load the programs";
    const auto err = iterators_.load({.bothFamilies = true});
    ASSERT_FALSE(err) << err.text();
  }
  Iterators iterators_;
};

// The library reads each family on its own (iphelper_tcp4, iphelper_tcp6);
// a read of both families in one walk (AF_UNSPEC, which the benchmarks
// take) is the two tables together.
TEST_F(KernelIterators, BothFamiliesInOneWalkAreTheTwoTables) {
  const OwnNetwork network;
  if (!network.made()) GTEST_SKIP() << "no network namespaces here";
  Scene scene;
  ASSERT_TRUE(buildScene(scene));
  ASSERT_TRUE(settled());
  const auto& q = iterators_.qualification();
  for (const std::uint8_t protocol : {IPPROTO_TCP, IPPROTO_UDP}) {
    SCOPED_TRACE(std::to_string(protocol));
    if (!(protocol == IPPROTO_TCP ? q.tcpTables : q.udpTables)) {
      EXPECT_EQ(iteratorTable(iterators_, protocol, AF_UNSPEC).error, ENOTSUP);
      continue;
    }
    std::vector<std::string> bothFamilies;
    for (const std::uint8_t family : {AF_INET, AF_INET6}) {
      const Table netlink = netlinkTable(protocol, family);
      ASSERT_EQ(netlink.error, 0);
      bothFamilies.insert(bothFamilies.end(), netlink.lines.begin(), netlink.lines.end());
    }
    std::sort(bothFamilies.begin(), bothFamilies.end());
    const Table iterator = iteratorTable(iterators_, protocol, AF_UNSPEC);
    ASSERT_EQ(iterator.error, 0);
    EXPECT_EQ(iterator.lines, bothFamilies);
  }
}

// The numbers that hold still on a quiet scene, compared exactly; the
// others are compared by presence, the times that a running chrono adds to
// between two reads by netlink, and the round-trip times by plausibility.
constexpr Number exactNumbers[] = {
    R::receiveQueue,          R::sendQueue,        R::unsentBytes,
    R::acceptQueue,           R::acceptQueueLimit, R::bytesSent,
    R::bytesReceived,         R::segmentsSent,     R::segmentsReceived,
    R::retransmittedSegments, R::congestionWindow, R::maxSegmentSize,
    R::peerReceiveWindow,
};
constexpr Number chronoNumbers[] = {R::busyTime, R::receiveWindowLimitedTime,
                                    R::sendBufferLimitedTime};

using Numbers = std::map<std::string, SocketStatistics>;

Numbers netlinkNumbers(std::uint8_t protocol, std::uint8_t family) {
  Numbers n;
  const auto result = kernel::dumpSocketsWithStatistics(
      family, protocol, kernel::Sockets::all,
      [&n](const SocketRecord& r, const SocketStatistics& s) { n[text(r)] = s; });
  EXPECT_EQ(result.error, 0);
  return n;
}

std::vector<std::uint64_t> exactly(const Numbers& numbers) {
  std::vector<std::uint64_t> out;
  for (const auto& [socket, s] : numbers) {
    out.push_back(s.given);
    for (const Number n : exactNumbers) out.push_back(s.get(n));
  }
  return out;
}

void sendAll(int fd, std::size_t bytes) {
  const std::vector<char> data(bytes, 'x');
  for (std::size_t sent = 0; sent < bytes;) {
    const ssize_t n = ::send(fd, data.data() + sent, bytes - sent, 0);
    ASSERT_GT(n, 0);
    sent += static_cast<std::size_t>(n);
  }
}

void receiveAll(int fd, std::size_t bytes) {
  std::vector<char> data(bytes);
  for (std::size_t got = 0; got < bytes;) {
    const ssize_t n = ::recv(fd, data.data() + got, bytes - got, 0);
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
  }
}

// Beside the scene of every kind of socket: known byte counts each way of a
// connection of each family, with some left unread; a listener whose
// backlog is full; a sender held up by a peer that reads nothing (a send
// queue, bytes not sent, a chrono that runs); datagrams waiting at a UDP
// socket of each family.
void buildNumbersScene(Scene& scene) {
  for (const auto& [family, address] : {std::pair{AF_INET, "127.0.0.1"}, {AF_INET6, "::1"}}) {
    const Socket& listener = scene.keep(bound(family, SOCK_STREAM, address));
    const Socket& client =
        scene.keep(iphelper::testing::connected(family, address, localPort(listener)));
    const Socket& server = scene.keep(iphelper::testing::accepted(listener));
    sendAll(client.fd(), 100000);
    receiveAll(server.fd(), 100000);
    sendAll(server.fd(), 3000);
    Socket& full = scene.keep(bound(family, SOCK_STREAM, address, {.listen = false}));
    ASSERT_EQ(::listen(full.fd(), 2), 0);
    for (int i = 0; i < 3; ++i)
      scene.keep(iphelper::testing::connected(family, address, localPort(full)));
    Socket& slow = scene.keep(bound(family, SOCK_STREAM, address, {.listen = false}));
    const int small = 4096;
    setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_EQ(::listen(slow.fd(), 4), 0);
    const Socket& stuck =
        scene.keep(iphelper::testing::connected(family, address, localPort(slow)));
    scene.keep(iphelper::testing::accepted(slow));
    fcntl(stuck.fd(), F_SETFL, O_NONBLOCK);
    const std::vector<char> chunk(65536, 'y');
    while (::send(stuck.fd(), chunk.data(), chunk.size(), 0) > 0) {
    }
    const Socket& udp = scene.keep(bound(family, SOCK_DGRAM, address));
    const Socket sender(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    socklen_t length = 0;
    const auto to = iphelper::testing::address(family, address, localPort(udp), length);
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(::sendto(sender.fd(), chunk.data(), 100, 0, reinterpret_cast<const sockaddr*>(&to),
                         length),
                100);
    }
  }
}

// Each socket's numbers, by the statistics programs, are sock_diag's with
// INET_DIAG_INFO, on a scene of every kind of socket: the same numbers given
// and not given, TIME_WAIT and request sockets included.
TEST_F(KernelIterators, EachSocketsNumbersAreThoseOfSockDiag) {
  const OwnNetwork network;
  if (!network.made()) GTEST_SKIP() << "no network namespaces here";
  Scene scene;
  ASSERT_TRUE(buildScene(scene));
  buildNumbersScene(scene);
  ASSERT_TRUE(settled());
  const auto& q = iterators_.qualification();
  for (const std::uint8_t protocol : {IPPROTO_TCP, IPPROTO_UDP}) {
    for (const std::uint8_t family : {AF_INET, AF_INET6}) {
      SCOPED_TRACE(std::to_string(protocol) + " " + std::to_string(family));
      Numbers byIterator;
      const auto read = [&] {
        byIterator.clear();
        return iterators_.readSocketsWithStatistics(
            protocol, family, kernel::Sockets::all,
            [&](const SocketRecord& r, const SocketStatistics& s) { byIterator[text(r)] = s; });
      };
      if (!(protocol == IPPROTO_TCP ? q.tcpTables : q.udpTables)) {
        EXPECT_EQ(read(), ENOTSUP);
        continue;
      }
      // Netlink before and after the iterator, until the two agree.
      Numbers before, after;
      for (int attempt = 0; attempt < 20; ++attempt) {
        before = netlinkNumbers(protocol, family);
        ASSERT_EQ(read(), 0);
        after = netlinkNumbers(protocol, family);
        if (exactly(before) == exactly(after)) break;
      }
      ASSERT_EQ(exactly(before), exactly(after)) << "the scene did not hold still";
      ASSERT_EQ(byIterator.size(), before.size());
      bool fullListener = false, waitingDatagrams = false, knownBytes = false;
      for (const auto& [socket, netlink] : before) {
        SCOPED_TRACE(socket);
        const auto it = byIterator.find(socket);
        ASSERT_NE(it, byIterator.end());
        const SocketStatistics& iterator = it->second;
        EXPECT_EQ(iterator.given, netlink.given);
        for (const Number n : exactNumbers) EXPECT_EQ(iterator.get(n), netlink.get(n)) << +n;
        for (const Number n : chronoNumbers) {
          EXPECT_LE(netlink.get(n), iterator.get(n)) << +n;
          EXPECT_LE(iterator.get(n), after.at(socket).get(n)) << +n;
        }
        for (const Number n : {R::smoothedRtt, R::rttVariance, R::minimumRtt}) {
          if (iterator.has(n)) {
            EXPECT_LT(iterator.get(n), 1000000u) << +n;
          }
        }
        if (iterator.has(R::smoothedRtt)) {
          EXPECT_GT(iterator.get(R::smoothedRtt), 0u);
        }
        fullListener = fullListener || (iterator.get(R::acceptQueue) == 3 &&
                                        iterator.get(R::acceptQueueLimit) == 2);
        waitingDatagrams =
            waitingDatagrams || (protocol == IPPROTO_UDP && iterator.get(R::receiveQueue) >= 200);
        knownBytes = knownBytes || (iterator.get(R::bytesReceived) == 100000 &&
                                    iterator.get(R::receiveQueue) == 0);
      }
      // The scene is there: the numbers compared are not all zeros.
      if (protocol == IPPROTO_TCP) {
        EXPECT_TRUE(fullListener && knownBytes);
      } else {
        EXPECT_TRUE(waitingDatagrams);
      }
    }
  }
}

TEST_F(KernelIterators, AReadTheKernelRefusesIsAnError) {
  // Each read makes its link on the calling thread: a filter that refuses
  // BPF_LINK_CREATE (28) from then on fails every read with its errno.
  const pid_t child = fork();
  if (child == 0) {
    if (!iphelper::testing::refuseSystemCall(321, EPERM, 28)) _exit(77);
    const int owners = iterators_.readOwners([](std::uint32_t, std::uint32_t) {});
    const int sockets = iterators_.qualification().udpTables
                            ? iterators_.readSockets(IPPROTO_UDP, AF_INET, kernel::Sockets::all,
                                                     [](const SocketRecord&) {})
                            : EPERM;
    const int numbers = iterators_.qualification().udpTables
                            ? iterators_.readSocketsWithStatistics(
                                  IPPROTO_UDP, AF_INET, kernel::Sockets::all,
                                  [](const SocketRecord&, const SocketStatistics&) {})
                            : EPERM;
    _exit(owners == EPERM && sockets == EPERM && numbers == EPERM ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no seccomp filter here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The length of a tick from CLOCK_MONOTONIC_COARSE's resolution, which is
// TICK_NSEC, (NSEC_PER_SEC + HZ/2) / HZ: USEC_PER_SEC / HZ, as the kernel
// divides it.
TEST(IteratorRecordNumbers, ATickIsTheCoarseClocksResolution) {
  constexpr struct {
    long resolution;
    std::uint32_t usecs;
  } cases[] = {
      {4000000, 4000},    // HZ 250
      {3333333, 3333},    // HZ 300
      {1000000, 1000},    // HZ 1000
      {10000000, 10000},  // HZ 100
      {0, 0},             // no resolution
      {-1, 0},
      {2000000000, 0},  // more than a second: no HZ
      {1, 0},           // a nanosecond: HZ beyond USEC_PER_SEC
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resolution);
    EXPECT_EQ(usecsPerTick(c.resolution), c.usecs);
  }
}

// A record's numbers, as tcp_get_info() and inet_diag make them of the
// kernel's fields.
TEST(IteratorRecordNumbers, TheNumbersAreComputedAsTheKernelComputesThem) {
  iphelper_numbers_record established{};
  established.socket.state = kernel::tcpEstablished;
  established.kind = IPHELPER_FULL_TCP;
  established.rcv_nxt = 5000;
  established.copied_seq = 2000;  // 3000 unread
  established.write_seq = 0x10;   // wrapped past snd_una: 0x20 bytes queued
  established.snd_una = 0xFFFFFFF0;
  established.snd_nxt = 0x8;  // 8 bytes not sent
  established.bytes_acked = 1ull << 40;
  established.bytes_received = 100000;
  established.segs_out = 7;
  established.segs_in = 9;
  established.total_retrans = 2;
  established.srtt_us = 801;  // >> 3: 100
  established.mdev_us = 203;  // >> 2: 50
  established.min_rtt = 40;
  established.snd_cwnd = 10;
  established.mss_cache = 1448;
  established.snd_wnd = 65535;
  established.rate_delivered = 3;
  established.rate_interval_us = 7;  // 3 * 1448 * 10^6 / 7, rounded down
  established.chrono_stat[0] = 5;    // busy
  established.chrono_stat[1] = 2;    // by the receiver's window, running
  established.chrono_stat[2] = 1;    // by the send buffer
  established.chrono_type = 2;
  established.chrono_elapsed = 4;
  const SocketStatistics n = numbersOf(established, 4000);
  const std::pair<Number, std::uint64_t> expected[] = {
      {R::receiveQueue, 3000},
      {R::sendQueue, 0x20},
      {R::unsentBytes, 8},
      {R::bytesSent, 1ull << 40},
      {R::bytesReceived, 100000},
      {R::segmentsSent, 7},
      {R::segmentsReceived, 9},
      {R::retransmittedSegments, 2},
      {R::smoothedRtt, 100},
      {R::rttVariance, 50},
      {R::minimumRtt, 40},
      {R::congestionWindow, 14480},
      {R::maxSegmentSize, 1448},
      {R::peerReceiveWindow, 65535},
      {R::deliveryRate, 620571428},
      {R::busyTime, (5 + 6 + 1) * 4000},
      {R::receiveWindowLimitedTime, 6 * 4000},
      {R::sendBufferLimitedTime, 4000},
  };
  std::uint64_t given = 0;
  for (const auto& [number, value] : expected) {
    SCOPED_TRACE(+number);
    EXPECT_TRUE(n.has(number));
    EXPECT_EQ(n.get(number), value);
    given |= std::uint64_t{1} << number;
  }
  EXPECT_EQ(n.given, given);  // and nothing else: no accept queue

  // No tick known: no chrono times. No minimum RTT measured yet, no rate
  // sample, data unread past what was received: not given, 0, 0.
  iphelper_numbers_record fresh = established;
  fresh.min_rtt = 0xFFFFFFFF;
  fresh.rate_interval_us = 0;
  fresh.copied_seq = fresh.rcv_nxt + 1;
  fresh.snd_nxt = fresh.write_seq + 1;
  const SocketStatistics f = numbersOf(fresh, 0);
  for (const Number none :
       {R::busyTime, R::receiveWindowLimitedTime, R::sendBufferLimitedTime, R::minimumRtt})
    EXPECT_FALSE(f.has(none)) << +none;
  EXPECT_EQ(f.get(R::deliveryRate), 0u);
  EXPECT_TRUE(f.has(R::deliveryRate));
  EXPECT_EQ(f.get(R::receiveQueue), 0u);
  EXPECT_EQ(f.get(R::unsentBytes), 0u);

  // The other kinds: what sock_diag gives each.
  const auto of = [](std::uint8_t kind, std::uint8_t state) {
    iphelper_numbers_record r{};
    r.kind = kind;
    r.socket.state = state;
    r.ack_backlog = 3;
    r.max_ack_backlog = 2;
    r.rmem_alloc = 1280;
    r.forward_deficit = 256;
    r.wmem_alloc = 1;
    r.bytes_acked = 99;
    return numbersOf(r, 4000);
  };
  const SocketStatistics listener = of(IPHELPER_FULL_TCP, kernel::tcpListen);
  EXPECT_EQ(listener.given,
            (std::uint64_t{1} << R::acceptQueue) | (std::uint64_t{1} << R::acceptQueueLimit));
  EXPECT_EQ(listener.get(R::acceptQueue), 3u);
  EXPECT_EQ(listener.get(R::acceptQueueLimit), 2u);
  const std::uint64_t queues =
      (std::uint64_t{1} << R::receiveQueue) | (std::uint64_t{1} << R::sendQueue);
  EXPECT_EQ(of(IPHELPER_MINI_TCP, kernel::tcpTimeWait).given, 0u);
  for (const std::uint8_t state : {kernel::tcpFinWait2, kernel::tcpSynRecv}) {
    const SocketStatistics mini = of(IPHELPER_MINI_TCP, state);
    EXPECT_EQ(mini.given, queues) << +state;
    EXPECT_EQ(mini.get(R::receiveQueue) + mini.get(R::sendQueue), 0u) << +state;
  }
  const SocketStatistics udp = of(IPHELPER_UDP, kernel::tcpClose);
  EXPECT_EQ(udp.given, queues);
  EXPECT_EQ(udp.get(R::receiveQueue), 1024u);
  EXPECT_EQ(udp.get(R::sendQueue), 0u);
  EXPECT_EQ(of(0, kernel::tcpEstablished).given, 0u);
}

TEST(KernelIteratorsUnloaded, ReadsBeforeALoadAreRefused) {
  const Iterators iterators;
  EXPECT_EQ(iterators.readOwners([](std::uint32_t, std::uint32_t) {}), ENOTSUP);
  EXPECT_EQ(
      iterators.readSockets(IPPROTO_TCP, AF_INET, kernel::Sockets::all, [](const SocketRecord&) {}),
      ENOTSUP);
  EXPECT_EQ(iterators.readSockets(IPPROTO_ICMP, AF_INET, kernel::Sockets::all,
                                  [](const SocketRecord&) {}),
            EINVAL);
  const kernel::EachWithStatistics none = [](const SocketRecord&, const SocketStatistics&) {};
  EXPECT_EQ(iterators.readSocketsWithStatistics(IPPROTO_UDP, AF_INET, kernel::Sockets::all, none),
            ENOTSUP);
  EXPECT_EQ(iterators.readSocketsWithStatistics(IPPROTO_TCP, AF_UNSPEC, kernel::Sockets::all, none),
            EINVAL);
}

}  // namespace
}  // namespace iphelper::platform::bpf
