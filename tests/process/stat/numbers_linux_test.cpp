// iphelper-stat's numbers (-i, JSON, the exposition) against ss on a scene of
// the test's own in a network namespace of its own: known byte counts over
// loopback connections, data left unread, a listener whose backlog is full;
// and a server's byte counters, which keep a closed connection's bytes.

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/loopback.h"
#include "tests/support/program.h"

namespace {

using iphelper::testing::accepted;
using iphelper::testing::bound;
using iphelper::testing::connected;
using iphelper::testing::localPort;
using iphelper::testing::Socket;

// The scene's owner, as the kernel names it.
constexpr const char* sceneName = "numbers-scene";

std::string output(const std::string& command) {
  std::string text;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return text;
  char chunk[4096];
  for (std::size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, n);
  pclose(pipe);
  return text;
}

std::string runStat(const std::string& args) { return output(IPHELPER_STAT " " + args); }

// One socket's numbers, by name: as ss -tin names them, or iphelper-stat's
// columns of the same names.
using Numbers = std::map<std::string, std::string>;

// ss's sockets by their two ends ("127.0.0.1:22 127.0.0.1:40000"): Recv-Q,
// Send-Q and the key:value words of -i's line ("retrans:0/2" as its total).
std::map<std::string, Numbers> ssSockets(const std::string& args) {
  std::map<std::string, Numbers> sockets;
  std::istringstream lines(output("ss -H " + args + " 2>/dev/null"));
  Numbers* last = nullptr;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      for (std::string word; words >> word;) {
        const auto colon = word.find(':');
        if (last == nullptr || colon == std::string::npos) continue;
        std::string value = word.substr(colon + 1);
        if (const auto slash = value.find('/'); slash != std::string::npos)
          value = word.starts_with("retrans") ? value.substr(slash + 1) : value.substr(0, slash);
        (*last)[word.substr(0, colon)] = value;
      }
      continue;
    }
    std::string state, recvQ, sendQ, local, peer;
    if (!(words >> state >> recvQ >> sendQ >> local >> peer)) continue;
    if (peer.ends_with(":*")) peer = "*:*";
    local += " ";
    local += peer;
    last = &(sockets[local] = {{"Recv-Q", recvQ}, {"Send-Q", sendQ}});
  }
  return sockets;
}

// iphelper-stat -ti's rows by their two ends, each cell by its header.
std::map<std::string, Numbers> statRows(const std::string& args) {
  std::map<std::string, Numbers> rows;
  std::istringstream lines(runStat("-ti " + args));
  std::string line;
  std::getline(lines, line);
  std::vector<std::string> headers;
  std::istringstream header(line);
  // "Local Address" and "Peer Address" are one column each.
  for (std::string word; header >> word;)
    if (word != "Address") headers.push_back(word);
  while (std::getline(lines, line)) {
    std::istringstream cells(line);
    Numbers row;
    for (const std::string& h : headers) cells >> row[h];
    rows[row["Local"] + " " + row["Peer"]] = row;
  }
  return rows;
}

// What ss shows where a number is 0: nothing.
std::string ssNumber(const Numbers& n, const std::string& key) {
  const auto at = n.find(key);
  return at == n.end() ? "0" : at->second;
}

void sendAll(const Socket& s, std::size_t bytes) {
  const std::vector<char> data(bytes, 'x');
  for (std::size_t sent = 0; sent < bytes;) {
    const ssize_t n = ::send(s.fd(), data.data() + sent, bytes - sent, 0);
    ASSERT_GT(n, 0) << strerror(errno);
    sent += static_cast<std::size_t>(n);
  }
}

void receiveAll(const Socket& s, std::size_t bytes) {
  std::vector<char> data(bytes);
  for (std::size_t got = 0; got < bytes;) {
    const ssize_t n = ::recv(s.fd(), data.data() + got, bytes - got, 0);
    ASSERT_GT(n, 0) << strerror(errno);
    got += static_cast<std::size_t>(n);
  }
}

std::string end(const char* ip, int port) {
  const std::string address(ip);
  return (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" +
         std::to_string(port);
}

// The scene: in each family a pair that carried 100000 bytes one way, read,
// and 3000 back, left unread; a listener with a backlog of 2 and 3
// connections waiting.
struct NumbersScene {
  Socket full, listener4, client4, server4, listener6, client6, server6;
  std::vector<Socket> waiting;

  NumbersScene() {
    full = bound(AF_INET, SOCK_STREAM, "127.0.0.1", {.listen = false});
    EXPECT_EQ(::listen(full.fd(), 2), 0);
    for (int i = 0; i < 3; ++i) waiting.push_back(connected(AF_INET, "127.0.0.1", localPort(full)));
    listener4 = bound(AF_INET, SOCK_STREAM, "127.0.0.1");
    client4 = connected(AF_INET, "127.0.0.1", localPort(listener4));
    server4 = accepted(listener4);
    listener6 = bound(AF_INET6, SOCK_STREAM, "::1");
    client6 = connected(AF_INET6, "::1", localPort(listener6));
    server6 = accepted(listener6);
    for (const auto& [client, server] : {std::pair(&client4, &server4), {&client6, &server6}}) {
      sendAll(*client, 100000);
      receiveAll(*server, 100000);
      sendAll(*server, 3000);
    }
  }

  [[nodiscard]] std::string pair4(bool fromClient) const {
    const std::string c = end("127.0.0.1", localPort(client4)),
                      s = end("127.0.0.1", localPort(listener4));
    return fromClient ? c + " " + s : s + " " + c;
  }
  [[nodiscard]] std::string pair6(bool fromClient) const {
    const std::string c = end("::1", localPort(client6)), s = end("::1", localPort(listener6));
    return fromClient ? c + " " + s : s + " " + c;
  }
};

// A network namespace of this thread's own, with lo up, its name the
// scene's; false where that is not allowed.
bool ownNetwork() {
  prctl(PR_SET_NAME, sceneName);
  return unshare(CLONE_NEWNET) == 0 && system("ip link set lo up") == 0;
}

TEST(StatNumbersUnderLinux, TheTableJsonAndExpositionHoldWhatSsShowsOfTheSameSockets) {
  if (system("ss -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ss here";
  if (!ownNetwork()) GTEST_SKIP() << "needs root for a network namespace of its own";
  const NumbersScene scene;

  // The numbers that ss shows, column by column, read until two of our reads
  // agree around ss's (an acknowledgement may still be on its way).
  const std::vector<std::string> compared = {"Recv-Q",   "Send-Q",  "bytes_acked", "bytes_received",
                                             "segs_out", "segs_in", "cwnd",        "retrans"};
  const auto still = [&compared](const std::map<std::string, Numbers>& rows) {
    std::vector<std::string> cells;
    for (const auto& [ends, row] : rows)
      for (const auto& key : compared) cells.push_back(row.at(key));
    return cells;
  };
  std::map<std::string, Numbers> ours, theirs;
  for (int attempt = 0; attempt < 20; ++attempt) {
    ours = statRows("-4 --state connected");
    theirs = ssSockets("-tin -4 state connected");
    if (still(ours) == still(statRows("-4 --state connected"))) break;
  }
  ASSERT_EQ(ours.size(), theirs.size());
  for (const auto& [ends, row] : ours) {
    SCOPED_TRACE(ends);
    const auto it = theirs.find(ends);
    ASSERT_NE(it, theirs.end());
    EXPECT_EQ(row.at("Recv-Q"), it->second.at("Recv-Q"));
    EXPECT_EQ(row.at("Send-Q"), it->second.at("Send-Q"));
    for (const auto& key :
         {"bytes_acked", "bytes_received", "segs_out", "segs_in", "cwnd", "retrans"})
      EXPECT_EQ(row.at(key), ssNumber(it->second, key)) << key;
    EXPECT_NE(row.at("rtt"), "-");
  }
  EXPECT_EQ(ours.at(scene.pair4(false)).at("bytes_received"), "100000");
  EXPECT_EQ(ours.at(scene.pair4(true)).at("Recv-Q"), "3000");

  // The full listener, as ss -tln shows it: its queue and its backlog.
  const std::string fullEnds = end("127.0.0.1", localPort(scene.full)) + " *:*";
  const auto listeners = statRows("-l -4");
  const auto listening = ssSockets("-tln -4");
  ASSERT_TRUE(listeners.contains(fullEnds) && listening.contains(fullEnds));
  EXPECT_EQ(listeners.at(fullEnds).at("Recv-Q"), "3");
  EXPECT_EQ(listeners.at(fullEnds).at("Send-Q"), "2");
  EXPECT_EQ(listening.at(fullEnds).at("Recv-Q"), "3");
  EXPECT_EQ(listening.at(fullEnds).at("Send-Q"), "2");
  EXPECT_EQ(listeners.at(fullEnds).at("bytes_acked"), "-");

  // JSON: the same numbers, null where there are none.
  const auto json = nlohmann::json::parse(runStat("-ti --json"));
  std::map<int, nlohmann::json> byPort;  // the IPv6 pair, by local port, and the listener
  for (const auto& e : json) {
    if (e["family"] == 6 && e["remote_port"].is_number()) byPort[e["local_port"]] = e;
    if (e["local_port"] == localPort(scene.full) && e["state"] == "LISTEN") byPort[0] = e;
  }
  const auto& server6 = byPort.at(localPort(scene.listener6));
  EXPECT_EQ(server6["bytes_received"], 100000);
  EXPECT_EQ(server6["receive_queue"], 0);
  EXPECT_EQ(byPort.at(localPort(scene.client6))["receive_queue"], 3000);
  EXPECT_TRUE(server6["rtt_us"].is_number());
  EXPECT_EQ(byPort.at(0)["accept_queue"], 3);
  EXPECT_EQ(byPort.at(0)["accept_queue_limit"], 2);
  EXPECT_TRUE(byPort.at(0)["receive_queue"].is_null());
  EXPECT_TRUE(byPort.at(0)["bytes_acked"].is_null());

  // The exposition: the full listener's queue and its limit.
  const std::string exposition = runStat("--prometheus -t");
  const std::string labels = R"({protocol="tcp",family="ipv4",address="127.0.0.1",port=")" +
                             std::to_string(localPort(scene.full)) + R"(",process=")" + sceneName +
                             R"(",pid=")" + std::to_string(getpid()) + "\"}";
  EXPECT_NE(exposition.find("\niphelper_listener_accept_queue" + labels + " 3\n"),
            std::string::npos)
      << exposition;
  EXPECT_NE(exposition.find("\niphelper_listener_accept_queue_limit" + labels + " 2\n"),
            std::string::npos);
}

// A server started on `port`, its filter `args`; stopped with the object.
class Server {
 public:
  Server(int port, const std::vector<std::string>& args) {
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      std::vector<std::string> words = {IPHELPER_STAT, "--listen",
                                        "127.0.0.1:" + std::to_string(port)};
      words.insert(words.end(), args.begin(), args.end());
      std::vector<char*> argv;
      argv.reserve(words.size() + 1);
      for (auto& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Server() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

 private:
  pid_t pid_ = -1;
};

// One scrape of http://127.0.0.1:port/metrics, waiting for the server to
// listen; the body, "" where none came.
std::string scrape(int port) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in to = iphelper::testing::loopback(static_cast<std::uint16_t>(port));
    if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    const std::string request = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(s.fd(), request.data(), request.size(), 0) < 0) return "";
    std::string answer;
    char chunk[65536];
    for (ssize_t n; (n = ::recv(s.fd(), chunk, sizeof chunk, 0)) > 0;)
      answer.append(chunk, static_cast<std::size_t>(n));
    const auto body = answer.find("\r\n\r\n");
    return body == std::string::npos ? "" : answer.substr(body + 4);
  }
  return "";
}

// The value of a sample line "metric{labels} value" of the exposition; -1
// where there is none.
double sample(const std::string& exposition, const std::string& series) {
  const auto at = exposition.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(exposition.substr(at + series.size() + 2));
}

// Whether the kernel's table has no socket on `port` but its listener (0A)
// and those in TIME_WAIT (06).
bool onlyTimeWaitOn(int port) {
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);
  char hex[8];
  std::snprintf(hex, sizeof hex, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if ((local.ends_with(hex) || remote.ends_with(hex)) && state != "06" && state != "0A")
      return false;
  }
  return true;
}

TEST(StatNumbersUnderLinux, AServersByteCountersKeepAClosedConnectionsBytes) {
  if (!ownNetwork()) GTEST_SKIP() << "needs root for a network namespace of its own";
  NumbersScene scene;
  // The server's port, left out of what it counts: its scrapes' connections
  // are the scene's too.
  int port = 0;
  {
    const Socket probe = bound(AF_INET, SOCK_STREAM, "127.0.0.1");
    port = localPort(probe);
  }
  const std::string p = ":" + std::to_string(port);
  const Server server(port, {"-t", "( sport != " + p + " and dport != " + p + " )"});
  const std::string sent = std::string("iphelper_sent_bytes_total{process=\"") + sceneName + "\"}";
  const std::string received =
      std::string("iphelper_received_bytes_total{process=\"") + sceneName + "\"}";
  const std::string first = scrape(port);
  ASSERT_NE(first, "");
  const double sentBefore = sample(first, sent), receivedBefore = sample(first, received);
  // Each pair: 100000 and 3000 acknowledged, and each SYN.
  EXPECT_GE(sentBefore, 2 * 103002) << first;
  EXPECT_GE(receivedBefore, 2 * 103000) << first;
  EXPECT_NE(first.find("# TYPE iphelper_sent_bytes_total counter\n"), std::string::npos);

  // The IPv4 pair closes (its client's end with data unread: a reset), and
  // leaves the table. Their bytes stay counted.
  const int closedPort = localPort(scene.listener4);
  scene.client4 = Socket();
  scene.server4 = Socket();
  for (int i = 0; i < 300 && !onlyTimeWaitOn(closedPort); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string second = scrape(port);
  const double sentAfter = sample(second, sent), receivedAfter = sample(second, received);
  // No more than the FINs' sequence numbers, which a closed socket's last
  // numbers may or may not hold.
  EXPECT_GE(sentAfter, sentBefore) << second;
  EXPECT_LE(sentAfter, sentBefore + 2) << second;
  EXPECT_GE(receivedAfter, receivedBefore) << second;
  EXPECT_LE(receivedAfter, receivedBefore + 2) << second;
}

}  // namespace
