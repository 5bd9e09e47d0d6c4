// The Linux library and the real commands (IPHELPER_LIST, IPHELPER_STAT) under an
// address-space limit swept over a range: every run ends with the tables or
// with an error, never with a signal, whichever allocation fails.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/iphlpapi_abi.h"
#include "platform/linux/library/iphlpapi.h"
#include "platform/linux/owners/proc_scan.h"
#include "tests/support/loopback.h"

namespace {

using iphelper::testing::bound;
using iphelper::testing::Socket;

// Runs `body` in a child whose address space is limited to `bytes` more than
// it has at the fork; its exit status, or 128 + the signal that ended it.
template <class Body>
int limitedTo(rlim_t bytes, Body&& body) {
  const pid_t child = fork();
  if (child == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::ifstream statm("/proc/self/statm");
    rlim_t pages = 0;
    statm >> pages;
    const rlim_t total = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + bytes;
    const rlimit limit{total, total};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(125);
    _exit(body());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The four tables through the library's entry points, each into a buffer of
// the size asked for: 0 when all four came, 2 at the first error.
int fourTables() {
  using namespace iphelper::platform::library;
  using iphelper::abi::afInet;
  using iphelper::abi::afInet6;
  for (const auto& [tcp, family] : {std::pair{true, afInet}, std::pair{true, afInet6},
                                    std::pair{false, afInet}, std::pair{false, afInet6}}) {
    std::uint32_t size = 0;
    void* buffer = nullptr;
    std::uint32_t code = iphelper::abi::errorInsufficientBuffer;
    for (int call = 0; call < 10 && code == iphelper::abi::errorInsufficientBuffer; ++call) {
      std::free(buffer);
      buffer = std::malloc(size);
      if (buffer == nullptr && size != 0) return 2;
      code =
          tcp ? GetExtendedTcpTable(buffer, &size, 0, family, iphelper::abi::tcpTableOwnerPidAll, 0)
              : GetExtendedUdpTable(buffer, &size, 0, family, iphelper::abi::udpTableOwnerPid, 0);
    }
    std::free(buffer);
    if (code != iphelper::abi::errorSuccess) return 2;
  }
  return 0;
}

// Runs `command` with its address space limited to `bytes`.
int commandLimitedTo(const char* command, rlim_t bytes) {
  const pid_t child = fork();
  if (child == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    const rlimit limit{bytes, bytes};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(125);
    execl(command, command, nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Sockets enough that the tables, the scan and its threads need memory.
std::vector<Socket> manySockets() {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 20000);
  setrlimit(RLIMIT_NOFILE, &files);
  std::vector<Socket> sockets;
  for (int i = 0; i < 8000 && sockets.size() + 100 < files.rlim_cur; ++i) {
    sockets.push_back(bound(AF_INET, SOCK_DGRAM, "127.0.0.1"));
  }
  return sockets;
}

// The exit statuses of a sweep, each with the limits that gave it.
using Sweep = std::map<int, std::vector<int>>;

// Address-space limits in kilobytes: from `from` in steps of `fine` below
// `fineUntil`, then of `coarse` up to `to`.
struct Limits {
  int from, fineUntil, fine, to, coarse;
};

// The exit status of `run` under each limit of `limits`.
template <class Run>
Sweep sweep(const Limits& limits, Run run) {
  Sweep byStatus;
  for (int kilobytes = limits.from; kilobytes <= limits.to;
       kilobytes += kilobytes < limits.fineUntil ? limits.fine : limits.coarse) {
    byStatus[run(static_cast<rlim_t>(kilobytes) << 10)].push_back(kilobytes);
  }
  return byStatus;
}

std::string describe(const Sweep& byStatus) {
  std::string seen;
  for (const auto& [status, limits] : byStatus) {
    seen.append(" status ").append(std::to_string(status)).append(" at");
    for (int limit : limits) seen.append(" ").append(std::to_string(limit));
    seen.append(";");
  }
  return seen;
}

TEST(LibraryUnderLimits, AnyAddressSpaceLimitEndsInTablesOrAnErrorNeverASignal) {
#ifdef IPHELPER_SANITIZED
  GTEST_SKIP() << "a sanitizer reserves more address space than any limit swept";
#endif
  const auto sockets = manySockets();
  // Allocations fail from the first byte to some way into the scan, finely,
  // then coarsely up to what a busy machine's scan needs.
  Sweep byStatus =
      sweep({0, 2048, 64, 32768, 1024}, [](rlim_t bytes) { return limitedTo(bytes, fourTables); });
  const std::string seen = describe(byStatus);
  std::printf("%s\n", seen.c_str());
  for (const auto& [status, limits] : byStatus) {
    EXPECT_TRUE(status == 0 || status == 2) << seen;
  }
  // The range reaches from too little memory to enough.
  EXPECT_TRUE(byStatus.contains(0) && byStatus.contains(2)) << seen;
}

// The first room of the owner scan's holders only spares it moves: where the
// address space has not that much left, the scan still finds every owner in
// the room its few holders take. Run in a process namespace with a /proc of
// its own, so that the scan reads this test's processes alone.
TEST(LibraryUnderLimits, TheScanFindsOwnersWhereItsFirstRoomCannotBeHad) {
#ifdef IPHELPER_SANITIZED
  GTEST_SKIP() << "a sanitizer reserves more address space than the limit";
#endif
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a process namespace";
  using iphelper::platform::base::ScanResult;
  using iphelper::platform::owners::scanOwners;
  const pid_t child = fork();
  if (child == 0) {
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(77);
    const pid_t first = fork();  // pid 1 of the namespace, and the socket's lowest holder
    if (first == 0) {
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("proc", "/proc", "proc", 0, nullptr) != 0) {
        _exit(77);
      }
      const auto udp = bound(AF_INET, SOCK_DGRAM, "127.0.0.1");
      const std::uint32_t inode = iphelper::testing::inodeOf(udp);
      // A first scan settles what every scan takes from the heap.
      if (scanOwners().error != 0) _exit(10);
      _exit(limitedTo(rlim_t{32} * 1024, [inode] {
        const ScanResult scanned = scanOwners();
        if (scanned.error != 0) return scanned.error == ENOMEM ? 21 : 20;
        return scanned.owners.owner(inode) == 1 ? 0 : 30;
      }));
    }
    int status = 0;
    waitpid(first, &status, 0);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  int status = 0;
  waitpid(child, &status, 0);
  const int result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (result == 77) GTEST_SKIP() << "no process namespace here";
  EXPECT_EQ(result, 0);
}

TEST(ListingUnderLimits, AnyAddressSpaceLimitEndsInAListingOrAReportNeverASignal) {
#ifdef IPHELPER_SANITIZED
  GTEST_SKIP() << "a sanitizer reserves more address space than any limit swept";
#endif
  const auto sockets = manySockets();
  // Below the lowest limit a command runs at, it may fail to start: the loader
  // answers 127, or faults (139) where the program it maps is nearly as large
  // as the limit, and a C++ runtime that found no memory for its exceptions
  // aborts (134) at its first throw.
  const struct {
    const char* command;
    int failed;  // its exit status for a failure it reports
    std::vector<int> notStarted;
  } commands[] = {{IPHELPER_LIST, 2, {127, 134, 139}}, {IPHELPER_STAT, 1, {127, 134, 139}}};
  for (const auto& c : commands) {
    SCOPED_TRACE(c.command);
    // Finely from where the dynamic loader cannot yet map the C library,
    // coarsely up to what the scan needs.
    Sweep byStatus = sweep({2048, 8192, 128, 65536, 2048},
                           [&c](rlim_t bytes) { return commandLimitedTo(c.command, bytes); });
    const std::string seen = describe(byStatus);
    std::printf("%s\n", seen.c_str());
    int lowestRun = INT_MAX;
    for (const int status : {0, c.failed}) {
      if (byStatus.contains(status)) lowestRun = std::min(lowestRun, byStatus[status].front());
    }
    for (const auto& [status, limits] : byStatus) {
      if (std::find(c.notStarted.begin(), c.notStarted.end(), status) != c.notStarted.end()) {
        EXPECT_LT(limits.back(), lowestRun)
            << "the command failed to start above a limit it ran at" << seen;
      } else {
        EXPECT_TRUE(status == 0 || status == c.failed) << seen;
      }
    }
    EXPECT_TRUE(byStatus.contains(0) && byStatus.contains(c.failed)) << seen;
  }
}

}  // namespace
