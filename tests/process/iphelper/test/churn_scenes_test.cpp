// Stable sockets beside churn that makes the kernel's dumps skip sockets:
// sockets that come and go on the stable sockets' own port, on a port of the
// same hash bucket, or connections beside TIME_WAIT sockets in an established
// table of few buckets; listed by root, which reads every holder, and by a
// user that reads none. Every call must list every stable socket once.
//
// Each scene runs in a network namespace of its own for a bounded number of
// calls (IPHELPER_SCENE_CALLS, 150 by default; bench/churn runs 1,000), and
// with IPHELPER_SCENE_SS=1 runs ss beside each call and counts what ss lost
// too. IPHELPER_SCENE_REPORT names a file that gets one line per scene.

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <iphelper/iphelper.h>

#include "tests/platform/linux/seccomp.h"
#include "tests/support/loopback.h"
#include "tests/support/program.h"
#include "tests/support/runs.h"

namespace {

using iphelper::testing::Socket;

constexpr std::uint16_t stablePort = 47000;
// 47000 + 16,384: the same UDP slot in hash tables of up to 16,384 slots, and
// for one address the same listening bucket in tables of up to 16,384.
constexpr std::uint16_t bucketMatePort = 63384;
constexpr std::uint16_t timeWaitPort = 5000;  // the stable connections' listener
constexpr uid_t listerUid = 65534, churnUid = 65532;

enum class Churn { samePort, sharedBucket, timeWait };

struct Scene {
  const char* name;
  std::uint8_t protocol;
  Churn churn;
  bool unprivileged;              // the lister reads no holder, and the churn is another user's
  int stable = 300;               // sockets on the stable port
  bool refuseGetxattrat = false;  // the lister cannot ask a socket's kind
};

constexpr Scene scenes[] = {
    {"UDP, same port, root", iphelper::UDP, Churn::samePort, false},
    {"UDP, shared bucket, root", iphelper::UDP, Churn::sharedBucket, false},
    {"UDP, shared bucket, unprivileged", iphelper::UDP, Churn::sharedBucket, true},
    {"TCP listeners, same port, root", iphelper::TCP, Churn::samePort, false},
    {"TCP listeners, shared bucket, unprivileged", iphelper::TCP, Churn::sharedBucket, true},
    {"TCP listeners, same port, 5,000 stable, getxattrat refused", iphelper::TCP, Churn::samePort,
     false, 5000, true},
    {"TIME_WAIT, small established hash, root", iphelper::TCP, Churn::timeWait, false},
    {"TIME_WAIT, small established hash, unprivileged", iphelper::TCP, Churn::timeWait, true},
};

int numberFromEnvironment(const char* name, int otherwise) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::atoi(text) : otherwise;
}

bool becomeUser(uid_t uid) {
  return setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 &&
         setresuid(uid, uid, uid) == 0;
}

void resetOnClose(int s) {
  const linger now{1, 0};
  setsockopt(s, SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

std::string endpoint(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// `a`, then `separator`, then `b`, and `c` after a further separator where given.
std::string joined(const std::string& a, const char* separator, const std::string& b,
                   const std::string& c = {}) {
  std::string text = a;
  text += separator;
  text += b;
  if (!c.empty()) {
    text += separator;
    text += c;
  }
  return text;
}

// A forked helper that ends with the scene and holds none of its
// descriptors but `keep`: the stable sockets have one holder.
template <class Body>
pid_t helper(Body body, int keep = -1) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  alarm(180);
  if (keep < 0) {
    close_range(3, ~0U, 0);
  } else {
    if (keep > 3) close_range(3, keep - 1, 0);
    close_range(keep + 1, ~0U, 0);
  }
  body();
  _exit(0);
}

// Binds and closes sockets of `type` on `port` (SO_REUSEPORT, 20 at a time)
// until killed.
pid_t churnOnPort(int type, std::uint16_t port, bool otherUser) {
  return helper([=] {
    if (otherUser && !becomeUser(churnUid)) _exit(1);
    for (;;) {
      std::vector<Socket> open;
      open.reserve(20);
      for (int i = 0; i < 20; ++i) {
        open.push_back(iphelper::testing::bound(AF_INET, type, "127.0.0.1",
                                                {.reusePort = true, .port = port}));
      }
      open.clear();
      usleep(1000);
    }
  });
}

// Opens connections to `port` and closes them with a reset, 50 at a time,
// until killed: the established table churns and gains no TIME_WAIT sockets.
pid_t churnConnections(std::uint16_t port, bool otherUser) {
  return helper([=] {
    if (otherUser && !becomeUser(churnUid)) _exit(1);
    auto to = iphelper::testing::loopback(port);
    for (;;) {
      std::vector<int> open;
      for (int i = 0; i < 50; ++i) {
        const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        resetOnClose(c);
        if (connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
          open.push_back(c);
        else
          close(c);
      }
      for (const int fd : open) close(fd);
    }
  });
}

// Accepts connections on `listener` and closes them with a reset until killed.
pid_t acceptAndReset(int listener) {
  return helper(
      [=] {
        for (;;) {
          const int s = accept(listener, nullptr, nullptr);
          if (s < 0) continue;
          resetOnClose(s);
          close(s);
        }
      },
      listener);
}

// What a scene expects each call to list: a line of iphelper's text (with
// the pid that the lister sees) and one of ss's (local and peer, and the
// holder's pid where churn shares the text), each with the times it appears.
struct Expected {
  std::map<std::string, int> ours, ss;
};

// The stable sockets that one call lost, as lines of each.
int lost(const std::map<std::string, int>& expected, const std::map<std::string, int>& seen) {
  int missing = 0;
  for (const auto& [text, times] : expected) {
    const auto it = seen.find(text);
    missing += std::max(0, times - (it == seen.end() ? 0 : it->second));
  }
  return missing;
}

int duplicated(const std::map<std::string, int>& expected, const std::map<std::string, int>& seen) {
  int extra = 0;
  for (const auto& [text, times] : expected) {
    const auto it = seen.find(text);
    if (it != seen.end()) extra += std::max(0, it->second - times);
  }
  return extra;
}

// ss's lines as keys: "LOCAL PEER", and " pid=N" where `withPid`.
std::map<std::string, int> ssLines(std::uint8_t protocol, bool withPid) {
  std::vector<const char*> args = {protocol == iphelper::TCP ? "-Hnat" : "-Hnau"};
  if (withPid) args.push_back("-p");
  const auto outcome =
      iphelper::testing::runProgram("/usr/bin/ss", iphelper::testing::Output::pipe, args);
  std::map<std::string, int> lines;
  std::istringstream text(outcome.out);
  for (std::string line; std::getline(text, line);) {
    std::istringstream fields(line);
    std::string state, receive, send, local, peer;
    if (!(fields >> state >> receive >> send >> local >> peer)) continue;
    std::string key = joined(local, " ", peer);
    if (withPid) {
      const auto at = line.find("pid=");
      if (at == std::string::npos) continue;
      key += " pid=" + line.substr(at + 4, line.find(',', at) - at - 4);
    }
    ++lines[key];
  }
  return lines;
}

struct Tally {
  int calls = 0, faultyCalls = 0, lostSockets = 0, duplicates = 0;
  int ssFaultyCalls = 0, ssLostSockets = 0;
  double callSeconds = 0;  // in the library's calls, for the benchmark's figures
};

// The lister: calls as `until` says, each compared with what is expected; ss
// beside each where asked.
Tally listCalls(const Scene& scene, const Expected& expected, const iphelper::testing::Runs& until,
                bool withSs) {
  Tally tally;
  auto [iph, err] = iphelper::New();
  if (err) return tally;
  for (; !until.over(tally.calls); ++tally.calls) {
    const auto start = std::chrono::steady_clock::now();
    const auto tables = iph->GetTables(scene.protocol, iphelper::IPv4);
    tally.callSeconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::map<std::string, int> seen;
    for (const auto* list : {&tables.connections, &tables.listeners}) {
      for (const auto& entry : *list) ++seen[entry.String()];
    }
    const int missing = tables.err ? scene.stable : lost(expected.ours, seen);
    const int twice = duplicated(expected.ours, seen);
    if (missing + twice > 0) {
      ++tally.faultyCalls;
      if (tally.faultyCalls <= 3) {
        std::printf("%s: call %d lost %d, listed twice %d%s\n", scene.name, tally.calls, missing,
                    twice, tables.err ? ", failed" : "");
        if (!seen.empty()) std::printf("  for one: %s\n", seen.begin()->first.c_str());
        std::fflush(stdout);
      }
    }
    tally.lostSockets += missing;
    tally.duplicates += twice;
    if (withSs) {
      const int ssMissing =
          lost(expected.ss, ssLines(scene.protocol, scene.churn == Churn::samePort));
      tally.ssLostSockets += ssMissing;
      if (ssMissing > 0) ++tally.ssFaultyCalls;
    }
  }
  return tally;
}

// Passes a tally through a pipe from the lister that ran as another user.
void writeTally(int fd, const Tally& t) {
  const ssize_t written = write(fd, &t, sizeof t);
  static_cast<void>(written);
}

// One scene, in a child of its own (its namespaces and users are its own):
// returns 0 when every call listed every stable socket once, 77 where the
// scene cannot be built.
int runScene(const Scene& scene, int calls, bool withSs, const char* reportPath) {
  if (scene.churn == Churn::timeWait) {
    // The size applies to namespaces made after it, so: one to set it in, one that gets it.
    if (unshare(CLONE_NEWNET) != 0) return 77;
    std::ofstream size("/proc/sys/net/ipv4/tcp_child_ehash_entries");
    if (!(size << 128 << std::flush)) return 77;
  }
  if (unshare(CLONE_NEWNET) != 0 || system("ip link set lo up") != 0) return 77;
  if (scene.churn == Churn::timeWait) {
    // A namespace keeps as many TIME_WAIT sockets as half its buckets unless told more.
    std::ofstream most("/proc/sys/net/ipv4/tcp_max_tw_buckets");
    if (!(most << 100000 << std::flush)) return 77;
    // Nor may a new connection take over a TIME_WAIT socket's ends.
    std::ofstream reuse("/proc/sys/net/ipv4/tcp_tw_reuse");
    if (!(reuse << 0 << std::flush)) return 77;
  }
  const std::string ourPid = "PID=" + std::to_string(scene.unprivileged ? 0 : getpid()) + " ";
  const std::string ssPid =
      scene.churn == Churn::samePort ? " pid=" + std::to_string(getpid()) : std::string();
  Expected expected;
  std::vector<Socket> stable;
  std::vector<pid_t> helpers;
  const auto started = std::chrono::steady_clock::now();
  if (scene.churn != Churn::timeWait) {
    const int type = scene.protocol == iphelper::TCP ? SOCK_STREAM : SOCK_DGRAM;
    for (int i = 0; i < scene.stable; ++i) {
      stable.push_back(iphelper::testing::bound(AF_INET, type, "127.0.0.1",
                                                {.reusePort = true, .port = stablePort}));
      if (iphelper::testing::localPort(stable.back()) != stablePort) return 77;
    }
    expected.ours[ourPid + endpoint(stablePort) + " <> <nil>:0"] = scene.stable;
    expected.ss[endpoint(stablePort) + " 0.0.0.0:*" + ssPid] = scene.stable;
    const bool same = scene.churn == Churn::samePort;
    helpers.push_back(
        churnOnPort(type, same ? stablePort : bucketMatePort, !same && scene.unprivileged));
  } else {
    // Connections that stay, and TIME_WAIT sockets that stay for a minute:
    // the calls end well before.
    Socket listener =
        iphelper::testing::bound(AF_INET, SOCK_STREAM, "127.0.0.1", {.port = timeWaitPort});
    expected.ours[ourPid + endpoint(timeWaitPort) + " <> <nil>:0"] = 1;
    expected.ss[endpoint(timeWaitPort) + " 0.0.0.0:*"] = 1;
    for (int i = 0; i < 4000; ++i) {
      Socket client = iphelper::testing::connected(AF_INET, "127.0.0.1", timeWaitPort);
      Socket server = iphelper::testing::accepted(listener);
      const std::string c = endpoint(iphelper::testing::localPort(client));
      const std::string s = endpoint(timeWaitPort);
      if (i < 1000) {
        expected.ours[ourPid + joined(c, " <> ", s)] = 1;
        expected.ours[ourPid + joined(s, " <> ", c)] = 1;
        expected.ss[joined(c, " ", s)] = 1;
        expected.ss[joined(s, " ", c)] = 1;
        stable.push_back(std::move(client));
        stable.push_back(std::move(server));
      } else {
        // The client closes first and keeps the TIME_WAIT end.
        client = Socket();
        server = Socket();
        expected.ours["PID=0 " + joined(c, " <> ", s)] = 1;
        expected.ss[joined(c, " ", s)] = 1;
      }
    }
    // The last closes complete on loopback at once; the calls begin once
    // every TIME_WAIT socket is in the table, however long that takes.
    // A machine so loaded that they do not all show within half their
    // lifetime cannot hold the scene: it is skipped, with what was missing.
    const auto ready = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (std::map<std::string, int> seen;
         lost(expected.ss, seen = ssLines(iphelper::TCP, false)) != 0;) {
      if (std::chrono::steady_clock::now() < ready) continue;
      for (const auto& [line, count] : expected.ss)
        if (seen[line] < count)
          std::fprintf(stderr, "not shown by ss within 30 s: %s\n", line.c_str());
      return 77;
    }
    Socket churnListener =
        iphelper::testing::bound(AF_INET, SOCK_STREAM, "127.0.0.1", {.port = timeWaitPort + 1});
    helpers.push_back(acceptAndReset(churnListener.fd()));
    helpers.push_back(churnConnections(timeWaitPort + 1, scene.unprivileged));
    helpers.push_back(churnConnections(timeWaitPort + 1, scene.unprivileged));
    stable.push_back(std::move(listener));
    stable.push_back(std::move(churnListener));
  }
  // TIME_WAIT sockets last 60 s from their close.
  const bool timeWait = scene.churn == Churn::timeWait;
  const iphelper::testing::Runs until(calls, std::min(calls, 10),
                                      std::chrono::seconds(calls <= 200 ? 15
                                                           : timeWait   ? 50
                                                                        : 120),
                                      std::chrono::seconds(timeWait ? 50 : 240), started);
  Tally tally;
  if (scene.refuseGetxattrat &&
      !iphelper::testing::refuseSystemCall(iphelper::testing::getxattratSyscall, EPERM)) {
    return 77;
  }
  if (!scene.unprivileged) {
    tally = listCalls(scene, expected, until, withSs);
  } else {
    int tallyPipe[2];
    if (pipe(tallyPipe) != 0) return 77;
    const pid_t lister = helper(
        [&] {
          if (!becomeUser(listerUid)) _exit(1);
          writeTally(tallyPipe[1], listCalls(scene, expected, until, withSs));
        },
        tallyPipe[1]);
    close(tallyPipe[1]);
    if (read(tallyPipe[0], &tally, sizeof tally) != sizeof tally) tally = {};
    waitpid(lister, nullptr, 0);
  }
  for (const pid_t pid : helpers) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  const double meanMs = tally.calls > 0 ? 1000 * tally.callSeconds / tally.calls : 0;
  std::printf(
      "%s: %d calls, %d with a stable socket lost or twice (%d lost, %d twice), %.2f ms a call",
      scene.name, tally.calls, tally.faultyCalls, tally.lostSockets, tally.duplicates, meanMs);
  if (withSs) {
    std::printf("; ss lost %d in %d calls", tally.ssLostSockets, tally.ssFaultyCalls);
  }
  std::printf("\n");
  std::fflush(stdout);
  if (reportPath != nullptr) {
    std::ofstream report(reportPath, std::ios::app);
    report << "| " << scene.name << " | " << tally.calls << " | " << tally.faultyCalls << " | "
           << tally.lostSockets + tally.duplicates << " | " << meanMs << " | "
           << (withSs ? std::to_string(tally.ssFaultyCalls) : "-") << " | "
           << (withSs ? std::to_string(tally.ssLostSockets) : "-") << " |\n";
  }
  return tally.faultyCalls == 0 && until.enough(tally.calls) ? 0 : 1;
}

TEST(ChurnScenes, EveryStableSocketIsListedOnceInEveryCall) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and other users";
  const int calls = numberFromEnvironment("IPHELPER_SCENE_CALLS", 150);
  const bool withSs = numberFromEnvironment("IPHELPER_SCENE_SS", 0) != 0;
  const char* only = std::getenv("IPHELPER_SCENE_ONLY");
  const char* report = std::getenv("IPHELPER_SCENE_REPORT");
  for (const auto& scene : scenes) {
    if (only != nullptr && std::string(scene.name).find(only) == std::string::npos) continue;
    SCOPED_TRACE(scene.name);
    const pid_t child = fork();
    if (child == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      _exit(runScene(scene, calls, withSs, report));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
      std::printf("%s: cannot be built here\n", scene.name);
      continue;
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
