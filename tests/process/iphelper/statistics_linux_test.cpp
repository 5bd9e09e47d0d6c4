// Each endpoint's numbers against ss, on a scene of the test's own in a
// network namespace of its own: known byte counts over loopback connections,
// data left unread in a receive queue, a send queue held up by a peer that
// does not read, a listener whose backlog is full, a UDP socket with
// datagrams waiting.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <iphelper/statistics.h>
#include <iphelper/ways.h>
#include "process/iphelper/internal.h"
#include "tests/support/loopback.h"

namespace iphelper {
namespace {

using testing::accepted;
using testing::bound;
using testing::connected;
using testing::localPort;
using testing::Socket;

// What ss says of one socket.
struct SsSocket {
  std::uint64_t recvQ = 0, sendQ = 0;
  std::map<std::string, std::string> info;  // "bytes_acked" -> "1001"; absent where 0
  [[nodiscard]] std::uint64_t number(const std::string& key) const {
    const auto it = info.find(key);
    return it == info.end() ? 0 : std::stoull(it->second);
  }
};

// ss's output for `arguments`, by the socket's two ends ("127.0.0.1:22 127.0.0.1:40000").
std::map<std::string, SsSocket> ss(const std::string& arguments) {
  std::map<std::string, SsSocket> sockets;
  FILE* out = popen(("ss -H " + arguments + " 2>/dev/null").c_str(), "r");
  if (out == nullptr) return sockets;
  std::string text;
  char chunk[4096];
  for (std::size_t n; (n = fread(chunk, 1, sizeof chunk, out)) > 0;) text.append(chunk, n);
  pclose(out);
  std::istringstream lines(text);
  SsSocket* last = nullptr;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    std::istringstream words(line);
    if (line[0] == ' ' || line[0] == '\t') {  // -i's line of the socket before
      for (std::string word; words >> word;) {
        const auto colon = word.find(':');
        if (last != nullptr && colon != std::string::npos)
          last->info[word.substr(0, colon)] = word.substr(colon + 1);
      }
      continue;
    }
    std::string state, local, peer;
    SsSocket s;
    words >> state >> s.recvQ >> s.sendQ >> local >> peer;
    local.push_back(' ');
    local.append(peer);
    last = &(sockets[local] = s);
  }
  return sockets;
}

// An entry's two ends as ss writes them.
std::string endsOf(const connectionEntry& e) {
  const bool v6 = e.LocalIP().size() == 16;
  const auto end = [v6](const ipAddress& address, std::uint16_t port) {
    std::string text;
    if (v6) text.push_back('[');
    text.append(address.String());
    if (v6) text.push_back(']');
    text.push_back(':');
    text.append(std::to_string(port));
    return text;
  };
  std::string ends = end(e.LocalIP(), e.LocalPort());
  ends.push_back(' ');
  if (e.State() == TcpState::Listen || e.RemoteIP().size() == 0) {
    ends.append(v6 ? "[::]:*" : "0.0.0.0:*");
  } else {
    ends.append(end(e.RemoteIP(), e.RemotePort()));
  }
  return ends;
}

const EntryWithStatistics* find(const std::vector<EntryWithStatistics>& entries,
                                std::uint16_t localPort, std::uint16_t remotePort) {
  for (const auto& e : entries) {
    if (e.entry.LocalPort() == localPort && e.entry.RemotePort() == remotePort) return &e;
  }
  return nullptr;
}

std::uint64_t value(const std::optional<std::uint64_t>& n) { return n.value_or(~0ull); }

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

// The scene's numbers that must hold still while ss reads them.
std::vector<std::uint64_t> still(const TablesWithStatistics& t) {
  std::vector<std::uint64_t> numbers;
  for (const auto& e : t.connections) {
    const auto& s = e.statistics;
    for (const auto* n :
         {&s.receiveQueue, &s.sendQueue, &s.bytesSent, &s.bytesReceived, &s.congestionWindow})
      numbers.push_back(value(*n));
  }
  for (const auto& e : t.listeners) numbers.push_back(value(e.statistics.acceptQueue));
  return numbers;
}

// Reads the table, ss, and the table again, until the two reads agree (a
// queue can move while ss reads): the table read then and what ss said.
template <class Read>
std::pair<TablesWithStatistics, std::map<std::string, SsSocket>> steady(const Read& read,
                                                                        const std::string& args) {
  for (int attempt = 0;; ++attempt) {
    TablesWithStatistics before = read();
    auto said = ss(args);
    const TablesWithStatistics after = read();
    if (still(before) == still(after) || attempt == 20) return {std::move(before), said};
  }
}

TEST(StatisticsUnderLinux, TheNumbersAreThoseThatSsShowsOfTheSameSockets) {
  if (system("ss -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ss here";
  bool entered = false;
  std::thread scene([&] {
    entered = unshare(CLONE_NEWNET) == 0 && system("ip link set lo up") == 0;
    if (!entered) return;
    auto opened = New();
    ASSERT_FALSE(opened.err) << opened.err.text();
    const std::unique_ptr<IPHelper>& iph = opened.iph;

    // A listener whose backlog of 2 is full: 3 connections wait for accept.
    Socket full = bound(AF_INET, SOCK_STREAM, "127.0.0.1", {.listen = false});
    ASSERT_EQ(::listen(full.fd(), 2), 0);
    std::vector<Socket> waiting;
    waiting.reserve(3);
    for (int i = 0; i < 3; ++i) waiting.push_back(connected(AF_INET, "127.0.0.1", localPort(full)));

    // Known byte counts, over IPv4 and IPv6: 100000 bytes one way, read;
    // 3000 back, left unread.
    const Socket listener4 = bound(AF_INET, SOCK_STREAM, "127.0.0.1");
    const Socket client4 = connected(AF_INET, "127.0.0.1", localPort(listener4));
    const Socket server4 = accepted(listener4);
    const Socket listener6 = bound(AF_INET6, SOCK_STREAM, "::1");
    const Socket client6 = connected(AF_INET6, "::1", localPort(listener6));
    const Socket server6 = accepted(listener6);
    for (const auto* pair : {&client4, &client6}) {
      const Socket& server = pair == &client4 ? server4 : server6;
      sendAll(*pair, 100000);
      receiveAll(server, 100000);
      sendAll(server, 3000);
    }
    // A sender held up by a peer that reads nothing: bytes unacknowledged
    // and unsent in its send queue.
    Socket slowListener = bound(AF_INET, SOCK_STREAM, "127.0.0.1", {.listen = false});
    const int small = 4096;
    setsockopt(slowListener.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_EQ(::listen(slowListener.fd(), 4), 0);
    const Socket stuck = connected(AF_INET, "127.0.0.1", localPort(slowListener));
    const Socket reader = accepted(slowListener);
    fcntl(stuck.fd(), F_SETFL, O_NONBLOCK);
    const std::vector<char> chunk(65536, 'y');
    while (::send(stuck.fd(), chunk.data(), chunk.size(), 0) > 0) {
    }
    // Two datagrams waiting at a UDP socket.
    const Socket udp = bound(AF_INET, SOCK_DGRAM, "127.0.0.1");
    const Socket udpSender(::socket(AF_INET, SOCK_DGRAM, 0));
    const sockaddr_in to = testing::loopback(localPort(udp));
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(::sendto(udpSender.fd(), chunk.data(), 100, 0,
                         reinterpret_cast<const sockaddr*>(&to), sizeof to),
                100);
    }

    const auto tcp4 = [&] { return GetTablesWithStatistics(*iph, TCP, IPv4); };
    const auto [t4, ss4] = steady(tcp4, "-tin -4 state all");
    ASSERT_FALSE(t4.err) << t4.err.text();
    EXPECT_FALSE(t4.statisticsErr) << t4.statisticsErr.text();

    // The full listener, as ss -tln shows it: its queue and limit.
    const auto* fullListener = find(t4.listeners, localPort(full), 0);
    ASSERT_NE(fullListener, nullptr);
    EXPECT_EQ(fullListener->statistics.acceptQueue, 3u);
    EXPECT_EQ(fullListener->statistics.acceptQueueLimit, 2u);
    EXPECT_FALSE(fullListener->statistics.receiveQueue);
    EXPECT_FALSE(fullListener->statistics.bytesSent);
    const auto listening = ss("-tln -4");
    const auto shown = listening.find(endsOf(fullListener->entry));
    ASSERT_NE(shown, listening.end()) << endsOf(fullListener->entry);
    EXPECT_EQ(shown->second.recvQ, 3u);
    EXPECT_EQ(shown->second.sendQ, 2u);

    // Every connection of the namespace against ss, number by number.
    for (const auto& [entry, numbers] : t4.connections) {
      SCOPED_TRACE(endsOf(entry));
      const auto it = ss4.find(endsOf(entry));
      ASSERT_NE(it, ss4.end());
      const SsSocket& s = it->second;
      EXPECT_EQ(value(numbers.receiveQueue), s.recvQ);
      EXPECT_EQ(value(numbers.sendQueue), s.sendQ);
      EXPECT_EQ(value(numbers.bytesSent), s.number("bytes_acked"));
      EXPECT_EQ(value(numbers.bytesReceived), s.number("bytes_received"));
      EXPECT_EQ(value(numbers.congestionWindow), s.number("cwnd") * s.number("mss"));
      EXPECT_EQ(value(numbers.maxSegmentSize), s.number("mss"));
      EXPECT_TRUE(numbers.smoothedRtt && numbers.rttVariance && numbers.segmentsSent);
    }
    const auto* c4 = find(t4.connections, localPort(client4), localPort(listener4));
    const auto* s4 = find(t4.connections, localPort(listener4), localPort(client4));
    ASSERT_TRUE(c4 != nullptr && s4 != nullptr);
    EXPECT_EQ(s4->statistics.bytesReceived, 100000u);
    EXPECT_EQ(s4->statistics.receiveQueue, 0u);
    EXPECT_EQ(c4->statistics.bytesReceived, 3000u);
    EXPECT_EQ(c4->statistics.receiveQueue, 3000u);
    const auto* held = find(t4.connections, localPort(stuck), localPort(slowListener));
    ASSERT_NE(held, nullptr);
    EXPECT_GT(value(held->statistics.sendQueue), 0u);
    EXPECT_GT(value(held->statistics.unsentBytes), 0u);
    EXPECT_LE(value(held->statistics.unsentBytes), value(held->statistics.sendQueue));

    // IPv6 the same.
    const auto tcp6 = [&] { return GetTablesWithStatistics(*iph, TCP, IPv6); };
    const auto [t6, ss6] = steady(tcp6, "-tin -6 state all");
    const auto* c6 = find(t6.connections, localPort(client6), localPort(listener6));
    const auto* s6 = find(t6.connections, localPort(listener6), localPort(client6));
    ASSERT_TRUE(c6 != nullptr && s6 != nullptr);
    EXPECT_EQ(s6->statistics.bytesReceived, 100000u);
    EXPECT_EQ(c6->statistics.receiveQueue, 3000u);
    const auto it6 = ss6.find(endsOf(c6->entry));
    ASSERT_NE(it6, ss6.end()) << endsOf(c6->entry);
    EXPECT_EQ(value(c6->statistics.bytesSent), it6->second.number("bytes_acked"));
    EXPECT_EQ(value(c6->statistics.receiveQueue), it6->second.recvQ);

    // The UDP socket's queue, as ss -u shows it.
    const auto udp4 = [&] { return GetTablesWithStatistics(*iph, UDP, IPv4); };
    const auto [u4, ssu] = steady(udp4, "-uan -4");
    const auto* waitingUdp = find(u4.listeners, localPort(udp), 0);
    ASSERT_NE(waitingUdp, nullptr);
    const auto itu = ssu.find(endsOf(waitingUdp->entry));
    ASSERT_NE(itu, ssu.end()) << endsOf(waitingUdp->entry);
    EXPECT_GE(value(waitingUdp->statistics.receiveQueue), 200u);
    EXPECT_EQ(value(waitingUdp->statistics.receiveQueue), itu->second.recvQ);

    // The library's own extended statistics, one connection at a time, as
    // Windows' are read: the same numbers, in Windows' units.
    TablesWithStatistics perConnection = withStatistics(iph->GetTables(TCP, IPv4), {}, {});
    statisticsOfEachConnection(*iph, IPv4, perConnection);
    EXPECT_FALSE(perConnection.statisticsErr) << perConnection.statisticsErr.text();
    const auto* one = find(perConnection.connections, localPort(listener4), localPort(client4));
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->statistics.bytesReceived, 100000u);
    EXPECT_EQ(one->statistics.bytesSent, s4->statistics.bytesSent);
    EXPECT_EQ(one->statistics.receiveQueue, 0u);
    EXPECT_EQ(one->statistics.sendQueue, 0u);
    EXPECT_EQ(one->statistics.maxSegmentSize, s4->statistics.maxSegmentSize);
    EXPECT_FALSE(one->statistics.busyTime);  // no kind of Windows' holds it
    const FoundStatistics client = StatisticsOf(*iph, c4->entry);
    EXPECT_FALSE(client.err) << client.err.text();
    EXPECT_EQ(client.statistics.receiveQueue, 3000u);
    EXPECT_FALSE(CollectStatistics(*iph, c4->entry));
    // A connection that is not there.
    const connectionEntry nowhere =
        entryAccess::make(0, c4->entry.LocalIP(), 1, c4->entry.RemoteIP(), 2);
    EXPECT_EQ(StatisticsOf(*iph, nowhere).err.text(), "no such connection");
    EXPECT_EQ(CollectStatistics(*iph, nowhere).text(), "no such connection");

    // Run with IPHELPER_ITERATORS=now, the tables with numbers above were
    // the kernel iterators' wherever they serve: their numbers are the ones
    // held to ss.
    const Ways ways = iph->WaysTaken();
    const char* when = std::getenv("IPHELPER_ITERATORS");
    if (when != nullptr && std::string_view(when) == "now" &&
        ways.iterators == IteratorState::Loaded && ways.tcpTables && ways.udpTables) {
      EXPECT_EQ(ways.tablesByNetlink, 0u);
      EXPECT_GT(ways.tablesByIterators, 0u);
    }
  });
  scene.join();
  if (!entered) GTEST_SKIP() << "no network namespaces here";
}

}  // namespace
}  // namespace iphelper
