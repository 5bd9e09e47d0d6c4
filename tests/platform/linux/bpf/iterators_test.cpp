// The kernel iterators' loader and reads on their own, beside the library
// that takes them (tests/platform/linux/library/iterators_live_test.cpp holds
// them to the netlink and /proc ways there): both families in one walk, a
// read that the kernel refuses, reads before a load.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/bpf/iterators.h"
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
    _exit(owners == EPERM && sockets == EPERM ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no seccomp filter here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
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
}

}  // namespace
}  // namespace iphelper::platform::bpf
