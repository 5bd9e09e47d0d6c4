// The listing run again and again while a helper opens and closes loopback
// sockets as fast as it can: every run whole, every line well formed, and
// every socket that stays open throughout listed once with its owner. And the
// same of the tables under churn in hash tables so small that the kernel's
// dumps skip sockets.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <iphelper/iphelper.h>
#include "tests/platform/linux/seccomp.h"
#include "tests/process/iphelper/entry_texts.h"
#include "tests/support/loopback.h"
#include "tests/support/program.h"
#include "tests/support/runs.h"

namespace {

using namespace iphelper::testing;
using iphelper::testing::Socket;

// Closing sends a reset: the churn leaves no TIME_WAIT sockets to pile up.
void resetOnClose(int s) {
  const linger now{1, 0};
  setsockopt(s, SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

int bound(int type) {
  const int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  auto a = loopback(0);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (type == SOCK_STREAM && listen(s, 512) != 0)) {
    close(s);
    return -1;
  }
  return s;
}

// Opens and closes TCP connections and UDP sockets until killed, or for a
// minute at most.
pid_t churn() {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  alarm(60);
  // None of the test's descriptors: its stable sockets have one holder, the
  // test's process, even where pids wrapped and this one's is the lower.
  close_range(3, ~0U, 0);
  const int listener = bound(SOCK_STREAM);
  auto a = loopback(localPort(listener));
  for (;;) {
    std::vector<int> open;
    for (int i = 0; i < 50; ++i) {
      const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      resetOnClose(c);
      if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) open.push_back(c);
      const int s = accept(listener, nullptr, nullptr);
      if (s >= 0) {
        resetOnClose(s);
        open.push_back(s);
      }
      open.push_back(bound(SOCK_DGRAM));
    }
    for (int fd : open) close(fd);
  }
}

TEST(Churn, StableSocketsAreListedOnceWithTheirOwnerInEveryRun) {
  std::vector<int> stable;
  std::map<std::string, std::string> expected;  // line -> section
  const std::string pid = "PID=" + std::to_string(getpid()) + " 127.0.0.1:";
  for (int i = 0; i < 10; ++i) {
    stable.push_back(bound(SOCK_STREAM));
    expected[pid + std::to_string(localPort(stable.back())) + " <> <nil>:0"] = "TCP4";
    stable.push_back(bound(SOCK_DGRAM));
    expected[pid + std::to_string(localPort(stable.back())) + " <> <nil>:0"] = "UDP4";
  }
  const pid_t helper = churn();
  const std::regex line(std::string("TCP4|TCP6|UDP4|UDP6|Connections:|Listeners:||") +
                        iphelper::testing::entryPattern);
  const Runs runs(1000, 50, std::chrono::seconds(45), std::chrono::seconds(240));
  int done = 0, failures = 0;
  for (; !runs.over(done) && failures < 5; ++done) {
    const auto [status, out, err] = runProgram(IPHELPER_LIST, Output::pipe, {});
    std::map<std::string, int> seen;
    std::istringstream lines(out);
    std::string section;
    bool malformed = false;
    for (std::string text; std::getline(lines, text);) {
      if (text.size() == 4 && text[3] != ':') section = text;
      if (!std::regex_match(text, line)) malformed = true;
      if (expected.contains(text) && expected[text] == section) ++seen[text];
    }
    bool whole = status == 0 && !malformed && out.ends_with("\n");
    for (const auto& entry : expected) whole = whole && seen[entry.first] == 1;
    if (!whole) {
      ++failures;
      ADD_FAILURE() << "run " << done << ": status " << status
                    << (malformed ? ", malformed line" : "") << ", stable sockets seen "
                    << seen.size() << " of " << expected.size();
    }
  }
  kill(helper, SIGKILL);
  waitpid(helper, nullptr, 0);
  for (int fd : stable) close(fd);
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(runs.enough(done) || failures >= 5) << "too few runs in the time allowed";
  RecordProperty("runs", done);
  std::printf("%d runs under churn\n", done);
}

// The texts of a table's entries, counted.
std::map<std::string, int> counted(const iphelper::Tables& tables) {
  std::map<std::string, int> texts;
  for (const auto* list : {&tables.connections, &tables.listeners}) {
    for (const auto& entry : *list) ++texts[entry.String()];
  }
  return texts;
}

// In a network namespace whose TCP and UDP hash tables have the fewest
// buckets the kernel allows, stable sockets share buckets with the churn's,
// and a dump that resumes in a bucket after a socket left it skips one that
// stayed: without the library's second look for held sockets that a dump left
// out, 200 runs here missed 8 to 11 stable sockets. Runs in a child: the
// namespaces are its own.
TEST(Churn, SocketsThatStayAreNotSkippedByDumpsOfCrowdedBuckets) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  const pid_t child = fork();
  if (child == 0) {
    // The sizes apply to namespaces made after them, so: one to set them in,
    // one that gets them.
    if (unshare(CLONE_NEWNET) != 0) _exit(77);
    for (const auto& [path, buckets] :
         {std::pair{"/proc/sys/net/ipv4/tcp_child_ehash_entries", 128},
          std::pair{"/proc/sys/net/ipv4/udp_child_hash_entries", 256}}) {
      std::ofstream file(path);
      if (!(file << buckets << std::flush)) _exit(77);
    }
    if (unshare(CLONE_NEWNET) != 0 || system("ip link set lo up") != 0) _exit(77);
    std::map<std::string, int> tcp, udp;  // expected texts, each once
    const std::string pid = "PID=" + std::to_string(getpid()) + " 127.0.0.1:";
    auto line = [&pid](int localFd, int remoteFd) {
      return pid + std::to_string(localPort(localFd)) + " <> " +
             (remoteFd < 0 ? "<nil>:0" : "127.0.0.1:" + std::to_string(localPort(remoteFd)));
    };
    std::vector<int> stable;
    const int listener = bound(SOCK_STREAM);
    tcp[line(listener, -1)] = 1;
    auto to = loopback(localPort(listener));
    for (int i = 0; i < 500; ++i) {
      const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) _exit(78);
      const int a = accept(listener, nullptr, nullptr);
      tcp[line(c, listener)] = 1;
      tcp[line(a, c)] = 1;
      const int u = bound(SOCK_DGRAM);
      udp[line(u, -1)] = 1;
      stable.insert(stable.end(), {c, a, u});
    }
    const pid_t helper = churn();
    auto [iph, err] = iphelper::New();
    if (err) _exit(79);
    const Runs until(200, 20, std::chrono::seconds(20), std::chrono::seconds(180));
    int runs = 0, faults = 0;
    for (; !until.over(runs); ++runs) {
      for (const auto& [protocol, expected] :
           {std::pair{iphelper::TCP, &tcp}, std::pair{iphelper::UDP, &udp}}) {
        const auto texts = counted(iph->GetTables(protocol, iphelper::IPv4));
        for (const auto& [text, once] : *expected) {
          const auto it = texts.find(text);
          if (it == texts.end() || it->second != once) {
            std::printf("run %d: %s %s\n", runs, it == texts.end() ? "missing" : "twice",
                        text.c_str());
            ++faults;
          }
        }
      }
    }
    kill(helper, SIGKILL);
    std::printf("%d runs of the TCP and UDP tables, %zu stable sockets, %d faults\n", runs,
                tcp.size() + udp.size(), faults);
    std::fflush(stdout);
    _exit(faults == 0 && until.enough(runs) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace with small hash tables";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Binds and closes sockets on two ports that stable sockets share with
// SO_REUSEPORT, so that they all sit in the same hash buckets, until killed
// or for a minute at most.
pid_t churnOnPorts(std::uint16_t udpPort, std::uint16_t tcpPort) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  alarm(60);
  close_range(3, ~0U, 0);  // as churn's
  for (;;) {
    std::vector<Socket> open;
    for (int i = 0; i < 20; ++i) {
      open.push_back(iphelper::testing::bound(AF_INET, SOCK_DGRAM, "127.0.0.1",
                                              {.reusePort = true, .port = udpPort}));
      open.push_back(iphelper::testing::bound(AF_INET, SOCK_STREAM, "127.0.0.1",
                                              {.reusePort = true, .port = tcpPort}));
    }
    open.clear();
    // A breath between rounds: churn that outruns every read would defeat
    // any bounded number of them, and is not what the test is about.
    usleep(2000);
  }
}

// Stable sockets that share their ports (and so their hash buckets) with
// sockets that come and go are skipped by some dumps; a sandbox that refuses
// a system call it does not know (getxattrat) must not hide them. Every
// stable socket is listed once in every run. Runs in a child: the network
// namespace and the filter are its own.
TEST(Churn, SocketsSharingAChurningPortAreListedWhereGetxattratIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  for (const int refusal : {EPERM, EACCES}) {
    SCOPED_TRACE(refusal);
    const pid_t child = fork();
    if (child == 0) {
      if (unshare(CLONE_NEWNET) != 0 || system("ip link set lo up") != 0) _exit(77);
      std::map<std::string, int> tcp, udp;  // expected texts, each once
      const std::string pid = "PID=" + std::to_string(getpid()) + " 127.0.0.1:";
      std::vector<Socket> stable;
      stable.push_back(
          iphelper::testing::bound(AF_INET, SOCK_DGRAM, "127.0.0.1", {.reusePort = true}));
      const std::uint16_t udpPort = iphelper::testing::localPort(stable.back());
      stable.push_back(
          iphelper::testing::bound(AF_INET, SOCK_STREAM, "127.0.0.1", {.reusePort = true}));
      const std::uint16_t tcpPort = iphelper::testing::localPort(stable.back());
      for (int i = 1; i < 300; ++i) {
        stable.push_back(iphelper::testing::bound(AF_INET, SOCK_DGRAM, "127.0.0.1",
                                                  {.reusePort = true, .port = udpPort}));
        stable.push_back(iphelper::testing::bound(AF_INET, SOCK_STREAM, "127.0.0.1",
                                                  {.reusePort = true, .port = tcpPort}));
      }
      // Every stable socket of one port has the same text: one line each, 300 times.
      udp[pid + std::to_string(udpPort) + " <> <nil>:0"] = 300;
      tcp[pid + std::to_string(tcpPort) + " <> <nil>:0"] = 300;
      if (!iphelper::testing::refuseSystemCall(iphelper::testing::getxattratSyscall, refusal)) {
        _exit(77);
      }
      const pid_t helper = churnOnPorts(udpPort, tcpPort);
      auto [iph, err] = iphelper::New();
      if (err) _exit(79);
      const Runs until(200, 20, std::chrono::seconds(8), std::chrono::seconds(180));
      int runs = 0, faults = 0;
      for (; !until.over(runs); ++runs) {
        for (const auto& [protocol, expected] :
             {std::pair{iphelper::TCP, &tcp}, std::pair{iphelper::UDP, &udp}}) {
          const auto tables = iph->GetTables(protocol, iphelper::IPv4);
          if (tables.err) {
            ++faults;
            continue;
          }
          // The churn's sockets have other owners' texts only by chance of
          // pid: the helper's pid differs from this one's.
          const auto texts = counted(tables);
          for (const auto& [text, times] : *expected) {
            const auto it = texts.find(text);
            const int seen = it == texts.end() ? 0 : it->second;
            if (seen != times) {
              std::printf("run %d: %s %d of %d %s\n", runs,
                          protocol == iphelper::TCP ? "TCP" : "UDP", seen, times, text.c_str());
              ++faults;
            }
          }
        }
      }
      kill(helper, SIGKILL);
      waitpid(helper, nullptr, 0);
      std::printf("%d runs of the TCP and UDP tables, %d faults\n", runs, faults);
      std::fflush(stdout);
      _exit(faults == 0 && until.enough(runs) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace or seccomp filter";
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
