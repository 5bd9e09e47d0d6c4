// The real iphelper-stat on Linux, in a network namespace of each test's own,
// on sockets that the test makes and that child processes with known names
// hold.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/loopback.h"
#include "tests/support/program.h"

namespace {

using iphelper::testing::Outcome;
using iphelper::testing::Output;

// The pointers in argv refer to the strings of args, which outlive the call. The program's own
// path is passed separately and is not among the arguments.
Outcome runStat(const std::vector<std::string>& args, Output output = Output::pipe) {
  std::vector<const char*> argv;
  argv.reserve(args.size());
  for (const auto& arg : args) argv.push_back(arg.c_str());
  return iphelper::testing::runProgram(IPHELPER_STAT, output, argv);
}

// The standard output of a shell command.
std::string shell(const std::string& command) {
  // A pipe that cannot be opened gives the empty text, just as a command that prints nothing does.
  // The exit status is not looked at, so callers that need to know whether a tool exists test its
  // output for emptiness.
  std::string text;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return text;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  pclose(pipe);
  return text;
}

// A network namespace of the calling process's own, with lo up: only the
// test's sockets are in it. False where that is not allowed (not root).
bool enterOwnNetwork() {
  // The change lasts for the rest of the process and is inherited by children forked later, so a
  // test must call this before it makes a socket or starts a Holder. A second test in the same
  // process gets another, empty namespace.
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return false;
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq lo{};
  std::strcpy(lo.ifr_name, "lo");
  const bool up = ioctl(s, SIOCGIFFLAGS, &lo) == 0 && (lo.ifr_flags |= IFF_UP) &&
                  ioctl(s, SIOCSIFFLAGS, &lo) == 0;
  close(s);
  return up;
}

// A macro, because GTEST_SKIP returns from the function it is written in. Inside a helper it would
// leave the helper alone and the test would run on in the machine's own network.
#define ENTER_OWN_NETWORK_OR_SKIP() \
  if (!enterOwnNetwork()) GTEST_SKIP() << "needs root for a network namespace of its own"

using iphelper::testing::address;

using iphelper::testing::localPort;

// A bound socket (a listener for TCP), or -1. `v6only` 0 makes an IPv6
// socket take IPv4 as well.
int bound(int family, int type, const char* ip, int backlog = 16, int v6only = 1) {
  const int s = socket(family, type | SOCK_CLOEXEC, 0);
  // The option has to be set before bind. Given explicitly both ways, it makes the result
  // independent of the system's bindv6only default.
  if (family == AF_INET6) setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  socklen_t length = 0;
  // Port 0 lets the kernel pick a free port, which the tests then read back with localPort. No
  // fixed number can collide with another socket.
  const sockaddr_storage a = address(family, ip, 0, length);
  if (bind(s, reinterpret_cast<const sockaddr*>(&a), length) != 0) return -1;
  if (type == SOCK_STREAM && listen(s, backlog) != 0) return -1;
  return s;
}

// A TCP connection to ip:port; with `wait` false the handshake may go on.
int connected(int family, const char* ip, int port, bool wait = true) {
  // Without `wait` the socket is non-blocking, so connect returns at once with EINPROGRESS and
  // leaves the socket in SYN_SENT. That error counts as success in this mode alone.
  const int s = socket(family, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
  socklen_t length = 0;
  const sockaddr_storage a = address(family, ip, static_cast<std::uint16_t>(port), length);
  const int result = connect(s, reinterpret_cast<const sockaddr*>(&a), length);
  if (result != 0 && !(errno == EINPROGRESS && !wait)) return -1;
  return s;
}

// A child process named `name` that runs `body`, which makes sockets and
// reports numbers to the parent, then holds its sockets until the parent
// closes its end or goes.
class Holder {
 public:
  using Report = std::function<void(const std::vector<int>&)>;
  // Two pipes link parent and child: `up` carries reports to the parent, and `down` carries no
  // data, its closing being the signal to end. If a pipe cannot be made, pid stays -1 and the
  // destructor has no child to wait for.
  Holder(const char* name, const std::function<void(const Report&)>& body) {
    int up[2], down[2];
    if (pipe2(up, O_CLOEXEC) != 0 || pipe2(down, O_CLOEXEC) != 0) return;
    pid = fork();
    if (pid == 0) {
      // The child drops the parent's ends. If it kept its own copy of down[1], its read below
      // would never see the end of the pipe and it would not exit.
      close(up[0]);
      close(down[1]);
      // The destructor does not run when the test is killed or crashes; the kernel then ends the
      // child, so no sockets are left held.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The kernel keeps 15 bytes of this name, so the names given to a Holder must fit in that to
      // appear whole in the rows. "stat-server" has 11.
      prctl(PR_SET_NAME, name);
      // A report is the count followed by the values, each a native int: two ports go out as 2,
      // first, second. next() reads the same layout, so both must change together.
      body([&up](const std::vector<int>& values) {
        const int count = static_cast<int>(values.size());
        if (write(up[1], &count, sizeof count) != sizeof count) _exit(1);
        for (const int v : values)
          if (write(up[1], &v, sizeof v) != sizeof v) _exit(1);
      });
      // Blocks with the sockets open until the last copy of the write end is closed.
      char c;
      while (read(down[0], &c, 1) > 0) {
      }
      // _exit skips the exit handlers and buffered output that the child copied from the test
      // program, which would otherwise run or be printed twice.
      _exit(0);
    }
    // With the child's ends closed here, a child that dies makes next() read the end of the pipe
    // instead of waiting forever.
    close(up[1]);
    close(down[0]);
    up_ = up[0];
    down_ = down[1];
  }
  // Closing down_ has to come before waitpid: the child ends when it reads the end of that pipe,
  // so waiting first would hang.
  ~Holder() {
    close(down_);
    close(up_);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // The child's next report; empty when it ended first.
  std::vector<int> next() const {
    int count = 0;
    if (read(up_, &count, sizeof count) != sizeof count) return {};
    std::vector<int> values(static_cast<std::size_t>(count));
    for (auto& v : values)
      if (read(up_, &v, sizeof v) != sizeof v) return {};
    return values;
  }

  // The child as the parent sees it, and so the PID expected in the table; -1 where no child was
  // started.
  pid_t pid = -1;

 private:
  int up_ = -1, down_ = -1;
};

// Joins the fields with single blanks, the form that rowsOf gives its rows, so that the two can be
// compared as text.
std::string words(std::initializer_list<std::string_view> fields) {
  std::string text;
  for (const auto field : fields) text.append(text.empty() ? "" : " ").append(field);
  return text;
}

// A table row as its blank-separated fields, blanks collapsed.
std::vector<std::string> rowsOf(const std::string& table) {
  // The first line is dropped without a look at it. Output made with -H has no header, so callers
  // put "header\n" in front of it, or its first row would be lost.
  std::vector<std::string> rows;
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string row;
    for (std::string field; fields >> field;) row += (row.empty() ? "" : " ") + field;
    rows.push_back(row);
  }
  // Sorted because the tests compare sets of endpoints and not the order in which they are
  // printed. The expected rows must be sorted too.
  std::sort(rows.begin(), rows.end());
  return rows;
}

// Every TCP state of the scene below, as the endpoints that two named
// processes (a server and its client) and nobody hold.
class Scene {
 public:
  // The two children and the parent take turns. The server reports its ports, the client is forked
  // knowing them and connects, the server accepts and reports {1}, and the parent reads both
  // reports. A failure in either child ends it, its report comes back empty, and ready() is false.
  Scene()
      : server_("stat-server",
                [](const Holder::Report& report) {
                  const int l4 = bound(AF_INET, SOCK_STREAM, "127.0.0.1");
                  const int l6 = bound(AF_INET6, SOCK_STREAM, "::1");
                  const int dual = bound(AF_INET6, SOCK_STREAM, "::", 16, 0);
                  // Nothing is ever accepted from this listener. With a backlog of 0 Linux queues
                  // one finished connection, which then stays in the queue, owned by no process.
                  const int full = bound(AF_INET, SOCK_STREAM, "127.0.0.1", 0);
                  const int u4 = bound(AF_INET, SOCK_DGRAM, "127.0.0.1");
                  const int u6 = bound(AF_INET6, SOCK_DGRAM, "::1");
                  // Leaving before the report makes the parent's next() empty, and the client then
                  // stops at its size check instead of indexing a short vector.
                  for (const int s : {l4, l6, dual, full, u4, u6})
                    if (s < 0) _exit(1);
                  // The order of this list is what serverPorts_ and serverPort(i) rely on: 0 and 1
                  // are the plain IPv4 and IPv6 listeners, 2 the dual-stack one, 3 the full one, 4
                  // and 5 the UDP sockets.
                  report({localPort(l4), localPort(l6), localPort(dual), localPort(full),
                          localPort(u4), localPort(u6)});
                  // The client's connections: two to l4, one each to l6 and dual.
                  for (const int l : {l4, l4, l6, dual})
                    if (accept4(l, nullptr, nullptr, SOCK_CLOEXEC) < 0) _exit(1);
                  report({1});
                }),
        serverPorts_(server_.next()),
        client_("stat-client", [this](const Holder::Report& report) {
          if (serverPorts_.size() != 6) _exit(1);
          const int p = serverPorts_[0], q = serverPorts_[1], m = serverPorts_[2],
                    z = serverPorts_[3];
          const int c1 = connected(AF_INET, "127.0.0.1", p);
          const int c2 = connected(AF_INET6, "::1", q);
          const int c3 = connected(AF_INET, "127.0.0.1", p);
          const int c4 = connected(AF_INET, "127.0.0.1", m);
          // The full listener's queue takes one connection and drops the next one's SYN.
          const int c5 = connected(AF_INET, "127.0.0.1", z);
          // Must not wait: its SYN gets no answer, and a blocking connect would keep the client
          // from reporting while the kernel sends the SYN again and again.
          const int c6 = connected(AF_INET, "127.0.0.1", z, false);
          for (const int s : {c1, c2, c3, c4, c5, c6})
            if (s < 0) _exit(1);
          // Closes one direction only. The server holds its end open without closing it, so both
          // half-closed states last as long as the scene does.
          shutdown(c3, SHUT_WR);  // FIN_WAIT2 here, CLOSE_WAIT at the server
          report({localPort(c1), localPort(c2), localPort(c3), localPort(c4), localPort(c5),
                  localPort(c6)});
        }) {
    clientPorts_ = client_.next();
    // The server's second report says that its accepts are done. Before it, an accepted connection
    // could still be in the queue and show PID 0.
    accepted_ = !server_.next().empty() && serverPorts_.size() == 6 && clientPorts_.size() == 6;
    // TIME_WAIT, held by nobody: the test's own connection, closed from its
    // client side first.
    const int l = bound(AF_INET, SOCK_STREAM, "127.0.0.1");
    const int c = connected(AF_INET, "127.0.0.1", localPort(l));
    const int a = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    // The ports are read before the closes, as a closed descriptor has no address to ask for.
    timeWaitPort_ = localPort(c), timeWaitPeer_ = localPort(l);
    close(c);
    // The side that closes first ends in TIME_WAIT. The pause lets the kernel handle the client's
    // close before the other side closes, so the waiting entry has timeWaitPort_ as its local
    // port.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    close(a);
    close(l);
    accepted_ = accepted_ && settled();
  }

  // Waits (three seconds at most) until the kernel's table holds the states
  // that the closes lead to: SYN_SENT, FIN_WAIT2, TIME_WAIT and CLOSE_WAIT.
  static bool settled() {
    for (int i = 0; i < 300; ++i) {
      // Read again on each round, through /proc/self so that it is the table of the test's own
      // namespace. It lists IPv4 sockets alone, which is enough: the four states looked for are
      // all on IPv4 connections here.
      std::ifstream table("/proc/self/net/tcp");
      std::set<std::string> states;
      std::string line;
      std::getline(table, line);
      while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        states.insert(state);
      }
      // The fourth column is the state in hexadecimal: 02 is SYN_SENT, 05 FIN_WAIT2, 06 TIME_WAIT
      // and 08 CLOSE_WAIT.
      if (states.contains("02") && states.contains("05") && states.contains("06") &&
          states.contains("08")) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // False also when a child failed or the states did not settle. Tests must assert it before
  // calling rows() or serverPort(), which index the port vectors without a check.
  [[nodiscard]] bool ready() const { return accepted_; }

  // The rows of the table, by name, blanks collapsed.
  [[nodiscard]] std::map<std::string, std::string> rows() const {
    // Rows held by a process end in its PID and name; "queued" and "timeWait" end in "0 -" because
    // no process has a descriptor for them.
    const std::string s = std::to_string(server_.pid) + " stat-server";
    const std::string c = std::to_string(client_.pid) + " stat-client";
    const auto v4 = [](int port) { return "127.0.0.1:" + std::to_string(port); };
    const auto v6 = [](int port) { return "[::1]:" + std::to_string(port); };
    const auto mapped = [](int port) { return "[::ffff:127.0.0.1]:" + std::to_string(port); };
    const int p = serverPorts_[0], q = serverPorts_[1], m = serverPorts_[2], z = serverPorts_[3];
    const auto& cp = clientPorts_;
    return {
        {"listen4", "tcp " + v4(p) + " *:* LISTEN " + s},
        {"listen6", "tcp6 " + v6(q) + " *:* LISTEN " + s},
        {"listenDual", "tcp6 [::]:" + std::to_string(m) + " *:* LISTEN " + s},
        {"listenFull", "tcp " + v4(z) + " *:* LISTEN " + s},
        {"udp4", "udp " + v4(serverPorts_[4]) + " *:* - " + s},
        {"udp6", "udp6 " + v6(serverPorts_[5]) + " *:* - " + s},
        {"accepted1", "tcp " + v4(p) + " " + v4(cp[0]) + " ESTABLISHED " + s},
        {"accepted2", "tcp6 " + v6(q) + " " + v6(cp[1]) + " ESTABLISHED " + s},
        {"closeWait", "tcp " + v4(p) + " " + v4(cp[2]) + " CLOSE_WAIT " + s},
        {"acceptedMapped", "tcp6 " + mapped(m) + " " + mapped(cp[3]) + " ESTABLISHED " + s},
        {"queued", "tcp " + v4(z) + " " + v4(cp[4]) + " ESTABLISHED 0 -"},
        {"client1", "tcp " + v4(cp[0]) + " " + v4(p) + " ESTABLISHED " + c},
        {"client2", "tcp6 " + v6(cp[1]) + " " + v6(q) + " ESTABLISHED " + c},
        {"finWait2", "tcp " + v4(cp[2]) + " " + v4(p) + " FIN_WAIT2 " + c},
        {"client4", "tcp " + v4(cp[3]) + " " + v4(m) + " ESTABLISHED " + c},
        {"client5", "tcp " + v4(cp[4]) + " " + v4(z) + " ESTABLISHED " + c},
        {"synSent", "tcp " + v4(cp[5]) + " " + v4(z) + " SYN_SENT " + c},
        {"timeWait", "tcp " + v4(timeWaitPort_) + " " + v4(timeWaitPeer_) + " TIME_WAIT 0 -"},
    };
  }

  [[nodiscard]] const Holder& server() const { return server_; }
  [[nodiscard]] const Holder& client() const { return client_; }
  [[nodiscard]] int serverPort(std::size_t i) const { return serverPorts_[i]; }

 private:
  // The order of the members matters. serverPorts_ must be filled before client_ forks, as the
  // client reads its copy of it. On destruction the client goes first: its process inherited a
  // copy of the server's `down` end, and while it lived the server would not see the pipe close
  // and waiting for it would hang.
  Holder server_;
  std::vector<int> serverPorts_;
  Holder client_;
  std::vector<int> clientPorts_;
  int timeWaitPort_ = 0, timeWaitPeer_ = 0;
  bool accepted_ = false;
};

// Runs the command once per set of options and compares the whole table with the named rows, so a
// row too many fails as surely as a missing one.
TEST(StatCommand, EachOptionNarrowsToExactlyItsEndpoints) {
  ENTER_OWN_NETWORK_OR_SKIP();
  const Scene scene;
  ASSERT_TRUE(scene.ready());
  const auto rows = scene.rows();
  const std::string server = std::to_string(scene.server().pid);
  const std::string client = std::to_string(scene.client().pid);
  const std::string p = std::to_string(scene.serverPort(0));
  const std::string u4 = std::to_string(scene.serverPort(4));
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> names;
  };
  // The names come from the map, so a row added to the scene is expected of the unfiltered run
  // without a change here.
  std::vector<std::string> all;
  all.reserve(rows.size());
  for (const auto& [name, row] : rows) all.push_back(name);
  const std::vector<std::string> tcp4 = {"listen4", "listenFull", "accepted1", "closeWait",
                                         "queued",  "client1",    "finWait2",  "client4",
                                         "client5", "synSent",    "timeWait"};
  const std::vector<std::string> tcp6 = {"listen6", "listenDual", "accepted2", "acceptedMapped",
                                         "client2"};
  // Takes the first list by value, so tcp4 and tcp6 stay as they are for the later cases.
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Different options narrow each other, while repeats of one option widen it: two --pid with one
  // --state and one --port leave the established ends of port p in either process. --port matches
  // either side, so p also finds the client's rows. UDP has no state, so LISTEN with -u gives
  // nothing, yet -l does list UDP sockets without a peer.
  const Case cases[] = {
      {{}, all},
      {{"-t"}, join(tcp4, tcp6)},
      {{"-u"}, {"udp4", "udp6"}},
      {{"-4"}, join(tcp4, {"udp4"})},
      {{"-6"}, join(tcp6, {"udp6"})},
      {{"-t", "-6"}, tcp6},
      {{"-l"}, {"listen4", "listen6", "listenDual", "listenFull", "udp4", "udp6"}},
      {{"-tl4"}, {"listen4", "listenFull"}},
      {{"-lu6"}, {"udp6"}},
      {{"--state", "established"},
       {"accepted1", "accepted2", "acceptedMapped", "queued", "client1", "client2", "client4",
        "client5"}},
      {{"--state", "SYN_SENT", "--state=Fin_Wait2"}, {"synSent", "finWait2"}},
      {{"--state", "close_wait"}, {"closeWait"}},
      {{"--state", "TIME_WAIT"}, {"timeWait"}},
      {{"--state", "LISTEN", "-u"}, {}},
      {{"--port", p}, {"listen4", "accepted1", "closeWait", "client1", "finWait2"}},
      {{"--port", u4}, {"udp4"}},
      {{"--port", u4, "-t"}, {}},
      {{"--pid", client}, {"client1", "client2", "finWait2", "client4", "client5", "synSent"}},
      {{"--pid", server, "-6"}, {"listen6", "listenDual", "accepted2", "acceptedMapped", "udp6"}},
      {{"--pid", "0"}, {"queued", "timeWait"}},
      {{"--pid", server, "--pid", client, "--state", "established", "--port", p},
       {"accepted1", "client1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome run = runStat(c.args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    ASSERT_TRUE(run.out.starts_with("Proto  Local Address  ")) << run.out;
    std::vector<std::string> expected;
    // at() throws on a name that the scene does not have, so a misspelt case cannot pass as an
    // empty expectation.
    for (const auto& name : c.names) expected.push_back(rows.at(name));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rowsOf(run.out), expected);
  }
}

// Letters that ss and netstat users type by habit, such as n, p, a and o, must be accepted without
// changing the selection; then come filters by side, address, name and group of states.
TEST(StatCommand, HabitsOfSsAndNetstatAndTheNewFilters) {
  ENTER_OWN_NETWORK_OR_SKIP();
  const Scene scene;
  ASSERT_TRUE(scene.ready());
  const auto rows = scene.rows();
  const std::string p = std::to_string(scene.serverPort(0));
  const std::string q = std::to_string(scene.serverPort(1));
  const std::string u4 = std::to_string(scene.serverPort(4));
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> names;
  };
  const std::vector<std::string> listeners = {"listen4",    "listen6", "listenDual",
                                              "listenFull", "udp4",    "udp6"};
  const Case cases[] = {
      {{"-tlnp"}, {"listen4", "listen6", "listenDual", "listenFull"}},
      {{"-pntl"}, {"listen4", "listen6", "listenDual", "listenFull"}},
      {{"-tulpn"}, listeners},
      {{"-ano", "--list"}, listeners},
      {{"-t", "--sport", p}, {"listen4", "accepted1", "closeWait"}},
      {{"--dport", ":" + p}, {"client1", "finWait2"}},
      {{"--local", ":" + p}, {"listen4", "accepted1", "closeWait"}},
      {{"--local", "[::1]:" + q}, {"listen6", "accepted2"}},
      {{"--local", "::1", "--local", "127.0.0.1:" + u4},
       {"listen6", "accepted2", "client2", "udp6", "udp4"}},
      {{"--remote", "127.0.0.1:" + p}, {"client1", "finWait2"}},
      {{"--remote", "127.0.0.0/8", "--name", "stat-server"},
       {"accepted1", "closeWait", "acceptedMapped"}},
      {{"--remote", "::ffff:127.0.0.0/104"}, {"acceptedMapped"}},
      {{"--name", "stat-c*", "--state", "estab"}, {"client1", "client2", "client4", "client5"}},
      {{"--name", "stat-?erver", "-u"}, {"udp4", "udp6"}},
      {{"--state", "syn-sent", "--state", "FIN_WAIT_2"}, {"synSent", "finWait2"}},
      {{"--state", "TimeWait"}, {"timeWait"}},
      {{"--state", "bucket"}, {"timeWait"}},
      {{"--state", "synchronized", "--exclude-state", "established"},
       {"closeWait", "finWait2", "timeWait"}},
      {{"--state", "connected", "--state", "!estab", "--state", "!time-wait"},
       {"closeWait", "finWait2", "synSent"}},
      {{"--exclude-state", "all"}, {"udp4", "udp6"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome run = runStat(c.args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    std::vector<std::string> expected;
    for (const auto& name : c.names) expected.push_back(rows.at(name));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rowsOf(run.out), expected);
    // The same options again with -H: the rows must be the same and just the header gone. The
    // "header\n" put in front is what rowsOf discards.
    std::vector<std::string> bare = c.args;
    bare.emplace_back("-H");
    const Outcome noHeader = runStat(bare);
    EXPECT_FALSE(noHeader.out.starts_with("Proto")) << noHeader.out;
    EXPECT_EQ(rowsOf("header\n" + noHeader.out), expected);
  }
}

// The endpoints' objects of --json's array, or of the watch's JSON lines
// without their time and event and what the watch adds (the direction, the
// lifetime, the last owner, the state before), sorted.
std::vector<std::string> objectsOf(const std::string& json) {
  // Brings both JSON forms to the same text, so that the watch's first refresh can be compared
  // with a plain listing as strings.
  std::vector<std::string> objects;
  std::istringstream lines(json);
  for (std::string line; std::getline(lines, line);) {
    // The array is printed with one object a line, so the brackets stand alone and the comma after
    // an object is cut off; the watch's lines have neither.
    if (line == "[" || line == "]" || line == "[]") continue;
    if (line.ends_with(",")) line.pop_back();
    // Only "opened" is stripped, the event of an endpoint seen at the first refresh. A line
    // {"time":T,"event":"opened","protocol":...} becomes {"protocol":...}; with another event it
    // stays whole and the comparison fails.
    const std::string event = R"("event":"opened",)";
    if (const auto at = line.find(event);
        line.starts_with(R"({"time":)") && at != std::string::npos)
      line = "{" + line.substr(at + event.size());
    // The watch's additions stand at the end of the object, starting at the direction, so the rest
    // is cut there and the brace put back.
    if (const auto story = line.find(R"(,"direction":)"); story != std::string::npos)
      line = line.substr(0, story) + "}";
    objects.push_back(line);
  }
  std::sort(objects.begin(), objects.end());
  return objects;
}

// connect on a UDP socket sends nothing; it just fixes the peer. The one connected to stays
// without a peer, so "alone" and "sixPeer" keep *:* and still count as listening.
TEST(StatCommand, ConnectedUdpSocketsKeepTheirPeerAndDoNotListen) {
  ENTER_OWN_NETWORK_OR_SKIP();
  const Holder udp("stat-udp", [](const Holder::Report& report) {
    const int alone = bound(AF_INET, SOCK_DGRAM, "127.0.0.1");
    const int four = bound(AF_INET, SOCK_DGRAM, "127.0.0.1");
    const int six = bound(AF_INET6, SOCK_DGRAM, "::1");
    const int sixPeer = bound(AF_INET6, SOCK_DGRAM, "::1");
    socklen_t length = 0;
    const sockaddr_storage to4 = address(AF_INET, "127.0.0.1", localPort(alone), length);
    if (connect(four, reinterpret_cast<const sockaddr*>(&to4), length) != 0) _exit(1);
    const sockaddr_storage to6 = address(AF_INET6, "::1", localPort(sixPeer), length);
    if (connect(six, reinterpret_cast<const sockaddr*>(&to6), length) != 0) _exit(1);
    report({localPort(alone), localPort(four), localPort(six), localPort(sixPeer)});
  });
  const std::vector<int> ports = udp.next();
  // Asserted first because the port lambda indexes the vector without a check.
  ASSERT_EQ(ports.size(), 4u);
  const std::string owner = std::to_string(udp.pid) + " stat-udp";
  const auto port = [&ports](std::size_t i) { return std::to_string(ports[i]); };
  const std::map<std::string, std::string> rows = {
      {"alone", "udp 127.0.0.1:" + port(0) + " *:* - " + owner},
      {"four", "udp 127.0.0.1:" + port(1) + " 127.0.0.1:" + port(0) + " - " + owner},
      {"six", "udp6 [::1]:" + port(2) + " [::1]:" + port(3) + " - " + owner},
      {"sixPeer", "udp6 [::1]:" + port(3) + " *:* - " + owner},
  };
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> names;
  };
  // A --remote of * asks for a peer, whichever it is, so with -6 it finds "six" and leaves out
  // "sixPeer". --port with the first port finds its owner and the socket connected to it.
  const Case cases[] = {
      {{}, {"alone", "four", "six", "sixPeer"}}, {{"-l"}, {"alone", "sixPeer"}},
      {{"-ulpn"}, {"alone", "sixPeer"}},         {{"--remote", "127.0.0.1"}, {"four"}},
      {{"--dport", port(3)}, {"six"}},           {{"--port", port(0)}, {"alone", "four"}},
      {{"--remote", "*", "-6"}, {"six"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome run = runStat(c.args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    std::vector<std::string> expected;
    for (const auto& name : c.names) expected.push_back(rows.at(name));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rowsOf(run.out), expected);
    // The watch's first refresh: the same endpoints with the same fields.
    std::vector<std::string> json = c.args, watch = c.args;
    json.emplace_back("--json");
    // A count of one ends the watch after its first refresh, in which the endpoints that are
    // already there are reported as opened.
    watch.insert(watch.end(), {"--watch", "--count", "1", "--json"});
    EXPECT_EQ(objectsOf(runStat(watch).out), objectsOf(runStat(json).out));
  }
  // The listing's fixed lines keep no peer for UDP.
  const Outcome listing = iphelper::testing::runProgram(IPHELPER_LIST, Output::pipe, {});
  EXPECT_NE(listing.out.find("PID=" + std::to_string(udp.pid) + " 127.0.0.1:" + port(1) +
                             " <> <nil>:0\n"),
            std::string::npos)
      << listing.out;
}

TEST(StatCommand, ALinkLocalScopeIsItsInterfacesName) {
  ENTER_OWN_NETWORK_OR_SKIP();
  // A link-local address needs a real interface, and the pair gives one without hardware. nodad
  // skips duplicate address detection, during which the address could not be bound yet. The pair
  // belongs to the test's namespace, so another test can use the same names.
  if (std::system("ip link add stat0 type veth peer name stat1 && ip link set stat0 up && "
                  "ip link set stat1 up && "
                  "ip addr add fe80::5/64 dev stat0 nodad") != 0) {
    GTEST_SKIP() << "no veth pair";
  }
  const unsigned index = if_nametoindex("stat0");
  ASSERT_NE(index, 0u);
  const Holder server("stat-scoped", [index](const Holder::Report& report) {
    const int s = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "fe80::5", &a.sin6_addr);
    // The same link-local address may exist on several interfaces, so bind refuses it without the
    // interface's index.
    a.sin6_scope_id = index;
    if (bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || listen(s, 1) != 0)
      _exit(1);
    report({localPort(s)});
  });
  const std::vector<int> port = server.next();
  ASSERT_EQ(port.size(), 1u);
  const std::string p = std::to_string(port[0]), pid = std::to_string(server.pid);
  // The filter names no scope and must match the address whichever interface it is on.
  const Outcome table = runStat({"-H", "--local", "fe80::/10"});
  EXPECT_EQ(rowsOf("header\n" + table.out),
            std::vector<std::string>{"tcp6 [fe80::5%stat0]:" + p + " *:* LISTEN " + pid +
                                     " stat-scoped"});
  // JSON keeps the scope as a number and as a name. A listener has no peer, so its remote scope
  // and interface are both null.
  const Outcome json = runStat({"--json", "--local", "fe80::/10"});
  EXPECT_NE(json.out.find(R"("local_scope_id":)" + std::to_string(index) +
                          R"(,"local_interface":"stat0","remote_scope_id":null,)"
                          R"("remote_interface":null})"),
            std::string::npos)
      << json.out;
  // The change lines and the exposition name the interface as the table does.
  const Outcome events = runStat({"--watch", "--count", "1", "--local", "fe80::/10"});
  EXPECT_NE(events.out.find(" tcp6 [fe80::5%stat0]:" + p + " *:* LISTEN " + pid +
                            " stat-scoped - 0 - -\n"),
            std::string::npos)
      << events.out;
  const Outcome watched = runStat({"--watch", "--count", "1", "--json", "--local", "fe80::/10"});
  EXPECT_EQ(objectsOf(watched.out), objectsOf(json.out));
  const Outcome exposition = runStat({"--prometheus", "--local", "fe80::/10"});
  EXPECT_NE(exposition.out.find(R"(address="fe80::5%stat0",port=")" + p + "\""), std::string::npos)
      << exposition.out;
}

// A socket of the test's own connected to `ip`:`port` (TCP, or UDP), with a
// scope id for a link-local IPv6 peer; -1 where that fails.
int connectedTo(int family, int type, const char* ip, int port, unsigned scope = 0) {
  const int s = socket(family, type | SOCK_CLOEXEC, 0);
  socklen_t length = 0;
  sockaddr_storage a = address(family, ip, static_cast<std::uint16_t>(port), length);
  if (family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&a)->sin6_scope_id = scope;
  if (connect(s, reinterpret_cast<const sockaddr*>(&a), length) != 0) return -1;
  return s;
}

// Each row's local and peer cells, as the table writes them.
struct Cells {
  std::string row, local, peer;
};

// Expects text without a header, unlike rowsOf, and supplies the line that rowsOf drops. The whole
// row is kept beside the two cells so that a row can be found again.
std::vector<Cells> cellsOf(const std::string& table) {
  std::vector<Cells> cells;
  for (const auto& row : rowsOf("header\n" + table)) {
    std::istringstream fields(row);
    std::string proto, local, peer;
    fields >> proto >> local >> peer;
    cells.push_back({row, local, peer});
  }
  return cells;
}

// What a user copies from the Local or Peer column must work as the value of --local or --remote,
// select rows with that very cell, and include the row it came from.
TEST(StatCommand, EveryAddressCellOfTheTablePastesBack) {
  ENTER_OWN_NETWORK_OR_SKIP();
  if (std::system("ip link add stat0 type veth peer name stat1 && ip link set stat0 up && "
                  "ip link set stat1 up && ip addr add fe80::5/64 dev stat0 nodad") != 0) {
    GTEST_SKIP() << "no veth pair";
  }
  const unsigned index = if_nametoindex("stat0");
  ASSERT_NE(index, 0u);
  // IPv4, IPv6, IPv4-mapped, link-local with a scope on both sides, and a
  // connected UDP socket; each listener with a connection to it.
  std::vector<int> sockets;
  // Hands the descriptor back after noting it, so a socket can be made and used in one expression
  // and still be closed at the end.
  const auto keep = [&sockets](int s) {
    sockets.push_back(s);
    return s;
  };
  const int l4 = keep(bound(AF_INET, SOCK_STREAM, "127.0.0.1"));
  const int l6 = keep(bound(AF_INET6, SOCK_STREAM, "::1"));
  const int dual = keep(bound(AF_INET6, SOCK_STREAM, "::", 16, 0));
  const int scoped = keep(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  socklen_t length = 0;
  sockaddr_storage at = address(AF_INET6, "fe80::5", 0, length);
  reinterpret_cast<sockaddr_in6*>(&at)->sin6_scope_id = index;
  ASSERT_EQ(bind(scoped, reinterpret_cast<const sockaddr*>(&at), length), 0);
  ASSERT_EQ(listen(scoped, 4), 0);
  const int udpPeer = keep(bound(AF_INET, SOCK_DGRAM, "127.0.0.1"));
  for (const int s : {keep(connectedTo(AF_INET, SOCK_STREAM, "127.0.0.1", localPort(l4))),
                      keep(connectedTo(AF_INET6, SOCK_STREAM, "::1", localPort(l6))),
                      keep(connectedTo(AF_INET, SOCK_STREAM, "127.0.0.1", localPort(dual))),
                      keep(connectedTo(AF_INET6, SOCK_STREAM, "fe80::5", localPort(scoped), index)),
                      keep(connectedTo(AF_INET, SOCK_DGRAM, "127.0.0.1", localPort(udpPeer)))}) {
    ASSERT_GE(s, 0);
  }
  // Accepting gives the server's ends, which hold the scoped and the IPv4-mapped peer cells.
  for (const int l : {l4, l6, dual, scoped}) keep(accept4(l, nullptr, nullptr, SOCK_CLOEXEC));
  const Outcome table = runStat({"-H"});
  ASSERT_EQ(table.status, 0) << table.err;
  const std::vector<Cells> rows = cellsOf(table.out);
  // Four TCP listeners, one UDP socket without a peer, five connected sockets and four accepted
  // ones: 14.
  ASSERT_EQ(rows.size(), 14u) << table.out;
  const std::string name = "%stat0", number = "%" + std::to_string(index);
  std::set<std::string> seen;
  for (const auto& row : rows) {
    for (const bool local : {true, false}) {
      const std::string& cell = local ? row.local : row.peer;
      // Each cell once, and a scope by its name and by its number.
      std::vector<std::string> texts = {cell};
      // A scope may be typed either way, so a cell with %stat0 is tried a second time with the
      // interface's index in place of the name.
      if (const auto scope = cell.find(name); scope != std::string::npos)
        texts.push_back(std::string(cell).replace(scope, name.size(), number));
      for (const auto& text : texts) {
        // Many rows share a cell, such as the peer *:*, and one run for it is enough. The side is
        // part of the key because the same text can be valid for both options and must be tried
        // with each.
        if (!seen.insert((local ? "local " : "remote ") + text).second) continue;
        SCOPED_TRACE((local ? "--local " : "--remote ") + text);
        const Outcome run = runStat({"-H", local ? "--local" : "--remote", text});
        ASSERT_EQ(run.status, 0) << run.err;
        bool found = false;
        for (const auto& got : cellsOf(run.out)) {
          // The comparison is with the printed cell even when the filter used the number, since
          // the table writes the name. For *:* this means that just the rows without a peer may
          // come back.
          EXPECT_EQ(local ? got.local : got.peer, cell) << got.row;
          found = found || got.row == row.row;
        }
        EXPECT_TRUE(found) << run.out;
      }
    }
  }
  // Without these the test could pass though a special form never appeared in the table: a mapped
  // address, a UDP peer, and a scope given by its number.
  EXPECT_TRUE(seen.contains("local [::ffff:127.0.0.1]:" + std::to_string(localPort(dual))));
  EXPECT_TRUE(seen.contains("remote 127.0.0.1:" + std::to_string(localPort(udpPeer))));
  EXPECT_TRUE(seen.contains("remote [fe80::5" + number + "]:" + std::to_string(localPort(scoped))));
  for (const int s : sockets) close(s);
}

// The endpoints of ss's listing, "tcp LOCAL PEER" as this command writes
// them: ss's "*:P" local of a dual-stack socket is [::]:P, its no-peer
// "0.0.0.0:*" and "[::]:*" are *:*.
std::vector<std::string> endpointsOfSs(const std::string& filter) {
  std::vector<std::string> endpoints;
  // Standard error is read as well, so a filter that ss does not understand turns into lines that
  // match nothing instead of an empty listing.
  std::istringstream lines(shell("ss -tuanH " + filter + " 2>&1"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string netid, state, recvQ, sendQ, local, peer;
    fields >> netid >> state;
    // With a state filter ss leaves its State column out.
    if (state.find_first_not_of("0123456789") == std::string::npos) {
      recvQ = state;
      fields >> sendQ >> local >> peer;
    } else {
      fields >> recvQ >> sendQ >> local >> peer;
    }
    // ss writes a dual-stack wildcard as "*:80" where the command writes "[::]:80"; replacing the
    // one character is enough.
    if (local.starts_with("*:")) local.replace(0, 1, "[::]");
    if (peer.ends_with(":*")) peer = "*:*";
    endpoints.push_back(words({netid, local, peer}));
  }
  std::sort(endpoints.begin(), endpoints.end());
  return endpoints;
}

std::vector<std::string> endpointsOfStat(const Outcome& run) {
  std::vector<std::string> endpoints;
  for (const auto& c : cellsOf(run.out))
    endpoints.push_back(words({c.row.substr(0, 3), c.local, c.peer}));
  std::sort(endpoints.begin(), endpoints.end());
  return endpoints;
}

// ss itself is the reference: each expression goes to both programs, and the endpoints they list
// must be the same.
TEST(StatCommand, FilterExpressionsSelectWhatSsSelects) {
  ENTER_OWN_NETWORK_OR_SKIP();
  if (shell("ss -V 2>/dev/null").empty()) GTEST_SKIP() << "no ss";
  const Scene scene;
  ASSERT_TRUE(scene.ready());
  // A connected UDP socket too, which ss counts as ESTAB.
  const int peer = bound(AF_INET, SOCK_DGRAM, "127.0.0.1");
  const int udp = connectedTo(AF_INET, SOCK_DGRAM, "127.0.0.1", localPort(peer));
  ASSERT_GE(udp, 0);
  const std::string p = std::to_string(scene.serverPort(0)),
                    q = std::to_string(scene.serverPort(1));
  // Bounds that some of the scene's ports are above and some below.
  const std::string low = std::to_string(std::min(scene.serverPort(0), scene.serverPort(1))),
                    high = std::to_string(std::max(scene.serverPort(0), scene.serverPort(1)));
  // Quotes guard what the shell would take for itself, such as <, > and parentheses. The case with
  // "or" and "and" checks precedence: read as "p or (q and no peer)" it includes the accepted
  // connections of p, which grouping from the left would drop.
  const std::string cases[] = {
      "state established",
      "state listening",
      "state closed",
      "state connected",
      "state bucket",
      "state synchronized exclude close-wait",
      "exclude established",
      "state all exclude listening",
      "sport = :" + p,
      "dport = :" + p,
      "dport != :" + p,
      "'dport < :1024'",
      "'sport > :" + low + "'",
      "'sport >= :" + high + "'",
      "sport le :" + low,
      "'sport < :" + high + "'",
      "dport eq :0",
      "src 127.0.0.1",
      "dst 127.0.0.1",
      "src [::1]",
      "dst 0.0.0.0",
      "dst [::]",
      "src 127.0.0.0/8",
      "src [::ffff:127.0.0.0/104]",
      "src 127.0.0.1:" + p,
      "dst 127.0.0.1:" + p,
      "'( sport = :" + p + " or dport = :" + p + " )'",
      "sport = :" + p + " or sport = :" + q + " and dport = :0",
      "not dport = :" + p,
      "'! ( src [::1] or dst [::1] )'",
      "state established '( dport = :" + p + " or sport = :" + p + " )'",
  };
  for (const auto& filter : cases) {
    SCOPED_TRACE(filter);
    const std::vector<std::string> expected = endpointsOfSs(filter);
    // Two empty lists would be equal too, so each filter has to select something for the
    // comparison to mean anything.
    ASSERT_FALSE(expected.empty());
    // The filter's words as the shell splits them.
    const std::string listing = shell("'" + std::string(IPHELPER_STAT) + "' -H " + filter);
    EXPECT_EQ(endpointsOfStat({0, listing, ""}), expected);
  }
  close(udp);
  close(peer);
}

// A program started as a long name, and through a link: the kernel keeps
// 15 bytes of the name it was started as; the executable's whole name and
// its command line are the others.
TEST(StatCommand, ProgramsAreFoundByEitherNameAndShowTheirCommandLines) {
  ENTER_OWN_NETWORK_OR_SKIP();
  const iphelper::testing::CopyForEveryone sleep("/bin/sleep");
  const std::filesystem::path folder = std::filesystem::path(sleep.path()).parent_path();
  // 34 bytes long, so the kernel's name for the process is its first 15, "a-really-long-p", and
  // the rest can be learned from the executable's path alone.
  const std::string longName = (folder / "a-really-long-process-name-serverd").string();
  const std::string linked = (folder / "stat-sleep").string();
  std::filesystem::copy_file(sleep.path(), longName);
  std::filesystem::permissions(longName, std::filesystem::perms(0755));
  // Started through the link, the process is named stat-sleep by the kernel, while its executable
  // is stat-sleep.1. Either name has to find it.
  std::filesystem::rename(sleep.path(), folder / "stat-sleep.1");
  std::filesystem::create_symlink(folder / "stat-sleep.1", linked);
  // Each holds a UDP socket of the test's, made before it starts.
  std::vector<pid_t> children;
  std::vector<std::string> ports;
  for (const std::string& program : {longName, linked}) {
    // Made without SOCK_CLOEXEC, unlike the other sockets here, so that it stays open in the
    // program that execl starts.
    const int s = socket(AF_INET, SOCK_DGRAM, 0);  // inherited
    socklen_t length = 0;
    const sockaddr_storage a = address(AF_INET, "127.0.0.1", 0, length);
    ASSERT_EQ(bind(s, reinterpret_cast<const sockaddr*>(&a), length), 0);
    ports.push_back(std::to_string(localPort(s)));
    const pid_t child = fork();
    if (child == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      execl(program.c_str(), program.c_str(), "600", static_cast<char*>(nullptr));
      _exit(127);
    }
    // The parent's copy is closed after the fork, which leaves the child as the one owner to be
    // shown.
    close(s);
    children.push_back(child);
  }
  // Until both have started their programs.
  for (int i = 0; i < 300; ++i) {
    if (runStat({"-H", "--name", "stat-sleep"}).out.find(" stat-sleep\n") != std::string::npos &&
        runStat({"-H", "--name", "a-really-long-p"}).out.find(" a-really-long-p\n") !=
            std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string first = "udp  127.0.0.1:" + ports[0] + "  *:*  -  " +
                            std::to_string(children[0]) + "  a-really-long-p";
  const std::string second =
      "udp  127.0.0.1:" + ports[1] + "  *:*  -  " + std::to_string(children[1]) + "  stat-sleep";
  // Names are matched whole, so "sleep" finds neither program. "*-serverd" can match just the
  // executable's name, because the 15-byte one has lost its end.
  const struct {
    std::string name, row;
  } cases[] = {
      {"a-really-long-process-name-serverd", first},
      {"a-really-long-p", first},
      {"*-serverd", first},
      {"stat-sleep", second},
      {"stat-sleep.1", second},
      {"sleep", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = runStat({"-H", "--name", c.name});
    EXPECT_EQ(run.status, 0) << run.err;
    // The expected row goes through rowsOf as well, which brings its double blanks to the same
    // single ones.
    EXPECT_EQ(rowsOf("header\n" + run.out),
              c.row.empty() ? std::vector<std::string>{} : rowsOf("header\n" + c.row + "\n"));
  }
  // The command line as ps -o args shows it: the last column, and in JSON.
  const Outcome command = runStat({"-H", "--cmdline", "--name", "stat-sleep"});
  // The command line shows the link that was started, not the file it leads to.
  EXPECT_EQ(rowsOf("header\n" + command.out),
            rowsOf("header\n" + second + " " + linked + " 600\n"));
  const Outcome json = runStat({"--json", "--name", "a-really-long-process-name-serverd"});
  EXPECT_NE(json.out.find(R"("path":")" + longName + R"(","cmdline":")" + longName + R"( 600",)"),
            std::string::npos)
      << json.out;
  // The programs would sleep for ten minutes; they are killed and then waited for, so that no
  // zombies remain.
  for (const pid_t child : children) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
}

// The socket belongs to the test, which runs as root, so the same command run as nobody sees the
// endpoint but cannot find its owner.
TEST(StatCommand, AnUnprivilegedRunSaysWhyOwnersAreMissing) {
  ENTER_OWN_NETWORK_OR_SKIP();
  const int s = bound(AF_INET, SOCK_STREAM, "127.0.0.1");
  const std::string note =
      "iphelper-stat: other users' processes cannot be seen without root: their endpoints show "
      "PID 0 and no name\n";
  using iphelper::testing::As;
  // Runs the command under the other user while the test itself stays root, with the namespace
  // unchanged, so both see the same sockets.
  const auto asNobody = [](const std::vector<const char*>& args) {
    return iphelper::testing::runProgram(IPHELPER_STAT, Output::pipe, args, As::nobody);
  };
  const Outcome table = asNobody({"-H", "-t"});
  EXPECT_EQ(table.status, 0);
  EXPECT_EQ(table.err, note);
  // Compared byte for byte, with the two blanks between columns. The missing owner is PID 0 and
  // "-".
  EXPECT_EQ(table.out, "tcp  127.0.0.1:" + std::to_string(localPort(s)) + "  *:*  LISTEN  0  -\n");
  EXPECT_EQ(asNobody({"-s", "-H"}).err, note);
  // Programs read JSON and the exposition: nothing said.
  for (const auto& args : {std::vector<const char*>{"--json"}, {"--prometheus"}}) {
    SCOPED_TRACE(args.front());
    const Outcome run = asNobody(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
  }
  // As root, nothing to say.
  EXPECT_EQ(runStat({"-t"}).err, "");
  // A port below 1024 is root's.
  const Outcome served = asNobody({"--listen", "80"});
  EXPECT_EQ(served.status, 1);
  EXPECT_EQ(served.err,
            "iphelper-stat: cannot listen on 127.0.0.1:80: permission denied (ports below 1024 "
            "need root or CAP_NET_BIND_SERVICE)\n");
  close(s);
}

// An interval may be given as netstat and ss users write it, as a bare number among or after the
// options. With "tcp" behind it, -p names a protocol, though it takes no value in a cluster such
// as -tlnp.
TEST(StatCommand, NetstatAndSsIntervalsRefreshAsLines) {
  ENTER_OWN_NETWORK_OR_SKIP();
  const int s = bound(AF_INET, SOCK_STREAM, "127.0.0.1");
  const std::string port = std::to_string(localPort(s));
  for (const auto& args : {std::vector<std::string>{"-ano", "5", "--count", "1"},
                           {"--watch", "2", "--count", "1", "-t"},
                           {"-p", "tcp", "--count", "1", "7"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Outcome run = runStat(args);
    EXPECT_EQ(run.status, 0) << run.err;
    // regex_match covers the whole output and "." does not match a line break, so this also
    // demands exactly one line: no header, and no second refresh.
    EXPECT_TRUE(std::regex_match(run.out, std::regex("\\+ [0-9T:.Z-]+ tcp 127\\.0\\.0\\.1:" + port +
                                                     " \\*:\\* LISTEN [0-9]+ .*\n")))
        << run.out;
  }
  close(s);
}

// Counts of ss's own listing of the scene, by protocol, state and family,
// as lines "tcp ESTABLISHED 4 6" (IPv4 and IPv6 counts).
std::vector<std::string> countsOfSs() {
  // Translates ss's state names into the summary's. UNCONN becomes "-" because UDP sockets have no
  // state there.
  const std::map<std::string, std::string> names = {{"LISTEN", "LISTEN"},
                                                    {"ESTAB", "ESTABLISHED"},
                                                    {"SYN-SENT", "SYN_SENT"},
                                                    {"FIN-WAIT-2", "FIN_WAIT2"},
                                                    {"CLOSE-WAIT", "CLOSE_WAIT"},
                                                    {"TIME-WAIT", "TIME_WAIT"},
                                                    {"UNCONN", "-"}};
  std::map<std::string, std::pair<int, int>> counts;
  for (const std::string protocol : {"tcp", "udp"}) {
    std::istringstream lines(shell("ss -" + protocol.substr(0, 1) + "anH"));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string state, recvQ, sendQ, local;
      fields >> state >> recvQ >> sendQ >> local;
      // ss puts IPv6 addresses in brackets and writes a dual-stack wildcard as "*:port"; the
      // latter is an IPv6 socket and is counted as one.
      const bool six = local.starts_with("[") || local.starts_with("*:");
      // A state that the map lacks keeps ss's spelling, so it shows up as a difference in the
      // lists instead of being lost.
      const std::string key = protocol + " " + (names.contains(state) ? names.at(state) : state);
      // A key seen for the first time starts at zero for both families. The scene's two IPv4 and
      // two IPv6 listeners give "tcp LISTEN 2 2".
      ++(six ? counts[key].second : counts[key].first);
    }
  }
  std::vector<std::string> lines;
  lines.reserve(counts.size());
  for (const auto& [key, n] : counts)
    lines.push_back(key + " " + std::to_string(n.first) + " " + std::to_string(n.second));
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Each row is compared with ss's counts, each sum with its own two parts, and the total with the
// sums gathered on the way, so the total is not trusted to agree by itself.
TEST(StatCommand, TheSummaryCountsWhatSsLists) {
  ENTER_OWN_NETWORK_OR_SKIP();
  if (shell("ss -V 2>/dev/null").empty()) GTEST_SKIP() << "no ss";
  const Scene scene;
  ASSERT_TRUE(scene.ready());
  const std::vector<std::string> expected = countsOfSs();
  ASSERT_FALSE(expected.empty());
  // The table's rows but the total, and the total against the sum.
  const Outcome table = runStat({"-s", "-H"});
  ASSERT_EQ(table.status, 0) << table.err;
  std::vector<std::string> got;
  std::string total;
  int four = 0, six = 0;
  for (const auto& row : rowsOf("header\n" + table.out)) {
    // The total is set aside by its first word, since ss has no such row and rowsOf has sorted it
    // in among the others.
    if (row.starts_with("all ")) {
      total = row;
      continue;
    }
    std::istringstream fields(row);
    std::string protocol, state;
    int v4 = 0, v6 = 0, sum = 0;
    fields >> protocol >> state >> v4 >> v6 >> sum;
    EXPECT_EQ(sum, v4 + v6) << row;
    four += v4, six += v6;
    got.push_back(words({protocol, state, std::to_string(v4), std::to_string(v6)}));
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(total, words({"all", "-", std::to_string(four), std::to_string(six),
                          std::to_string(four + six)}));

  // By process: the server's rows alone, as JSON.
  const Outcome json = runStat({"-s", "--by-process", "--json", "--name", "stat-server"});
  ASSERT_EQ(json.status, 0) << json.err;
  const std::string pid = std::to_string(scene.server().pid);
  EXPECT_EQ(json.out, R"({"total":10,"ipv4":5,"ipv6":5,"rows":[)"
                      "\n"
                      R"({"pid":)" +
                          pid +
                          R"(,"process":"stat-server","protocol":"tcp","state":"LISTEN",)"
                          R"("ipv4":2,"ipv6":2,"total":4},)"
                          "\n"
                          R"({"pid":)" +
                          pid +
                          R"(,"process":"stat-server","protocol":"tcp",)"
                          R"("state":"ESTABLISHED","ipv4":1,"ipv6":2,"total":3},)"
                          "\n"
                          R"({"pid":)" +
                          pid +
                          R"(,"process":"stat-server","protocol":"tcp",)"
                          R"("state":"CLOSE_WAIT","ipv4":1,"ipv6":0,"total":1},)"
                          "\n"
                          R"({"pid":)" +
                          pid +
                          R"(,"process":"stat-server","protocol":"udp","state":null,)"
                          R"("ipv4":1,"ipv6":1,"total":2})"
                          "\n]}\n");
}

// Compares endpoint by endpoint where the summary's test compares counts, so two states swapped
// between connections would be noticed here.
TEST(StatCommand, StatesAreThoseThatSsReports) {
  ENTER_OWN_NETWORK_OR_SKIP();
  if (shell("ss -V 2>/dev/null").empty()) GTEST_SKIP() << "no ss";
  const Scene scene;
  ASSERT_TRUE(scene.ready());
  // ss's state names, and a dual-stack wildcard written "*" by ss.
  const std::map<std::string, std::string> names = {
      {"LISTEN", "LISTEN"},         {"ESTAB", "ESTABLISHED"},    {"SYN-SENT", "SYN_SENT"},
      {"SYN-RECV", "SYN_RCVD"},     {"FIN-WAIT-1", "FIN_WAIT1"}, {"FIN-WAIT-2", "FIN_WAIT2"},
      {"CLOSE-WAIT", "CLOSE_WAIT"}, {"TIME-WAIT", "TIME_WAIT"},  {"LAST-ACK", "LAST_ACK"},
      {"CLOSING", "CLOSING"},       {"UNCONN", "CLOSED"}};
  std::vector<std::string> fromSs;
  std::istringstream lines(shell("ss -tanH"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string state, recvQ, sendQ, local, peer;
    fields >> state >> recvQ >> sendQ >> local >> peer;
    if (local.starts_with("*:")) local.replace(0, 1, "[::]");
    if (state == "LISTEN") peer = "*:*";
    // A state without a translation ends the test with ss's line, where at() would throw without
    // showing it.
    ASSERT_TRUE(names.contains(state)) << line;
    fromSs.push_back(words({local, peer, names.at(state)}));
  }
  std::sort(fromSs.begin(), fromSs.end());

  const Outcome run = runStat({"-t"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> fromStat;
  for (const auto& row : rowsOf(run.out)) {
    std::istringstream fields(row);
    std::string proto, local, peer, state;
    fields >> proto >> local >> peer >> state;
    fromStat.push_back(words({local, peer, state}));
  }
  std::sort(fromStat.begin(), fromStat.end());
  EXPECT_EQ(fromStat, fromSs);
  // The scene's eighteen rows less its two UDP sockets. Two lists that agreed but lacked an
  // endpoint would fail here.
  EXPECT_EQ(fromStat.size(), 16u);
}

// The JSON objects as lines of their values, in the keys' order, from
// Python's json module; "keys" where an object's keys are not exactly those.
constexpr const char* jsonLines = R"(
import json, sys
keys = ["protocol", "family", "local_address", "local_port", "remote_address", "remote_port",
        "state", "pid", "process", "user", "path", "cmdline", "local_scope_id", "local_interface",
        "remote_scope_id", "remote_interface"]
with open(sys.argv[1], encoding="utf-8") as f:
    data = json.load(f)
assert isinstance(data, list)
for o in data:
    if list(o) != keys:
        print("keys", list(o))
        continue
    print(" ".join("null" if o[k] is None else str(o[k]) for k in keys))
)";

std::vector<std::string> parsedByPython(const std::string& json) {
  // Files of this process's own: tests run side by side.
  const std::string stem = ::testing::TempDir() + "/stat-" + std::to_string(getpid());
  const std::string file = stem + ".json", script = stem + ".py";
  // The stream is a temporary, closed at the end of the statement, so the file is complete on disk
  // before Python opens it. The same holds for the script.
  std::ofstream(file, std::ios::binary) << json;
  std::ofstream(script) << jsonLines;
  std::vector<std::string> lines;
  // Errors are read together with the output: JSON that does not parse gives the lines of a
  // traceback, which match no expected endpoint.
  std::istringstream text(shell("python3 " + script + " " + file + " 2>&1"));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  std::filesystem::remove(file);
  std::filesystem::remove(script);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A row of the -e table as the JSON line of the same endpoint.
std::string asJsonLine(const std::string& row) {
  std::istringstream fields(row);
  std::string proto, local, peer, state, pid, process, user, path;
  fields >> proto >> local >> peer >> state >> pid >> process >> user >> path;
  // The command line, last, has blanks of its own.
  std::string command;
  std::getline(fields >> std::ws, command);
  // A cell with "-" is a null in JSON. The PID does not pass through here, as an endpoint without
  // an owner has the number 0 in both.
  const auto value = [](const std::string& cell) { return cell == "-" ? "null" : cell; };
  const auto split = [](const std::string& endpoint) -> std::string {
    if (endpoint == "*:*") return "null null";
    // The last colon is the one before the port, since IPv6 addresses have colons of their own:
    // "[::1]:80" becomes "::1 80".
    const auto colon = endpoint.rfind(':');
    std::string ip = endpoint.substr(0, colon);
    if (ip.starts_with("[")) ip = ip.substr(1, ip.size() - 2);
    return ip + " " + endpoint.substr(colon + 1);
  };
  // Loopback and wildcards have no scope: 0 on the IPv6 sides that exist.
  const bool six = proto.ends_with("6");
  const std::string scopes = !six            ? "null null null null"
                             : peer != "*:*" ? "0 null 0 null"
                                             : "0 null null null";
  // The protocol cell holds two JSON fields: "tcp6" is split into "tcp" and 6, and "udp" into
  // "udp" and 4.
  return proto.substr(0, 3) + (six ? " 6 " : " 4 ") + split(local) + " " + split(peer) + " " +
         value(state) + " " + pid + " " + value(process) + " " + value(user) + " " + value(path) +
         " " + value(command) + " " + scopes;
}

TEST(StatCommand, JsonParsesAndHoldsTheTablesEndpoints) {
  ENTER_OWN_NETWORK_OR_SKIP();
  const Scene scene;
  ASSERT_TRUE(scene.ready());
  // Process 1 holds none of the scene's sockets, so that case checks that a listing without
  // endpoints is still a valid, empty array.
  const std::vector<std::string> cases[] = {{}, {"-l"}, {"--pid", "1"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    std::vector<std::string> extended = args;
    extended.emplace_back("-e");
    const Outcome table = runStat(extended);
    std::vector<std::string> withJson = args;
    withJson.emplace_back("--json");
    const Outcome json = runStat(withJson);
    ASSERT_EQ(table.status, 0) << table.err;
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.err, "");
    std::vector<std::string> expected;
    for (const auto& row : rowsOf(table.out)) expected.push_back(asJsonLine(row));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(parsedByPython(json.out), expected);
  }
}

TEST(StatCommand, AnyProcessNameGivesValidJson) {
  ENTER_OWN_NETWORK_OR_SKIP();
  // A quote, a backslash, a control character and a byte that is not UTF-8.
  const Holder odd("q\"b\\\x01\xffz", [](const Holder::Report& report) {
    const int s = bound(AF_INET, SOCK_DGRAM, "127.0.0.1");
    report({localPort(s)});
  });
  const auto port = odd.next();
  ASSERT_EQ(port.size(), 1u);
  const Outcome run = runStat({"--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The holder's command line is the test's, forked.
  std::ifstream words("/proc/self/cmdline", std::ios::binary);
  // The kernel ends each argument with a zero byte. The trailing ones are removed and those
  // between arguments become blanks, the way the command prints a command line.
  std::string commandLine(std::istreambuf_iterator<char>(words), {});
  while (commandLine.ends_with('\0')) commandLine.pop_back();
  std::replace(commandLine.begin(), commandLine.end(), '\0', ' ');
  // Neither byte may appear raw: JSON forbids bare control characters, and 0xff can occur in no
  // UTF-8 text.
  EXPECT_EQ(run.out.find('\x01'), std::string::npos);
  EXPECT_EQ(run.out.find('\xff'), std::string::npos);
  // After decoding, the quote, the backslash and the control character are back unchanged, while
  // the byte that is not UTF-8 has become U+FFFD, written here as its bytes ef bf bd. The path is
  // the test's own because a Holder forks without starting another program.
  EXPECT_EQ(
      parsedByPython(run.out),
      std::vector<std::string>{"udp 4 127.0.0.1 " + std::to_string(port[0]) + " null null null " +
                               std::to_string(odd.pid) + " q\"b\\\x01\xef\xbf\xbdz root " +
                               std::filesystem::read_symlink("/proc/self/exe").string() + " " +
                               commandLine + " null null null null"});
  // The table shows the control character escaped, so the row stays one line.
  const Outcome table = runStat({});
  // The backslash doubled and the byte that is not UTF-8 escaped too.
  EXPECT_NE(table.out.find(std::to_string(odd.pid) + "  q\"b\\\\\\x01\\xffz\n"), std::string::npos)
      << table.out;
}

// Needs no namespace and no root, because nothing checked here depends on the sockets of the
// machine.
TEST(StatCommand, ABadCommandLineExitsTwoWithOneLineAndNothingOnStandardOutput) {
  const std::vector<std::string> cases[] = {
      {"--bogus"},         {"-tz"},   {"stray"}, {"--port", "no-such-service"},
      {"--state", "open"}, {"--pid"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Outcome run = runStat(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("iphelper-stat: ")) << run.err;
    EXPECT_TRUE(run.err.ends_with("; see 'iphelper-stat --help'\n")) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
    // The message names the last argument, the one at fault, but of a cluster just the unknown
    // letter: -tz is reported as -z, since -t is valid.
    const std::string named = args.back() == "-tz" ? "-z" : args.back();
    EXPECT_NE(run.err.find("'" + named + "'"), std::string::npos) << run.err;
  }
  const Outcome help = runStat({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: iphelper-stat [OPTION]... [FILTER] [INTERVAL]\n"));
  const Outcome version = runStat({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(std::regex_match(version.out, std::regex("iphelper-stat [0-9]+\\.[0-9]+\\.[0-9]+\n"
                                                       "kernel iterators: [^\n]+\n")))
      << version.out;
}

// The complete listing is taken first as the reference, then the same run meets a slow reader, a
// reader that left, a full device and a closed output.
TEST(StatCommand, OutputFaults) {
  ENTER_OWN_NETWORK_OR_SKIP();
  // Far more text than a 4096-byte pipe holds.
  std::vector<int> listeners;
  listeners.reserve(200);
  for (int i = 0; i < 200; ++i) listeners.push_back(bound(AF_INET, SOCK_STREAM, "127.0.0.1"));
  const Outcome whole = runStat({});
  ASSERT_EQ(whole.status, 0);
  // Checked because the runs below prove nothing unless the text is too long for the pipe to take
  // at once.
  ASSERT_GT(whole.out.size(), 3 * 4096u);
  ASSERT_EQ(rowsOf(whole.out).size(), 200u);

  // A full non-blocking pipe refuses further text for a while. The program has to wait and go on,
  // or the output would be cut short.
  const Outcome late = runStat({}, Output::nonBlockingLateReader);
  EXPECT_EQ(late.status, 0);
  EXPECT_EQ(late.err, "");
  EXPECT_EQ(late.out, whole.out);

  // A reader that stops early, as head does, is not an error: the run ends quietly with status 0.
  const Outcome gone = runStat({}, Output::readerGone);
  EXPECT_EQ(gone.status, 0);
  EXPECT_EQ(gone.err, "");

  // The system's refusal to write must reach both the message and the exit status, so that a
  // script does not take a truncated file for a complete one.
  const Outcome full = runStat({"--json"}, Output::devFull);
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err, "iphelper-stat: cannot write the output: No space left on device\n");

  const Outcome closed = runStat({}, Output::closed);
  EXPECT_EQ(closed.status, 1);
  EXPECT_EQ(closed.err, "iphelper-stat: cannot write the output: Bad file descriptor\n");
  for (const int s : listeners) close(s);
}

}  // namespace
