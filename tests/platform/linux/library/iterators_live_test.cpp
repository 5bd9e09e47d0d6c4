// The Linux library with the kernel iterators against its own way (netlink
// and /proc) over the running kernel, the iterators taken as the system
// library takes them (iteratorLoader, here at the first call): every table
// and every owner the same both ways on one scene, for a caller in a child
// pid namespace too, in each thread's own namespace, after setns and beside
// a signal storm; and each way the iterators can be refused, through the
// commands, which must give the same listing as without them and print
// nothing more. Where the kernel does not qualify for a table, its part
// says so and the owners are still compared.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/iphlpapi_abi.h"
#include "platform/linux/library/iphlpapi.h"
#include "platform/linux/library/iterator_loader.h"
#include "platform/linux/library/kernel_source.h"
#include "platform/linux/rows/table_writer.h"
#include "process/iphelper/internal.h"
#include "tests/platform/linux/iterator_scene.h"
#include "tests/platform/linux/seccomp.h"
#include "tests/support/loopback.h"
#include "tests/support/program.h"

namespace iphelper::platform::library {
namespace {

using iphelper::testing::bound;
using iphelper::testing::buildScene;
using iphelper::testing::inodeOf;
using iphelper::testing::localPort;
using iphelper::testing::OwnNetwork;
using iphelper::testing::Scene;
using iphelper::testing::settled;
using iphelper::testing::Socket;

using Lines = std::vector<std::string>;

constexpr long bpfSyscall = 321;
constexpr std::uint32_t bpfProgLoad = 5, bpfLinkCreate = 28;  // bpf()'s commands

// Each entry as a line with all that the rows say.
void addLines(const std::vector<connectionEntry>& entries, Lines& out) {
  for (const auto& e : entries) {
    out.push_back(e.String() + " " + std::string(StateName(e.State())) + " scope " +
                  std::to_string(e.LocalScopeId()) + "/" + std::to_string(e.RemoteScopeId()));
  }
}

// One table call of `library` as the module makes it (a 4096-byte buffer,
// then the size asked for), in Windows' order; its lines, or the code.
Lines table(KernelLibrary& library, std::uint8_t protocol, std::uint8_t ipVersion, int tableClass) {
  std::vector<std::uint8_t> buffer(4096);
  const std::uint32_t family = ipVersion == IPv4 ? abi::afInet : abi::afInet6;
  for (int call = 0; call < 4; ++call) {
    auto size = static_cast<std::uint32_t>(buffer.size());
    const std::uint32_t code =
        protocol == TCP ? library.tcpTable(buffer.data(), &size, 1, family, tableClass, 0)
                        : library.udpTable(buffer.data(), &size, 1, family, tableClass, 0);
    if (code == abi::errorInsufficientBuffer) {
      buffer.resize(size);
      continue;
    }
    if (code != abi::errorSuccess) return {"code " + std::to_string(code)};
    const bool peers = tableClass == static_cast<int>(abi::udpTableOwnerPidPeer);
    const Tables t =
        peers ? decodeUdpPeerTable(ipVersion, buffer) : decodeTable(protocol, ipVersion, buffer);
    Lines lines;
    addLines(t.connections, lines);
    addLines(t.listeners, lines);
    return lines;
  }
  return {"still too small"};
}

struct TableClass {
  std::uint8_t protocol, ipVersion;
  int tableClass;
};
constexpr TableClass tableClasses[] = {
    {TCP, IPv4, abi::tcpTableOwnerPidAll},
    {TCP, IPv6, abi::tcpTableOwnerPidAll},
    {TCP, IPv4, abi::tcpTableOwnerPidListener},
    {TCP, IPv6, abi::tcpTableOwnerPidConnections},
    {UDP, IPv4, abi::udpTableOwnerPid},
    {UDP, IPv6, abi::udpTableOwnerPid},
    {UDP, IPv4, static_cast<int>(abi::udpTableOwnerPidPeer)},
    {UDP, IPv6, static_cast<int>(abi::udpTableOwnerPidPeer)},
};

// A library that loads the iterators at its first call, and one that never does.
struct BothWays {
  KernelLibrary iterators{kernelSource(), KernelLibrary::Clock::now, Ways{},
                          LoadPolicy{&iteratorLoader(), LoadWhen::now}};
  KernelLibrary own{kernelSource()};
};

class IteratorWays : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to load the programs";
    const WaysTaken taken = ways.iterators.waysTaken();
    ASSERT_EQ(taken.state, LoadState::loaded) << taken.why;
    q = taken;
  }
  bool serves(std::uint8_t protocol) const { return protocol == TCP ? q.tcpTables : q.udpTables; }

  BothWays ways;
  WaysTaken q;
};

TEST_F(IteratorWays, EveryTableAndOwnerIsTheLibrarysOwnWaysOnOneScene) {
  const OwnNetwork network;
  if (!network.made()) GTEST_SKIP() << "no network namespaces here";
  Scene scene;
  ASSERT_TRUE(buildScene(scene));
  ASSERT_TRUE(settled());
  std::uint64_t byIterators = 0;
  Lines all;
  for (const auto& c : tableClasses) {
    SCOPED_TRACE(std::to_string(c.protocol) + " IPv" + std::to_string(c.ipVersion) + " class " +
                 std::to_string(c.tableClass));
    const Lines own = table(ways.own, c.protocol, c.ipVersion, c.tableClass);
    EXPECT_EQ(table(ways.iterators, c.protocol, c.ipVersion, c.tableClass), own);
    byIterators += serves(c.protocol);
    all.insert(all.end(), own.begin(), own.end());
  }
  const WaysTaken taken = ways.iterators.waysTaken();
  EXPECT_EQ(taken.tablesByIterators, byIterators);
  EXPECT_EQ(taken.ownersByIterators, std::size(tableClasses));
  EXPECT_EQ(taken.state, LoadState::loaded) << taken.why;
  // The scene has each kind of socket: TIME_WAIT and its FIN_WAIT2 substate,
  // request sockets, a mapped peer, connected UDP, the shared socket with
  // the parent's pid, the socket of a thread's own file table with none.
  auto count = [&all](const std::string& part) {
    return std::count_if(all.begin(), all.end(), [&part](const std::string& line) {
      return line.find(part) != std::string::npos;
    });
  };
  EXPECT_GE(count(" TIME_WAIT "), 2);
  EXPECT_GE(count(" FIN_WAIT2 "), 2);
  EXPECT_GE(count(" SYN_RCVD "), 2);
  EXPECT_GE(count("<> 127.0.0.1:"), 1);  // IPv4 peers, some of an IPv6 socket (mapped)
  EXPECT_GE(count(" scope 1/"), 2);
  EXPECT_GE(count("PID=" + std::to_string(getpid()) + " "), 10);
  if (!q.tcpTables || !q.udpTables) {
    GTEST_SKIP() << "owners compared; this kernel's iterators serve the tables of "
                 << (q.tcpTables   ? "TCP"
                     : q.udpTables ? "UDP"
                                   : "neither protocol")
                 << " (TCP 7.2 and later, UDP 6.16)";
  }
}

// A table of the project's own classes with each row's numbers, as `library`
// writes it in Windows' order: its rows' bytes, the times that a running
// chrono adds to between two reads left out; or the code.
std::vector<std::uint8_t> rowsWithNumbers(KernelLibrary& library, std::uint8_t protocol,
                                          std::uint8_t ipVersion) {
  std::vector<std::uint8_t> buffer(4096);
  const std::uint32_t family = ipVersion == IPv4 ? abi::afInet : abi::afInet6;
  const rows::Layout& l =
      protocol == TCP
          ? (ipVersion == IPv4 ? rows::tcpStatisticsLayout : rows::tcp6StatisticsLayout)
          : (ipVersion == IPv4 ? rows::udpStatisticsLayout : rows::udp6StatisticsLayout);
  for (int call = 0; call < 4; ++call) {
    auto size = static_cast<std::uint32_t>(buffer.size());
    const std::uint32_t code =
        protocol == TCP
            ? library.tcpTable(buffer.data(), &size, 1, family,
                               static_cast<int>(abi::tcpTableOwnerPidAllStatistics), 0)
            : library.udpTable(buffer.data(), &size, 1, family,
                               static_cast<int>(abi::udpTableOwnerPidPeerStatistics), 0);
    if (code == abi::errorInsufficientBuffer) {
      buffer.resize(size);
      continue;
    }
    if (code != abi::errorSuccess) return {static_cast<std::uint8_t>(code)};
    std::uint32_t count = 0;
    std::memcpy(&count, buffer.data(), sizeof count);
    const std::uint8_t* first = buffer.data() + abi::countSize;
    std::vector<std::uint8_t> rows(first, first + std::size_t{count} * l.size);
    for (std::size_t row = 0; row < count; ++row) {
      for (const unsigned n :
           {abi::StatisticsRecord::busyTime, abi::StatisticsRecord::receiveWindowLimitedTime,
            abi::StatisticsRecord::sendBufferLimitedTime}) {
        std::memset(rows.data() + row * l.size + l.statistics + abi::StatisticsRecord::valueAt(n),
                    0, 8);
      }
    }
    return rows;
  }
  return {};
}

// The tables with numbers, read by the statistics programs, are the netlink
// way's to the byte, each row's numbers and which are given: the sockets of
// every kind of the scene, with the owners.
TEST_F(IteratorWays, TheTablesWithNumbersAreTheOwnWaysToo) {
  const OwnNetwork network;
  if (!network.made()) GTEST_SKIP() << "no network namespaces here";
  Scene scene;
  ASSERT_TRUE(buildScene(scene));
  ASSERT_TRUE(settled());
  std::uint64_t byIterators = 0;
  for (const auto& [protocol, ipVersion] :
       {std::pair{TCP, IPv4}, {TCP, IPv6}, {UDP, IPv4}, {UDP, IPv6}}) {
    SCOPED_TRACE(std::to_string(protocol) + " IPv" + std::to_string(ipVersion));
    const auto own = rowsWithNumbers(ways.own, protocol, ipVersion);
    EXPECT_GT(own.size(), 1u);
    EXPECT_EQ(rowsWithNumbers(ways.iterators, protocol, ipVersion), own);
    byIterators += serves(protocol);
  }
  const WaysTaken taken = ways.iterators.waysTaken();
  EXPECT_EQ(taken.tablesByIterators, byIterators);
  EXPECT_EQ(taken.state, LoadState::loaded) << taken.why;
  if (!q.tcpTables || !q.udpTables) GTEST_SKIP() << "this kernel's iterators serve not both";
}

TEST_F(IteratorWays, ACallerInAChildPidNamespaceGetsItsOwnPidsBothWays) {
#ifdef IPHELPER_THREAD_SANITIZED
  // The fixture's load may not have ended its thread yet.
  GTEST_SKIP() << "ThreadSanitizer starts no thread in the child of a process with threads";
#endif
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
    const Socket own = bound(AF_INET, SOCK_DGRAM, "127.0.0.1");
    // A second process of the namespace holds a socket of its own (pid 2,
    // or later where a sanitizer's runtime took 2).
    int report[2], portPipe[2];
    if (pipe(report) != 0 || pipe(portPipe) != 0) _exit(5);
    const pid_t second = iphelper::testing::holder({portPipe[1]}, report[1], [&portPipe] {
      Socket s = bound(AF_INET, SOCK_DGRAM, "127.0.0.1");
      const std::uint16_t at = localPort(s);
      static_cast<void>(!::write(portPipe[1], &at, sizeof at));
      static_cast<void>(s.release());
    });
    char c;
    std::uint16_t secondPort = 0;
    if (::read(report[0], &c, 1) != 1 ||
        ::read(portPipe[0], &secondPort, sizeof secondPort) != sizeof secondPort)
      _exit(6);
    BothWays inside;
    const Lines byOwn = table(inside.own, UDP, IPv4, abi::udpTableOwnerPid);
    const Lines byIterators = table(inside.iterators, UDP, IPv4, abi::udpTableOwnerPid);
    const WaysTaken taken = inside.iterators.waysTaken();
    int status = taken.ownersByIterators == 1 ? 0 : 7;
    if (byOwn != byIterators) status = 8;
    const auto has = [&byOwn](pid_t pid, std::uint16_t port) {
      const std::string start = "PID=" + std::to_string(pid) + " 127.0.0.1:" + std::to_string(port);
      return std::any_of(byOwn.begin(), byOwn.end(),
                         [&start](const std::string& line) { return line.starts_with(start); });
    };
    if (!has(1, localPort(own)) || !has(second, secondPort) || second < 2) status = 9;
    kill(second, SIGKILL);
    _exit(status);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no pid or mount namespaces here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(IteratorWays, TwoThreadsInTwoNamespacesEachGetTheirOwnTable) {
  if (!q.udpTables) GTEST_SKIP() << "the kernel's UDP iterator does not qualify";
  Lines seen[2];
  std::uint16_t ports[2] = {};
  auto reader = [&](int i) {
    const OwnNetwork network;
    if (!network.made()) return;
    const Socket s = bound(AF_INET, SOCK_DGRAM, "127.0.0.1");
    ports[i] = localPort(s);
    for (int call = 0; call < 50 && seen[i].empty(); ++call) {
      seen[i] = table(ways.iterators, UDP, IPv4, abi::udpTableOwnerPid);
    }
  };
  std::thread one(reader, 0), two(reader, 1);
  one.join();
  two.join();
  if (ports[0] == 0 || ports[1] == 0) GTEST_SKIP() << "no network namespaces here";
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(seen[i].size(), 1u);
    EXPECT_TRUE(seen[i][0].starts_with("PID=" + std::to_string(getpid()) +
                                       " 127.0.0.1:" + std::to_string(ports[i]) + " "))
        << seen[i][0];
  }
  EXPECT_GE(ways.iterators.waysTaken().tablesByIterators, 2u);
}

TEST_F(IteratorWays, ACallAfterSetnsReadsTheNewNamespace) {
  if (!q.udpTables) GTEST_SKIP() << "the kernel's UDP iterator does not qualify";
  auto ports = [this] {
    Lines lines = table(ways.iterators, UDP, IPv4, abi::udpTableOwnerPid);
    const Lines six = table(ways.iterators, UDP, IPv6, abi::udpTableOwnerPid);
    lines.insert(lines.end(), six.begin(), six.end());
    return lines.size();
  };
  const OwnNetwork first;
  if (!first.made()) GTEST_SKIP() << "no network namespaces here";
  const Socket a = bound(AF_INET, SOCK_DGRAM, "127.0.0.1");
  EXPECT_EQ(ports(), 1u);
  {
    const OwnNetwork second;
    ASSERT_TRUE(second.made());
    const Socket b = bound(AF_INET6, SOCK_DGRAM, "::1");
    const Socket c = bound(AF_INET6, SOCK_DGRAM, "::1");
    EXPECT_EQ(ports(), 2u);
  }
  EXPECT_EQ(ports(), 1u);
  EXPECT_EQ(ways.iterators.waysTaken().tablesByIterators, 6u);
}

void onAlarm(int) {}

TEST_F(IteratorWays, ASignalStormBesideTheCallsChangesNothing) {
  const OwnNetwork network;
  if (!network.made()) GTEST_SKIP() << "no network namespaces here";
  const Socket held = bound(AF_INET, SOCK_DGRAM, "127.0.0.1");
  const Lines expected = table(ways.own, UDP, IPv4, abi::udpTableOwnerPid);
  ASSERT_EQ(expected.size(), 1u);
  // A timer's signal every 50 us, its handler installed without SA_RESTART.
  struct sigaction action {};
  action.sa_handler = onAlarm;
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGALRM, &action, &before), 0);
  const itimerval storm{{0, 50}, {0, 50}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &storm, nullptr), 0);
  int wrong = 0;
  for (int call = 0; call < 100; ++call) {
    wrong += table(ways.iterators, UDP, IPv4, abi::udpTableOwnerPid) != expected;
  }
  const itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &before, nullptr);
  EXPECT_EQ(wrong, 0);
  const WaysTaken taken = ways.iterators.waysTaken();
  EXPECT_EQ(taken.state, LoadState::loaded) << taken.why;
  EXPECT_EQ(taken.ownersByIterators, 100u);
}

Lines splitLines(const std::string& text) {
  Lines lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The ids of the kernel programs that this process holds, from its descriptors.
Lines heldProgramIds() {
  Lines ids;
  for (int fd = 0; fd < 1024; ++fd) {
    char link[64] = {};
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (readlink(path.c_str(), link, sizeof link - 1) <= 0 ||
        std::string_view(link) != "anon_inode:bpf-prog")
      continue;
    const Lines info = splitLines(iphelper::testing::readAll(
        open(("/proc/self/fdinfo/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC)));
    for (const std::string& line : info) {
      if (line.starts_with("prog_id:")) ids.push_back(line.substr(line.find_last_of(" \t") + 1));
    }
  }
  return ids;
}

// A child forked while the loader thread loads, and its own children, answer
// as the library's own way does and load for themselves; a process that
// ends during its load ends as any other, and a process that ended leaves
// none of its programs loaded.
TEST(IteratorsAndProcesses, AForkDuringTheLoadAndAnExitDuringOrAfterItLeaveNothingWrong) {
#ifdef IPHELPER_THREAD_SANITIZED
  GTEST_SKIP() << "ThreadSanitizer starts no thread in the child of a process with threads";
#endif
  if (geteuid() != 0) GTEST_SKIP() << "needs root to load the programs";
  const OwnNetwork network;
  if (!network.made()) GTEST_SKIP() << "no network namespaces here";
  const Socket held = bound(AF_INET, SOCK_DGRAM, "127.0.0.1");
  KernelLibrary own{kernelSource()};
  const Lines expected = table(own, UDP, IPv4, abi::udpTableOwnerPid);
  ASSERT_EQ(expected.size(), 1u);
  KernelLibrary library{kernelSource(), KernelLibrary::Clock::now, Ways{},
                        LoadPolicy{&iteratorLoader(), LoadWhen::again}};
  for (int call = 0; call < 2; ++call) {
    ASSERT_EQ(table(library, UDP, IPv4, abi::udpTableOwnerPid), expected);
  }
  // The second call started the load: children forked while it runs.
  int forks = 0, wrong = 0;
  while (library.waysTaken().state == LoadState::loading || forks == 0) {
    ++forks;
    const pid_t child = fork();
    if (child == 0) {
      alarm(10);  // a child that blocks ends with SIGALRM
      bool same = true;
      for (int call = 0; call < 3; ++call) {
        same = same && table(library, UDP, IPv4, abi::udpTableOwnerPid) == expected;
      }
      // It ends now, its own load begun by its second call or not.
      _exit(same ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    wrong += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(wrong, 0) << forks << " children";
  // The commands' own exit while they load: a watch of two refreshes ends
  // as the second starts the load.
  for (int run = 0; run < 5; ++run) {
    const auto watch = iphelper::testing::runProgram(IPHELPER_STAT, iphelper::testing::Output::pipe,
                                                     {"--watch=0.1", "--count", "2", "--json"});
    EXPECT_EQ(watch.status, 0) << watch.err;
    EXPECT_EQ(watch.err, "");
  }
  // A process that loaded and ended holds none of its programs any more.
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t loader = fork();
  if (loader == 0) {
    // Its own programs alone: the parent's descriptors came with the fork.
    const Lines before = heldProgramIds();
    KernelLibrary loading{kernelSource(), KernelLibrary::Clock::now, Ways{},
                          LoadPolicy{&iteratorLoader(), LoadWhen::now}};
    static_cast<void>(table(loading, UDP, IPv4, abi::udpTableOwnerPid));
    std::string ids;
    for (const std::string& id : heldProgramIds()) {
      if (std::find(before.begin(), before.end(), id) == before.end()) ids += id + "\n";
    }
    _exit(::write(report[1], ids.data(), ids.size()) == static_cast<ssize_t>(ids.size()) ? 0 : 1);
  }
  close(report[1]);
  const Lines ids = splitLines(iphelper::testing::readAll(report[0]));
  int status = 0;
  ASSERT_EQ(waitpid(loader, &status, 0), loader);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_GE(ids.size(), 1u);
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    const auto shown = iphelper::testing::runProgram(
        IPHELPER_BPFTOOL, iphelper::testing::Output::pipe, {"prog", "show", "id", id.c_str()});
    EXPECT_NE(shown.status, 0) << shown.out;
  }
}

// Each read makes its link on the calling thread: a filter that refuses
// BPF_LINK_CREATE from the load on fails the first read by the iterators,
// whose call, and every later one, is the library's own way's.
TEST(IteratorsRefusedAfterTheLoad, AReadTheKernelRefusesSendsThisCallAndLaterOnesTheOwnWay) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to load the programs";
  const pid_t child = fork();
  if (child == 0) {
    const OwnNetwork network;
    if (!network.made()) _exit(77);
    const Socket held = bound(AF_INET, SOCK_DGRAM, "127.0.0.1");
    BothWays ways;
    if (ways.iterators.waysTaken().state != LoadState::loaded) _exit(3);
    if (!iphelper::testing::refuseSystemCall(bpfSyscall, EPERM, bpfLinkCreate)) _exit(77);
    int status = 0;
    for (int call = 0; call < 3; ++call) {
      const Lines own = table(ways.own, UDP, IPv4, abi::udpTableOwnerPid);
      if (own.size() != 1 || table(ways.iterators, UDP, IPv4, abi::udpTableOwnerPid) != own)
        status = 4;
    }
    const WaysTaken taken = ways.iterators.waysTaken();
    if (taken.state != LoadState::refused) status = 5;
    if (taken.why != "reading a table: Operation not permitted" &&
        taken.why != "finding owners: Operation not permitted")
      status = 6;
    if (taken.tablesByIterators + taken.ownersByIterators != 0 || taken.tablesByNetlink != 3)
      status = 7;
    _exit(status);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no seccomp filter or network namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// --- through the commands, as IPHELPER_ITERATORS says --------------------

// `argv` run with IPHELPER_ITERATORS=`iterators`, after `prepare` in the child
// (a seccomp filter); 77 where `prepare` cannot be had.
iphelper::testing::Outcome run(const std::vector<const char*>& argv, const char* iterators,
                               const std::function<bool()>& prepare = {}) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The command holds none of the test's sockets, whose owner is the test.
    close_range(3, ~0U, 0);
    setenv("IPHELPER_ITERATORS", iterators, 1);
    if (prepare && !prepare()) _exit(77);
    std::vector<const char*> args = argv;
    args.push_back(nullptr);
    execvp(args[0], const_cast<char* const*>(args.data()));
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  iphelper::testing::Outcome outcome;
  outcome.out = iphelper::testing::readAll(out[0]);
  outcome.err = iphelper::testing::readAll(err[0]);
  int status = 0;
  waitpid(child, &status, 0);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

// `wrapper` then `program` and its arguments.
std::vector<const char*> under(std::vector<const char*> wrapper,
                               const std::vector<const char*>& program) {
  wrapper.insert(wrapper.end(), program.begin(), program.end());
  return wrapper;
}

struct Refusal {
  const char* name;
  std::vector<const char*> wrapper;
  std::function<bool()> prepare;
  const char* why;  // how the reason starts; null: the iterators may load or not
};

TEST(IteratorsRefused, EachRefusalGivesTheListingOfTheLibrarysOwnWayAndPrintsNothingMore) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take privileges away";
  const OwnNetwork network;
  if (!network.made()) GTEST_SKIP() << "no network namespaces here";
  const Socket listener = bound(AF_INET, SOCK_STREAM, "127.0.0.1");
  const Socket udp = bound(AF_INET6, SOCK_DGRAM, "::1");
  const Socket connected = iphelper::testing::connected(AF_INET, "127.0.0.1", localPort(listener));
  const Socket accepted = iphelper::testing::accepted(listener);
  const Refusal refusals[] = {
      {"without CAP_BPF, CAP_PERFMON and CAP_SYS_ADMIN",
       {"/usr/bin/setpriv", "--bounding-set", "-bpf,-perfmon,-sys_admin"},
       {},
       "loading the programs: "},
      {"in a user namespace",
       {"/usr/bin/unshare", "--user", "--map-root-user"},
       {},
       "loading the programs: "},
      {"without the kernel's type information",
       {"/usr/bin/unshare", "--mount", "sh", "-c",
        R"(mount -t tmpfs none /sys/kernel/btf && exec "$0" "$@")"},
       {},
       "the kernel's type information (/sys/kernel/btf/vmlinux) cannot be opened: No such file"},
      {"a seccomp filter that refuses bpf()",
       {},
       [] { return iphelper::testing::refuseSystemCall(bpfSyscall, EPERM); },
       "loading the programs: Operation not permitted"},
      {"the verifier refusing",
       {},
       [] { return iphelper::testing::refuseSystemCall(bpfSyscall, EINVAL, bpfProgLoad); },
       "loading the programs: Invalid argument"},
      {"a read the kernel refuses after the load",
       {},
       [] { return iphelper::testing::refuseSystemCall(bpfSyscall, EPERM, bpfLinkCreate); },
       nullptr},
      {"no room for the programs' descriptors",
       {"/usr/bin/prlimit", "--nofile=12:12"},
       {},
       nullptr},
      {"no memory to lock", {"/usr/bin/prlimit", "--memlock=0:0"}, {}, nullptr},
  };
  const auto own = run({IPHELPER_LIST}, "never");
  ASSERT_EQ(own.status, 0) << own.err;
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    // The same listing as the library's own way gives under the same
    // refusal, and nothing on standard error.
    const auto without = run(under(refusal.wrapper, {IPHELPER_LIST}), "never", refusal.prepare);
    if (without.status == 77) continue;
    const auto with = run(under(refusal.wrapper, {IPHELPER_LIST}), "now", refusal.prepare);
    EXPECT_EQ(with.status, without.status) << with.err;
    EXPECT_EQ(with.out, without.out);
    EXPECT_EQ(with.err, without.err);
    if (refusal.why == nullptr) continue;
    // Why, as iphelper-stat --version tells it.
    const auto state =
        run(under(refusal.wrapper, {IPHELPER_STAT, "--version"}), "now", refusal.prepare);
    EXPECT_EQ(state.status, 0) << state.err;
    const std::string line = state.out.substr(state.out.find('\n') + 1);
    EXPECT_EQ(line.rfind(std::string("kernel iterators: refused: ") + refusal.why, 0), 0u) << line;
  }
  EXPECT_EQ(run({IPHELPER_LIST}, "now").out, own.out);
}

}  // namespace
}  // namespace iphelper::platform::library
