// iterators_bench: the kernel iterators against their peers, in a network
// namespace of its own (run as root; bench/iterators runs every mode and
// writes bench/results/iterators.md).
//
//   iterators_bench tables WORKLOAD ROUNDS PROCESSES CONNECTIONS UDP
//     Starts WORKLOAD (bench/workload) with the last three numbers, loads the
//     programs once, then times ROUNDS interleaved rounds of: the iterators'
//     read of the four tables with their owners (CPU as the getrusage
//     (RUSAGE_SELF) change across it), one `ss -tuan` process (CPU from
//     wait4) and the library's poll of the four tables (a handle kept, as a
//     caller that stays); on all cores, then on cores 0 and 1. Prints one
//     table row per core set: medians.
//   iterators_bench churn CALLS
//     The churn scenes: stable sockets beside sockets that come and go in
//     their hash buckets, each read by the iterator CALLS times; prints one
//     row per scene with the reads that lost or repeated a stable socket.
//   iterators_bench load ROUNDS
//     The cost of a load as the library makes it, each in a process of its
//     own: medians of its wall time, its CPU (every thread) and what it adds
//     to the peak resident set.
//   iterators_bench crossover ROUNDS [BUCKETS]
//     One table read each way as the table grows (netlink as the library
//     reads it, the iterator of one family) and the owners' walk, in a
//     namespace of its own, with a TCP established table of BUCKETS buckets
//     where given (tcp_child_ehash_entries): CPU medians, one row per size
//     and protocol; then the same two reads with each socket's numbers
//     (netlink with INET_DIAG_INFO, the statistics programs).

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <iphelper/iphelper.h>

#include "platform/linux/bpf/iterators.h"
#include "platform/linux/kernel/sockdiag.h"
#include "platform/linux/library/kernel_source.h"
#include "platform/linux/read/netlink_read.h"

namespace {

using iphelper::platform::bpf::Iterators;
using iphelper::platform::kernel::SocketRecord;
using iphelper::platform::kernel::Sockets;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double cpuSeconds(const rusage& u) { return seconds(u.ru_utime) + seconds(u.ru_stime); }

double selfCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return cpuSeconds(u);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// This process in a network namespace of its own, loopback up.
void ownNetwork() {
  if (unshare(CLONE_NEWNET) != 0) die("unshare");
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq lo{};
  std::strcpy(lo.ifr_name, "lo");
  if (ioctl(s, SIOCGIFFLAGS, &lo) != 0) die("SIOCGIFFLAGS");
  lo.ifr_flags |= IFF_UP;
  if (ioctl(s, SIOCSIFFLAGS, &lo) != 0) die("SIOCSIFFLAGS");
  close(s);
}

void loadOrDie(Iterators& iterators) {
  const auto err = iterators.load({.bothFamilies = true});
  if (err) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(err.text().size()), err.text().data());
    std::exit(3);
  }
}

// One measurement: wall and CPU seconds.
struct Cost {
  double wall = 0, cpu = 0;
};

// The iterators' read of the four tables, each socket with its owner: the
// lowest pid per inode; one read per table, or one per protocol for both
// families. Returns the sockets read.
std::size_t readFourTables(const Iterators& iterators, bool perTable,
                           std::vector<SocketRecord>& records,
                           std::vector<std::pair<std::uint32_t, std::uint32_t>>& owners,
                           std::vector<std::uint32_t>& pids) {
  records.clear();
  owners.clear();
  pids.clear();
  for (const std::uint8_t protocol : {IPPROTO_TCP, IPPROTO_UDP}) {
    for (const std::uint8_t family : perTable ? std::vector<std::uint8_t>{AF_INET, AF_INET6}
                                              : std::vector<std::uint8_t>{AF_UNSPEC}) {
      if (iterators.readSockets(protocol, family, Sockets::all,
                                [&records](const SocketRecord& r) { records.push_back(r); }) != 0)
        die("readSockets");
    }
  }
  if (iterators.readOwners([&owners](std::uint32_t inode, std::uint32_t pid) {
        owners.emplace_back(inode, pid);
      }) != 0)
    die("readOwners");
  std::sort(owners.begin(), owners.end());
  owners.erase(std::unique(owners.begin(), owners.end(),
                           [](const auto& a, const auto& b) { return a.first == b.first; }),
               owners.end());
  for (const auto& r : records) {
    const auto it = std::lower_bound(owners.begin(), owners.end(), std::pair{r.inode, 0u});
    pids.push_back(it != owners.end() && it->first == r.inode ? it->second : 0);
  }
  return records.size();
}

Cost timeIterators(const Iterators& iterators, bool perTable, std::vector<SocketRecord>& records,
                   std::vector<std::pair<std::uint32_t, std::uint32_t>>& owners,
                   std::vector<std::uint32_t>& pids, std::size_t& sockets) {
  const double cpu = selfCpu();
  const auto start = Clock::now();
  sockets = readFourTables(iterators, perTable, records, owners, pids);
  return {std::chrono::duration<double>(Clock::now() - start).count(), selfCpu() - cpu};
}

// The four tables by netlink (one dump of every state each), their owners
// by the iterator: the way of a kernel whose tables do not qualify.
Cost timeNetlinkWithIteratorOwners(const Iterators& iterators, std::vector<SocketRecord>& records,
                                   std::vector<std::pair<std::uint32_t, std::uint32_t>>& owners,
                                   std::vector<std::uint32_t>& pids, std::size_t& sockets) {
  const double cpu = selfCpu();
  const auto start = Clock::now();
  records.clear();
  for (const std::uint8_t protocol : {IPPROTO_TCP, IPPROTO_UDP}) {
    for (const std::uint8_t family : {AF_INET, AF_INET6}) {
      const auto result = iphelper::platform::kernel::dumpSockets(
          family, protocol, Sockets::all,
          [&records](const SocketRecord& r) { records.push_back(r); });
      if (result.error != 0) die("dumpSockets");
    }
  }
  owners.clear();
  pids.clear();
  if (iterators.readOwners([&owners](std::uint32_t inode, std::uint32_t pid) {
        owners.emplace_back(inode, pid);
      }) != 0)
    die("readOwners");
  std::sort(owners.begin(), owners.end());
  owners.erase(std::unique(owners.begin(), owners.end(),
                           [](const auto& a, const auto& b) { return a.first == b.first; }),
               owners.end());
  for (const auto& r : records) {
    const auto it = std::lower_bound(owners.begin(), owners.end(), std::pair{r.inode, 0u});
    pids.push_back(it != owners.end() && it->first == r.inode ? it->second : 0);
  }
  sockets = records.size();
  return {std::chrono::duration<double>(Clock::now() - start).count(), selfCpu() - cpu};
}

Cost timeLibrary(const iphelper::IPHelper& iph, std::size_t& sockets) {
  const double cpu = selfCpu();
  const auto start = Clock::now();
  sockets = 0;
  for (const std::uint8_t protocol : {iphelper::TCP, iphelper::UDP}) {
    for (const std::uint8_t version : {iphelper::IPv4, iphelper::IPv6}) {
      const auto tables = iph.GetTables(protocol, version);
      if (tables.err) die("GetTables");
      sockets += tables.connections.size() + tables.listeners.size();
    }
  }
  return {std::chrono::duration<double>(Clock::now() - start).count(), selfCpu() - cpu};
}

// One `ss -tuan` process, its output to /dev/null.
Cost timeSs() {
  const auto start = Clock::now();
  const pid_t child = fork();
  if (child == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execlp("ss", "ss", "-tuan", nullptr);
    _exit(127);
  }
  int status = 0;
  rusage u{};
  if (wait4(child, &status, 0, &u) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    die("ss");
  return {std::chrono::duration<double>(Clock::now() - start).count(), cpuSeconds(u)};
}

int tables(const char* workload, int rounds, const char* processes, const char* connections,
           const char* udp) {
  ownNetwork();
  int toWorkload[2], fromWorkload[2];
  if (pipe(toWorkload) != 0 || pipe(fromWorkload) != 0) die("pipe");
  const pid_t holder = fork();
  if (holder == 0) {
    dup2(toWorkload[0], 0);
    dup2(fromWorkload[1], 1);
    close(toWorkload[1]);
    close(fromWorkload[0]);
    execl(workload, workload, processes, connections, udp, nullptr);
    _exit(127);
  }
  close(toWorkload[0]);
  close(fromWorkload[1]);
  char ready[6] = {};
  if (read(fromWorkload[0], ready, 5) != 5 || std::strcmp(ready, "ready") != 0) die("workload");

  Iterators iterators;
  const auto loadStart = Clock::now();
  loadOrDie(iterators);
  const double loadMs = std::chrono::duration<double, std::milli>(Clock::now() - loadStart).count();
  const auto& q = iterators.qualification();
  if (!q.tcpTables || !q.udpTables) {
    std::printf("| the kernel does not qualify for the iterators' tables: skipped |\n");
    return 0;
  }
  const auto opened = iphelper::New();
  if (opened.err) die("New");
  const iphelper::IPHelper& iph = *opened.iph;
  std::vector<SocketRecord> records;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> owners;
  std::vector<std::uint32_t> pids;
  records.reserve(1 << 18);
  pids.reserve(1 << 18);
  owners.reserve(1 << 18);
  for (const bool twoCores : {false, true}) {
    if (twoCores) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(0, &set);
      CPU_SET(1, &set);
      if (sched_setaffinity(0, sizeof set, &set) != 0) die("sched_setaffinity");
    }
    // Each way's wall and CPU seconds: both families per read, one read per
    // table, netlink tables with the iterator's owners, ss, the library.
    constexpr int ways = 5;
    std::vector<double> wall[ways], cpu[ways];
    std::size_t iterSockets = 0, perTableSockets = 0, netlinkSockets = 0, libSockets = 0;
    auto measure = [&](int way) {
      switch (way) {
        case 0: return timeIterators(iterators, false, records, owners, pids, iterSockets);
        case 1: return timeIterators(iterators, true, records, owners, pids, perTableSockets);
        case 2:
          return timeNetlinkWithIteratorOwners(iterators, records, owners, pids, netlinkSockets);
        case 3: return timeSs();
        default: return timeLibrary(iph, libSockets);
      }
    };
    // A round of each first, untimed: caches warm.
    for (int way = 0; way < ways; ++way) measure(way);
    measure(0);
    const auto owned = static_cast<std::size_t>(
        std::count_if(pids.begin(), pids.end(), [](std::uint32_t p) { return p != 0; }));
    for (int round = 0; round < rounds; ++round) {
      // The order turns each round, so that none always follows another.
      for (int step = 0; step < ways; ++step) {
        const int way = (round + step) % ways;
        const Cost c = measure(way);
        wall[way].push_back(c.wall);
        cpu[way].push_back(c.cpu);
      }
    }
    double w[ways], c[ways];
    for (int way = 0; way < ways; ++way) {
      w[way] = median(wall[way]) * 1e3;
      c[way] = median(cpu[way]) * 1e3;
    }
    std::printf(
        "| %s processes, %s connections, %s UDP | %s | %zu (%zu owned; library %zu) | %.2f / %.2f "
        "| %.2f / %.2f | %.2f / %.2f | %.2f / %.2f | %.2f / %.2f | %.2f / %.2f | %.2f / %.2f | "
        "%.2f / %.2f | %.1f |\n",
        processes, connections, udp, twoCores ? "0,1" : "all", iterSockets, owned, libSockets, w[0],
        c[0], w[1], c[1], w[2], c[2], w[3], c[3], w[4], c[4], w[0] / w[3], c[0] / c[3], w[2] / w[3],
        c[2] / c[3], w[4] / w[3], c[4] / c[3], loadMs);
    std::fflush(stdout);
    if (perTableSockets != iterSockets || netlinkSockets != iterSockets) die("the reads disagree");
  }
  close(toWorkload[1]);
  waitpid(holder, nullptr, 0);
  return 0;
}

// --- churn --------------------------------------------------------------

constexpr std::uint16_t stablePort = 47000;

int boundSocket(int type, std::uint16_t port, bool reusePort, bool listens) {
  const int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (reusePort) setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
  if (listens && listen(s, 4096) != 0) die("listen");
  return s;
}

std::uint16_t portOf(int s) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
  return ntohs(a.sin_port);
}

std::uint32_t inodeOf(int s) {
  struct stat st {};
  fstat(s, &st);
  return static_cast<std::uint32_t>(st.st_ino);
}

void resetOnClose(int s) {
  const linger now{1, 0};
  setsockopt(s, SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

int connectTo(std::uint16_t port) {
  const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(c);
    return -1;
  }
  return c;
}

// A child that runs `body` until killed, holding none of the stable sockets
// but `keep`.
pid_t churner(const std::function<void()>& body, int keep = -1) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  alarm(600);
  if (keep < 0) {
    close_range(3, ~0U, 0);
  } else {
    if (keep > 3) close_range(3, keep - 1, 0);
    close_range(keep + 1, ~0U, 0);
  }
  for (;;) body();
}

enum class Churn { udpSamePort, tcpSamePort, connections };

struct ChurnScene {
  const char* name;
  Churn churn;
  int stable;
};

constexpr ChurnScene churnScenes[] = {
    {"300 UDP sockets on one port, 20 more bound and closed there at a time", Churn::udpSamePort,
     300},
    {"1,000 UDP sockets on one port, 20 more bound and closed there at a time", Churn::udpSamePort,
     1000},
    {"300 TCP listeners on one port, 20 more listening and closed there at a time",
     Churn::tcpSamePort, 300},
    {"5,000 TCP listeners on one port, 20 more listening and closed there at a time",
     Churn::tcpSamePort, 5000},
    {"301 connections (150 both ends and their listener) in a 64-bucket established table, "
     "connections reset beside",
     Churn::connections, 301},
};

int churnScene(const ChurnScene& scene, const Iterators& iterators, int calls) {
  if (scene.churn == Churn::connections) {
    // The size applies to namespaces made after it: one to set it in, one that gets it.
    if (unshare(CLONE_NEWNET) != 0) die("unshare");
    std::ofstream size("/proc/sys/net/ipv4/tcp_child_ehash_entries");
    if (!(size << 64 << std::flush)) die("tcp_child_ehash_entries");
  }
  ownNetwork();
  std::vector<std::uint32_t> stable;
  std::vector<pid_t> helpers;
  std::uint8_t protocol = IPPROTO_TCP;
  if (scene.churn == Churn::connections) {
    const int listener = boundSocket(SOCK_STREAM, 0, false, true);
    stable.push_back(inodeOf(listener));
    for (int i = 0; i < scene.stable / 2; ++i) {
      const int c = connectTo(portOf(listener));
      const int s = accept(listener, nullptr, nullptr);
      if (c < 0 || s < 0) die("connect");
      stable.push_back(inodeOf(c));
      stable.push_back(inodeOf(s));
    }
    const int churnListener = boundSocket(SOCK_STREAM, 0, false, true);
    const std::uint16_t port = portOf(churnListener);
    helpers.push_back(churner(
        [churnListener] {
          const int s = accept(churnListener, nullptr, nullptr);
          if (s >= 0) {
            resetOnClose(s);
            close(s);
          }
        },
        churnListener));
    for (int i = 0; i < 2; ++i) {
      helpers.push_back(churner([port] {
        std::vector<int> open;
        for (int j = 0; j < 50; ++j) {
          const int c = connectTo(port);
          if (c >= 0) {
            resetOnClose(c);
            open.push_back(c);
          }
        }
        for (const int c : open) close(c);
      }));
    }
  } else {
    const int type = scene.churn == Churn::udpSamePort ? SOCK_DGRAM : SOCK_STREAM;
    protocol = type == SOCK_DGRAM ? IPPROTO_UDP : IPPROTO_TCP;
    const bool listens = type == SOCK_STREAM;
    for (int i = 0; i < scene.stable; ++i) {
      stable.push_back(inodeOf(boundSocket(type, stablePort, true, listens)));
    }
    helpers.push_back(churner([type, listens] {
      int open[20];
      for (int& s : open) s = boundSocket(type, stablePort, true, listens);
      for (const int s : open) close(s);
      usleep(1000);
    }));
  }
  std::sort(stable.begin(), stable.end());
  usleep(100000);  // the churn under way
  int faulty = 0, lost = 0, twice = 0, failed = 0;
  std::vector<std::uint32_t> seen;
  seen.reserve(1 << 16);
  double readSeconds = 0;
  for (int call = 0; call < calls; ++call) {
    seen.clear();
    const auto start = Clock::now();
    const int error =
        iterators.readSockets(protocol, AF_INET, Sockets::all, [&seen](const SocketRecord& r) {
          if (r.inode != 0) seen.push_back(r.inode);
        });
    readSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (error != 0) {
      ++failed;
      ++faulty;
      continue;
    }
    std::sort(seen.begin(), seen.end());
    int callLost = 0, callTwice = 0;
    for (const std::uint32_t inode : stable) {
      const auto [from, to] = std::equal_range(seen.begin(), seen.end(), inode);
      const auto times = to - from;
      callLost += times == 0;
      callTwice += times > 1 ? static_cast<int>(times - 1) : 0;
    }
    lost += callLost;
    twice += callTwice;
    faulty += callLost + callTwice > 0;
  }
  for (const pid_t pid : helpers) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  std::printf("| %s | %d | %d | %d | %d | %d | %.2f |\n", scene.name, calls, faulty, lost, twice,
              failed, 1e3 * readSeconds / calls);
  std::fflush(stdout);
  return 0;
}

int churn(int calls) {
  Iterators iterators;
  loadOrDie(iterators);
  const auto& q = iterators.qualification();
  for (const auto& scene : churnScenes) {
    const bool udp = scene.churn == Churn::udpSamePort;
    if (!(udp ? q.udpTables : q.tcpTables)) {
      std::printf("| %s | the kernel does not qualify: skipped |\n", scene.name);
      continue;
    }
    const pid_t child = fork();
    if (child == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      _exit(churnScene(scene, iterators, calls));
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  return 0;
}

// --- load ---------------------------------------------------------------

// The peak resident set of this process, kB.
long peakResidentKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

int load(int rounds) {
  std::vector<double> walls, cpus, peaks;
  for (int round = 0; round < rounds; ++round) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) die("pipe");
    const pid_t child = fork();
    if (child == 0) {
      Iterators iterators;
      const long peakBefore = peakResidentKb();
      const double cpu = selfCpu();
      const auto start = Clock::now();
      const auto err = iterators.load();
      const double wall = std::chrono::duration<double>(Clock::now() - start).count();
      const double report[3] = {err ? -1.0 : wall, selfCpu() - cpu,
                                static_cast<double>(peakResidentKb() - peakBefore)};
      _exit(write(pipeFds[1], report, sizeof report) == sizeof report ? 0 : 1);
    }
    double report[3] = {-1, 0, 0};
    if (read(pipeFds[0], report, sizeof report) != sizeof report || report[0] < 0) die("load");
    waitpid(child, nullptr, 0);
    close(pipeFds[0]);
    close(pipeFds[1]);
    walls.push_back(report[0]);
    cpus.push_back(report[1]);
    peaks.push_back(report[2]);
  }
  std::printf("| %.2f | %.2f | %.0f |\n", median(walls) * 1e3, median(cpus) * 1e3, median(peaks));
  return 0;
}

// --- crossover ----------------------------------------------------------

// One table read each way at a growing table in a namespace of its own: the
// netlink read as the library makes it (NetlinkReader, with its read behind
// and search; CPU of every thread) against the iterator's read of the one
// family. Prints one row per size and protocol: medians of CPU ms.
int crossover(int rounds, int ehash) {
  Iterators iterators;
  loadOrDie(iterators);
  if (ehash > 0) {
    if (unshare(CLONE_NEWNET) != 0) die("unshare");
    std::ofstream size("/proc/sys/net/ipv4/tcp_child_ehash_entries");
    if (!(size << ehash << std::flush)) die("tcp_child_ehash_entries");
  }
  ownNetwork();
  const iphelper::platform::read::NetlinkReader netlink(
      iphelper::platform::library::kernelSource());
  const int listener = boundSocket(SOCK_STREAM, 0, false, true);
  const std::uint16_t port = portOf(listener);
  std::vector<int> open;
  std::size_t tcp = 1, udp = 0;
  for (const std::size_t size :
       {0, 50, 100, 200, 300, 400, 600, 800, 1200, 1600, 2400, 3200, 6400}) {
    while (tcp < size) {
      const int c = connectTo(port);
      const int s = accept(listener, nullptr, nullptr);
      if (c < 0 || s < 0) die("connect");
      open.push_back(c);
      open.push_back(s);
      tcp += 2;
    }
    while (udp < size) {
      open.push_back(boundSocket(SOCK_DGRAM, 0, false, false));
      ++udp;
    }
    for (const std::uint8_t protocol : {IPPROTO_TCP, IPPROTO_UDP}) {
      std::vector<double> byNetlink, byIterator, numbersByNetlink, numbersByIterator;
      std::size_t count = 0;
      const iphelper::platform::kernel::EachWithStatistics none =
          [](const SocketRecord&, const iphelper::platform::kernel::SocketStatistics&) {};
      for (int round = 0; round < rounds; ++round) {
        double cpu = selfCpu();
        std::size_t n = 0;
        const auto end = netlink.read(
            {AF_INET, protocol, Sockets::all}, [&n](const SocketRecord&) { ++n; }, [&n] { n = 0; });
        if (end.error != 0) die("netlink");
        byNetlink.push_back(selfCpu() - cpu);
        cpu = selfCpu();
        count = 0;
        if (iterators.readSockets(protocol, AF_INET, Sockets::all,
                                  [&count](const SocketRecord&) { ++count; }) != 0)
          die("readSockets");
        byIterator.push_back(selfCpu() - cpu);
        // The same with each socket's numbers (a table with statistics).
        cpu = selfCpu();
        if (netlink.readWithStatistics({AF_INET, protocol, Sockets::all}, none, [] {}).error != 0)
          die("netlink with numbers");
        numbersByNetlink.push_back(selfCpu() - cpu);
        cpu = selfCpu();
        if (iterators.readSocketsWithStatistics(protocol, AF_INET, Sockets::all, none) != 0)
          die("readSocketsWithStatistics");
        numbersByIterator.push_back(selfCpu() - cpu);
      }
      std::vector<double> byOwners;
      for (int round = 0; round < rounds; ++round) {
        const double cpu = selfCpu();
        if (iterators.readOwners([](std::uint32_t, std::uint32_t) {}) != 0) die("readOwners");
        byOwners.push_back(selfCpu() - cpu);
      }
      std::printf("| %s | %zu | %.3f | %.3f | %.3f | %.3f | %.3f |\n",
                  protocol == IPPROTO_TCP ? "TCP" : "UDP", count, median(byNetlink) * 1e3,
                  median(byIterator) * 1e3, median(byOwners) * 1e3, median(numbersByNetlink) * 1e3,
                  median(numbersByIterator) * 1e3);
      std::fflush(stdout);
    }
  }
  for (const int s : open) close(s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  const std::string mode = argc > 1 ? argv[1] : "";
  // The library's own way against the iterators read here.
  setenv("IPHELPER_ITERATORS", "never", 1);
  if (mode == "tables" && argc == 7)
    return tables(argv[2], std::atoi(argv[3]), argv[4], argv[5], argv[6]);
  if (mode == "churn" && argc == 3) return churn(std::atoi(argv[2]));
  if (mode == "crossover" && (argc == 3 || argc == 4))
    return crossover(std::atoi(argv[2]), argc == 4 ? std::atoi(argv[3]) : 0);
  if (mode == "load" && argc == 3) return load(std::atoi(argv[2]));
  std::fprintf(stderr,
               "usage: iterators_bench tables WORKLOAD ROUNDS PROCESSES CONNECTIONS UDP\n"
               "       iterators_bench churn CALLS\n"
               "       iterators_bench load ROUNDS\n"
               "       iterators_bench crossover ROUNDS [BUCKETS]\n");
  return 2;
}
