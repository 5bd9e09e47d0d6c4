// The kernel iterators against the netlink dump and the /proc scan on one
// scene in a network namespace of its own: every table and every owner the
// same both ways. And each way the load can be refused, which must give an
// error and print nothing. Where the kernel does not qualify for a table,
// its part is skipped and says so.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/bpf/iterators.h"
#include "platform/linux/kernel/descriptor.h"
#include "platform/linux/kernel/sockdiag.h"
#include "platform/linux/owners/proc_scan.h"
#include "tests/platform/linux/seccomp.h"
#include "tests/support/loopback.h"
#include "tests/support/program.h"

namespace iphelper::platform::bpf {
namespace {

using iphelper::testing::accepted;
using iphelper::testing::bound;
using iphelper::testing::connected;
using iphelper::testing::localPort;
using iphelper::testing::Socket;
using kernel::Descriptor;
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

// The lowest pid holding each socket, by the iterator.
std::map<std::uint32_t, std::uint32_t> iteratorOwners(const Iterators& iterators, int& error) {
  std::map<std::uint32_t, std::uint32_t> owners;
  error = iterators.readOwners([&owners](std::uint32_t inode, std::uint32_t pid) {
    auto [it, added] = owners.try_emplace(inode, pid);
    if (!added) it->second = std::min(it->second, pid);
  });
  return owners;
}

// The calling thread in a network namespace of its own with loopback up,
// and back in the one before at the end.
class OwnNetwork {
 public:
  OwnNetwork() : before_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    if (before_.get() < 0 || ::unshare(CLONE_NEWNET) != 0) return;
    const Descriptor s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    made_ = ::ioctl(s.get(), SIOCGIFFLAGS, &lo) == 0 && (lo.ifr_flags |= IFF_UP) != 0 &&
            ::ioctl(s.get(), SIOCSIFFLAGS, &lo) == 0;
  }
  ~OwnNetwork() {
    if (before_.get() >= 0) static_cast<void>(::setns(before_.get(), CLONE_NEWNET));
  }
  OwnNetwork(const OwnNetwork&) = delete;
  OwnNetwork& operator=(const OwnNetwork&) = delete;
  [[nodiscard]] bool made() const { return made_; }

 private:
  Descriptor before_;
  bool made_ = false;
};

// A child that holds only `keep` of this process's descriptors (and what
// `body` opens), ends with this process, and runs `body`, which reports on
// `report` once its sockets are open.
pid_t holder(const std::vector<int>& keep, int report, const std::function<void()>& body) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  alarm(120);
  for (int fd = 3; fd < 1024; ++fd) {
    if (fd != report && std::find(keep.begin(), keep.end(), fd) == keep.end()) ::close(fd);
  }
  body();
  static_cast<void>(!::write(report, "r", 1));
  for (;;) pause();
}

// The scene: listeners and connections of both families, TIME_WAIT and an
// orphan in FIN_WAIT2, a request socket (SYN_RECV), IPv4-mapped peers,
// connected and bound UDP, sockets bound to a device, a socket shared by a
// parent and its child, a socket of a process in a pid namespace of its own,
// and sockets of a thread with a file table of its own.
struct Scene {
  std::deque<Socket> sockets;  // a deque: references to its sockets stay
  std::vector<pid_t> children;
  std::uint32_t shared = 0, ownTable = 0;  // inodes
  ~Scene() {
    for (const pid_t pid : children) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  Socket& keep(Socket s) { return sockets.emplace_back(std::move(s)); }
};

bool buildScene(Scene& scene) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return false;
  const Descriptor reportRead(report[0]), reportWrite(report[1]);
  int reports = 0;
  for (const auto& [family, address] : {std::pair{AF_INET, "127.0.0.1"}, {AF_INET6, "::1"}}) {
    const Socket& listener = scene.keep(bound(family, SOCK_STREAM, address));
    scene.keep(connected(family, address, localPort(listener)));
    scene.keep(accepted(listener));
    // TIME_WAIT: the client closes first, then the server.
    Socket client = connected(family, address, localPort(listener));
    Socket server = accepted(listener);
    client = Socket();
    server = Socket();
    // An orphan in FIN_WAIT2 (a TIME_WAIT socket of that substate) and its
    // peer in CLOSE_WAIT.
    client = connected(family, address, localPort(listener));
    scene.keep(accepted(listener));
    client = Socket();
    // A request socket: the listener defers accepting until data comes, and
    // none does.
    const Socket& deferring = scene.keep(bound(family, SOCK_STREAM, address));
    const int seconds = 60;
    setsockopt(deferring.fd(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
    scene.keep(connected(family, address, localPort(deferring)));
    // UDP, bound, and connected to another.
    const Socket& peer = scene.keep(bound(family, SOCK_DGRAM, address));
    Socket& udp = scene.keep(bound(family, SOCK_DGRAM, address));
    socklen_t length = 0;
    auto to = iphelper::testing::address(family, address, localPort(peer), length);
    if (::connect(udp.fd(), reinterpret_cast<sockaddr*>(&to), length) != 0) return false;
    // Bound to a device: the interface shows.
    Socket onDevice(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (setsockopt(onDevice.fd(), SOL_SOCKET, SO_BINDTODEVICE, "lo", 3) != 0) return false;
    auto any = iphelper::testing::address(family, family == AF_INET ? "0.0.0.0" : "::", 0, length);
    if (::bind(onDevice.fd(), reinterpret_cast<sockaddr*>(&any), length) != 0) return false;
    scene.keep(std::move(onDevice));
  }
  // IPv4 peers of a dual-stack listener: mapped addresses on the accepted end.
  const Socket& dual = scene.keep(bound(AF_INET6, SOCK_STREAM, "::", {.v6only = false}));
  scene.keep(connected(AF_INET, "127.0.0.1", localPort(dual)));
  scene.keep(accepted(dual));
  // A socket that the parent shares with a child: the parent's pid is lower.
  const Socket& shared = scene.keep(bound(AF_INET, SOCK_STREAM, "127.0.0.1"));
  scene.shared = iphelper::testing::inodeOf(shared);
  scene.children.push_back(holder({shared.fd()}, report[1], [] {}));
  ++reports;
  // A process in a pid namespace of its own, pid 1 there.
  scene.children.push_back(holder({}, report[1], [&] {
    if (unshare(CLONE_NEWPID) != 0) return;
    const pid_t first = fork();
    if (first == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      Socket s = bound(AF_INET, SOCK_STREAM, "127.0.0.1");
      static_cast<void>(s.release());
      static_cast<void>(!::write(report[1], "r", 1));
      for (;;) pause();
    }
  }));
  reports += 2;
  // A thread with a file table of its own, whose sockets /proc/PID/fd (the
  // leader's table) does not show.
  int inode[2];
  if (pipe2(inode, O_CLOEXEC) != 0) return false;
  const Descriptor inodeRead(inode[0]), inodeWrite(inode[1]);
  scene.children.push_back(holder({inode[1]}, report[1], [&] {
    std::thread([&] {
      if (unshare(CLONE_FILES) != 0) return;
      Socket s = bound(AF_INET, SOCK_STREAM, "127.0.0.1");
      const std::uint32_t own = iphelper::testing::inodeOf(s);
      static_cast<void>(s.release());
      static_cast<void>(!::write(inode[1], &own, sizeof own));
      for (;;) pause();
    }).detach();
  }));
  ++reports;
  for (int i = 0; i < reports; ++i) {
    char c;
    if (::read(report[0], &c, 1) != 1) return false;
  }
  return ::read(inode[0], &scene.ownTable, sizeof scene.ownTable) == sizeof scene.ownTable;
}

// Polls the netlink way until the closes above have settled: the TIME_WAIT
// and FIN_WAIT2 ends of both families are there.
bool settled() {
  for (int tries = 0; tries < 1000; ++tries) {
    int waiting = 0;
    for (const std::uint8_t family : {AF_INET, AF_INET6}) {
      static_cast<void>(kernel::dumpSockets(
          family, IPPROTO_TCP, kernel::Sockets::all, [&waiting](const SocketRecord& r) {
            waiting += r.state == kernel::tcpTimeWait || r.state == kernel::tcpFinWait2;
          }));
    }
    if (waiting >= 4) return true;
    usleep(1000);
  }
  return false;
}

class KernelIterators : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to load the programs";
    const auto err = iterators_.load();
    ASSERT_FALSE(err) << err.text();
  }
  Iterators iterators_;
};

TEST_F(KernelIterators, TablesAndOwnersAreTheNetlinkAndProcWaysOnOneScene) {
  const OwnNetwork network;
  if (!network.made()) GTEST_SKIP() << "no network namespaces here";
  Scene scene;
  ASSERT_TRUE(buildScene(scene));
  ASSERT_TRUE(settled());
  const auto& q = iterators_.qualification();
  const KernelVersion v = iterators_.facts().version;
  std::vector<std::uint32_t> inodes;
  bool anyTable = false;
  for (const std::uint8_t protocol : {IPPROTO_TCP, IPPROTO_UDP}) {
    const bool qualifies = protocol == IPPROTO_TCP ? q.tcpTables : q.udpTables;
    std::vector<std::string> bothFamilies;
    for (const std::uint8_t family : {AF_INET, AF_INET6}) {
      SCOPED_TRACE(std::to_string(protocol) + " " + std::to_string(family));
      const Table netlink = netlinkTable(protocol, family);
      ASSERT_EQ(netlink.error, 0);
      inodes.insert(inodes.end(), netlink.inodes.begin(), netlink.inodes.end());
      bothFamilies.insert(bothFamilies.end(), netlink.lines.begin(), netlink.lines.end());
      if (!qualifies) {
        EXPECT_EQ(iteratorTable(iterators_, protocol, family).error, ENOTSUP);
        continue;
      }
      anyTable = true;
      const Table iterator = iteratorTable(iterators_, protocol, family);
      ASSERT_EQ(iterator.error, 0);
      EXPECT_EQ(iterator.lines, netlink.lines);
    }
    if (!qualifies) continue;
    // Both families in one walk: the two tables together.
    std::sort(bothFamilies.begin(), bothFamilies.end());
    const Table iterator = iteratorTable(iterators_, protocol, AF_UNSPEC);
    ASSERT_EQ(iterator.error, 0);
    EXPECT_EQ(iterator.lines, bothFamilies);
  }
  // Each kind of socket is in the scene: TIME_WAIT and FIN_WAIT2 ends,
  // request sockets, mapped addresses, sockets bound to loopback (index 1).
  std::vector<std::string> all;
  for (const std::uint8_t protocol : {IPPROTO_TCP, IPPROTO_UDP}) {
    for (const std::uint8_t family : {AF_INET, AF_INET6}) {
      const auto lines = netlinkTable(protocol, family).lines;
      all.insert(all.end(), lines.begin(), lines.end());
    }
  }
  auto count = [&all](const char* part) {
    return std::count_if(all.begin(), all.end(), [part](const std::string& line) {
      return line.find(part) != std::string::npos;
    });
  };
  EXPECT_EQ(count("state 6 "), 2);
  EXPECT_EQ(count("state 5 "), 2);
  EXPECT_EQ(count("state 3 "), 2);
  EXPECT_EQ(count("::ffff:127.0.0.1"), 1);
  EXPECT_EQ(count(" if 1 "), 2);

  const auto scan = owners::scanOwners();
  ASSERT_EQ(scan.error, 0);
  int error = 0;
  const auto owners = iteratorOwners(iterators_, error);
  ASSERT_EQ(error, 0);
  for (const std::uint32_t inode : inodes) {
    SCOPED_TRACE("inode " + std::to_string(inode));
    const auto it = owners.find(inode);
    EXPECT_EQ(it == owners.end() ? 0 : it->second, scan.owners.owner(inode));
  }
  EXPECT_EQ(owners.at(scene.shared), static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(scan.owners.owner(scene.ownTable), 0u);
  EXPECT_FALSE(owners.contains(scene.ownTable));
  if (!anyTable) {
    GTEST_SKIP() << "owners compared; kernel " << v.major << "." << v.minor
                 << " does not qualify for the tables (TCP 7.2 and later, UDP 6.16)";
  }
}

TEST_F(KernelIterators, OwnersOfACallerInAChildPidNamespaceAreItsOwnPids) {
  // The caller and its children in a pid namespace of their own, with a
  // /proc of that namespace: both ways number them from 1.
  const pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (unshare(CLONE_NEWPID | CLONE_NEWNS | CLONE_NEWNET) != 0) _exit(77);
    const pid_t first = fork();
    if (first != 0) {
      int status = 0;
      waitpid(first, &status, 0);
      _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 3);
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
      _exit(77);
    Iterators inside;
    if (inside.load()) _exit(4);
    Socket own = bound(AF_INET, SOCK_DGRAM, "127.0.0.1");
    // A second process of the namespace holds a socket of its own (pid 2).
    int report[2];
    if (pipe(report) != 0) _exit(5);
    const pid_t second = holder({}, report[1], [] {
      Socket s = bound(AF_INET, SOCK_DGRAM, "127.0.0.1");
      static_cast<void>(s.release());
    });
    char c;
    if (::read(report[0], &c, 1) != 1) _exit(6);
    int error = 0;
    const auto owners = iteratorOwners(inside, error);
    const auto scan = owners::scanOwners();
    int status = error != 0 || scan.error != 0 ? 7 : 0;
    bool secondSeen = false;
    for (const auto& [inode, pid] : owners) {
      if (scan.owners.owner(inode) != pid) status = 8;
      if (pid != 1 && pid != static_cast<std::uint32_t>(second)) status = 9;
      secondSeen = secondSeen || pid == static_cast<std::uint32_t>(second);
    }
    const auto ownOwner = owners.find(iphelper::testing::inodeOf(own));
    if (!secondSeen || ownOwner == owners.end() || ownOwner->second != 1) status = 10;
    kill(second, SIGKILL);
    _exit(status);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no pid or mount namespaces here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(KernelIterators, EachReadWalksTheNamespaceOfItsThread) {
  const auto& q = iterators_.qualification();
  if (!q.udpTables) GTEST_SKIP() << "the kernel does not qualify for the UDP tables";
  // Two threads, each in a namespace of its own with one UDP socket: each
  // read shows that thread's socket alone.
  std::vector<std::string> seen[2];
  std::uint16_t ports[2] = {};
  auto reader = [&](int i) {
    const OwnNetwork network;
    if (!network.made()) return;
    const Socket s = bound(AF_INET, SOCK_DGRAM, "127.0.0.1");
    ports[i] = localPort(s);
    static_cast<void>(iterators_.readSockets(
        IPPROTO_UDP, AF_INET, kernel::Sockets::all,
        [&](const SocketRecord& r) { seen[i].push_back(std::to_string(r.localPort)); }));
  };
  std::thread one(reader, 0), two(reader, 1);
  one.join();
  two.join();
  if (ports[0] == 0 || ports[1] == 0) GTEST_SKIP() << "no network namespaces here";
  EXPECT_EQ(seen[0], std::vector<std::string>{std::to_string(ports[0])});
  EXPECT_EQ(seen[1], std::vector<std::string>{std::to_string(ports[1])});
}

// Kept types (bpftool gen min_core_btf) in place of the kernel's whole type
// information, only from a file that only root can have written; kept types
// that do not fit fall back to the kernel's.
TEST(KernelIteratorsKeptTypes, AreUsedOnlyWhereOnlyRootWritesThemAndOnlyWhereTheyFit) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to load the programs";
  char folder[] = "/tmp/iphelper-kept-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string kept = std::string(folder) + "/kept.btf";
  const auto made = iphelper::testing::runProgram(
      IPHELPER_BPFTOOL, iphelper::testing::Output::pipe,
      {"gen", "min_core_btf", "/sys/kernel/btf/vmlinux", kept.c_str(), IPHELPER_ITERATORS_OBJECT});
  ASSERT_EQ(made.status, 0) << made.err;
  struct Case {
    const char* name;
    std::function<void()> prepare;
    bool used;
  };
  const Case cases[] = {
      {"root's own", [] {}, true},
      {"writable by others", [&] { chmod(kept.c_str(), 0666); }, false},
      {"in a folder others may write to",
       [&] {
         chmod(kept.c_str(), 0644);
         chmod(folder, 0777);
       },
       false},
      {"not BTF",
       [&] {
         chmod(folder, 0700);
         FILE* f = std::fopen(kept.c_str(), "w");
         std::fputs("not BTF", f);
         std::fclose(f);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    Iterators iterators;
    const auto err = iterators.load({kept});
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(iterators.usedKeptTypes(), c.used);
    std::size_t owners = 0;
    EXPECT_EQ(iterators.readOwners([&owners](std::uint32_t, std::uint32_t) { ++owners; }), 0);
    EXPECT_GT(owners, 0u);
  }
  std::remove(kept.c_str());
  rmdir(folder);
}

TEST_F(KernelIterators, ACallAfterSetnsReadsTheNewNamespace) {
  if (!iterators_.qualification().udpTables) GTEST_SKIP() << "the kernel does not qualify for UDP";
  auto ports = [this] {
    std::vector<std::uint16_t> seen;
    EXPECT_EQ(
        iterators_.readSockets(IPPROTO_UDP, AF_UNSPEC, kernel::Sockets::all,
                               [&seen](const SocketRecord& r) { seen.push_back(r.localPort); }),
        0);
    return seen;
  };
  const OwnNetwork first;
  if (!first.made()) GTEST_SKIP() << "no network namespaces here";
  const Socket a = bound(AF_INET, SOCK_DGRAM, "127.0.0.1");
  EXPECT_EQ(ports(), std::vector<std::uint16_t>{localPort(a)});
  {
    const OwnNetwork second;
    ASSERT_TRUE(second.made());
    const Socket b = bound(AF_INET6, SOCK_DGRAM, "::1");
    EXPECT_EQ(ports(), std::vector<std::uint16_t>{localPort(b)});
  }
  EXPECT_EQ(ports(), std::vector<std::uint16_t>{localPort(a)});
}

void onAlarm(int) {}

TEST_F(KernelIterators, ASignalStormBesideTheReadsChangesNothing) {
  // A timer's signal every 50 us, its handler installed without SA_RESTART.
  struct sigaction action {};
  action.sa_handler = onAlarm;
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGALRM, &action, &before), 0);
  const itimerval storm{{0, 50}, {0, 50}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &storm, nullptr), 0);
  const Socket held = bound(AF_INET, SOCK_DGRAM, "127.0.0.1");
  const std::uint32_t inode = iphelper::testing::inodeOf(held);
  int failed = 0, missing = 0;
  for (int read = 0; read < 100; ++read) {
    int error = 0;
    const auto owners = iteratorOwners(iterators_, error);
    failed += error != 0;
    missing += !owners.contains(inode);
  }
  const itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &before, nullptr);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(missing, 0);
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

// The load where something refuses it: an error on standard output, nothing
// on standard error (libbpf's messages and the verifier's log are discarded).
struct Refusal {
  const char* name;
  std::vector<const char*> command;  // IPHELPER_ITERATORS_LOAD is appended
};

const Refusal refusals[] = {
    {"without CAP_BPF, CAP_PERFMON and CAP_SYS_ADMIN",
     {"/usr/bin/setpriv", "--bounding-set", "-bpf,-perfmon,-sys_admin"}},
    {"in a user namespace", {"/usr/bin/unshare", "--user", "--map-root-user"}},
    {"without the kernel's type information",
     {"/usr/bin/unshare", "--mount", "sh", "-c",
      "mount -t tmpfs none /sys/kernel/btf && exec \"$0\""}},
    {"the verifier refusing", {"seccomp"}},
};

TEST(KernelIteratorsRefused, EachRefusalIsAnErrorAndPrintsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take privileges away";
  const auto loaded =
      iphelper::testing::runProgram(IPHELPER_ITERATORS_LOAD, iphelper::testing::Output::pipe, {});
  ASSERT_EQ(loaded.status, 0) << loaded.out << loaded.err;
  EXPECT_EQ(loaded.err, "");
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    iphelper::testing::Outcome outcome;
    if (std::string_view(refusal.command[0]) == "seccomp") {
      // BPF_PROG_LOAD (5) answered as the verifier answers a program it refuses.
      int out[2], err[2];
      ASSERT_EQ(pipe(out), 0);
      ASSERT_EQ(pipe(err), 0);
      const pid_t child = fork();
      if (child == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (!iphelper::testing::refuseSystemCall(321, EINVAL, 5)) _exit(77);
        execl(IPHELPER_ITERATORS_LOAD, IPHELPER_ITERATORS_LOAD, nullptr);
        _exit(127);
      }
      close(out[1]);
      close(err[1]);
      outcome.out = iphelper::testing::readAll(out[0]);
      outcome.err = iphelper::testing::readAll(err[0]);
      int status = 0;
      waitpid(child, &status, 0);
      outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (outcome.status == 77) continue;
    } else {
      std::vector<const char*> args(refusal.command.begin() + 1, refusal.command.end());
      args.push_back(IPHELPER_ITERATORS_LOAD);
      outcome =
          iphelper::testing::runProgram(refusal.command[0], iphelper::testing::Output::pipe, args);
    }
    EXPECT_EQ(outcome.status, 1) << outcome.out;
    EXPECT_EQ(outcome.out.rfind("not loaded: kernel iterators: ", 0), 0u) << outcome.out;
    EXPECT_EQ(outcome.err, "");
  }
}

}  // namespace
}  // namespace iphelper::platform::bpf
