// The Linux library against the live kernel, with sockets the tests open on
// loopback themselves. Other sockets of the machine may show too: the checks
// look for the tests' own.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/byteorder.h"
#include "platform/iphlpapi_abi.h"
#include "platform/linux/kernel/descriptor.h"
#include "platform/linux/kernel/netlink_dump.h"
#include "platform/linux/kernel/netlink_message.h"
#include "platform/linux/kernel/procnet.h"
#include "platform/linux/library/iphlpapi.h"
#include "platform/linux/library/kernel_source.h"
#include "platform/linux/owners/proc_scan.h"
#include "platform/linux/read/netlink_read.h"
#include "process/iphelper/internal.h"
#include "tests/platform/linux/seccomp.h"
#include "tests/process/iphelper/entry_texts.h"
#include "tests/support/loopback.h"

namespace iphelper::platform::library {
namespace {

using base::OwnerMap;
using base::ScanResult;
using kernel::BeforeFill;
using kernel::DatagramRead;
using kernel::defaultBatchBytes;
using kernel::Descriptor;
using kernel::DumpEnd;
using kernel::DumpRequest;
using kernel::DumpResult;
using kernel::dumpSockets;
using kernel::mayBeFullBytes;
using kernel::netlinkDump;
using kernel::NetlinkMessage;
using kernel::nextMessage;
using kernel::NextMessage;
using kernel::PortRange;
using kernel::procNetMayBeFullBytes;
using kernel::ProcNetResult;
using kernel::readAt;
using kernel::readProcNet;
using kernel::sockDiagRequest;
using kernel::SocketRecord;
using kernel::SocketRecords;
using kernel::Sockets;
using owners::scanOwners;

using iphelper::IPv4;
using iphelper::IPv6;
using iphelper::TCP;
using iphelper::UDP;

using testing::accepted;
using testing::bound;
using testing::connected;
using testing::localPort;
using testing::Socket;

using iphelper::testing::texts;

bool has(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

std::string pidText(pid_t pid = ::getpid()) { return "PID=" + std::to_string(pid) + " "; }

struct Lists {
  std::vector<std::string> connections, listeners;
};

Lists query(std::uint8_t protocol, std::uint8_t ipVersion) {
  auto [iph, err] = iphelper::New();
  EXPECT_FALSE(err) << err.text();
  if (err) return {};
  auto [connections, listeners, qerr] = iph->GetTables(protocol, ipVersion);
  EXPECT_FALSE(qerr) << qerr.text();
  return {texts(connections), texts(listeners)};
}

// Runs `body` in a child process and returns its exit status (or 128 + signal).
int inChild(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) _exit(body());
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(LinuxLibrary, ListsListenersAndConnectionsOnBothFamilies) {
  const auto listener4 = bound(AF_INET, SOCK_STREAM, "127.0.0.1");
  const auto client4 = connected(AF_INET, "127.0.0.1", localPort(listener4));
  const auto server4 = accepted(listener4);
  const auto listener6 = bound(AF_INET6, SOCK_STREAM, "::1");
  const auto client6 = connected(AF_INET6, "::1", localPort(listener6));
  const auto server6 = accepted(listener6);
  const std::string pid = pidText();
  const std::string l4 = std::to_string(localPort(listener4)),
                    c4 = std::to_string(localPort(client4));
  const std::string l6 = std::to_string(localPort(listener6)),
                    c6 = std::to_string(localPort(client6));

  const auto tcp4 = query(TCP, IPv4);
  EXPECT_TRUE(has(tcp4.listeners, pid + "127.0.0.1:" + l4 + " <> <nil>:0"));
  EXPECT_TRUE(has(tcp4.connections, pid + "127.0.0.1:" + c4 + " <> 127.0.0.1:" + l4));
  EXPECT_TRUE(has(tcp4.connections, pid + "127.0.0.1:" + l4 + " <> 127.0.0.1:" + c4));
  const auto tcp6 = query(TCP, IPv6);
  EXPECT_TRUE(has(tcp6.listeners, pid + "::1:" + l6 + " <> <nil>:0"));
  EXPECT_TRUE(has(tcp6.connections, pid + "::1:" + c6 + " <> ::1:" + l6));
  EXPECT_TRUE(has(tcp6.connections, pid + "::1:" + l6 + " <> ::1:" + c6));
  EXPECT_FALSE(has(tcp4.listeners, pid + "::1:" + l6 + " <> <nil>:0"));
}

TEST(LinuxLibrary, DualStackListenerShowsItsIPv4PeerAsMapped) {
  const auto listener = bound(AF_INET6, SOCK_STREAM, "::", {.v6only = false});
  const auto client = connected(AF_INET, "127.0.0.1", localPort(listener));
  const auto server = accepted(listener);
  const std::string pid = pidText();
  const std::string l = std::to_string(localPort(listener)), c = std::to_string(localPort(client));
  const auto tcp6 = query(TCP, IPv6);
  EXPECT_TRUE(has(tcp6.listeners, pid + ":::" + l + " <> <nil>:0"));
  EXPECT_TRUE(has(tcp6.connections, pid + "127.0.0.1:" + l + " <> 127.0.0.1:" + c));
  EXPECT_TRUE(has(query(TCP, IPv4).connections, pid + "127.0.0.1:" + c + " <> 127.0.0.1:" + l));
}

// The tables are the kernel's listening and established ones, as
// /proc/net/tcp shows them: a socket that is bound but neither listens nor
// connects is in neither.
TEST(LinuxLibrary, ABoundSocketThatNeitherListensNorConnectsIsInNoTable) {
  const auto idle = bound(AF_INET, SOCK_STREAM, "127.0.0.1", {.listen = false});
  const auto listener = bound(AF_INET, SOCK_STREAM, "127.0.0.1");
  std::string port = ":";  // the idle socket's port, as an entry text shows it
  port.append(std::to_string(localPort(idle))).append(" ");
  const auto tcp4 = query(TCP, IPv4);
  for (const auto* list : {&tcp4.connections, &tcp4.listeners}) {
    for (const auto& text : *list) EXPECT_EQ(text.find(port), std::string::npos) << text;
  }
  EXPECT_TRUE(has(tcp4.listeners,
                  pidText() + "127.0.0.1:" + std::to_string(localPort(listener)) + " <> <nil>:0"));
}

// A dump with batches of another size and a range of local ports hands over
// the sockets of those ports, each once, and no other: the kernel takes the
// batch size from the no-op received first, and the filter from the request.
TEST(LinuxLibrary, ADumpInOtherBatchesOfSomePortsHandsOverTheirSocketsAlone) {
  std::vector<testing::Socket> sockets;
  sockets.reserve(400);
  for (int i = 0; i < 400; ++i) {
    sockets.push_back(testing::bound(AF_INET, SOCK_DGRAM, "127.0.0.1"));
  }
  std::vector<std::pair<std::uint16_t, std::uint32_t>> ours;  // (port, inode), sorted
  ours.reserve(sockets.size());
  for (const auto& s : sockets) ours.emplace_back(testing::localPort(s), testing::inodeOf(s));
  std::sort(ours.begin(), ours.end());
  const PortRange middle{ours[100].first, ours[299].first};
  const struct {
    const char* name;
    std::size_t batchBytes;
    PortRange ports;
    std::size_t from, to;  // of ours, the ones handed over
  } cases[] = {
      {"every port, the kernel's batches", defaultBatchBytes, {}, 0, 400},
      {"every port, 20 KiB batches", std::size_t{20} * 1024, {}, 0, 400},
      {"200 ports, the kernel's batches", defaultBatchBytes, middle, 100, 300},
      {"200 ports, 9000-byte batches", 9000, middle, 100, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::uint16_t, std::uint32_t>> seen;
    const DumpResult result = dumpSockets(
        AF_INET, IPPROTO_UDP, Sockets::all,
        [&](const SocketRecord& s) {
          if (!c.ports.takes(s.localPort)) ADD_FAILURE() << "port " << s.localPort;
          if (std::binary_search(ours.begin(), ours.end(), std::pair{s.localPort, s.inode})) {
            seen.emplace_back(s.localPort, s.inode);
          }
        },
        c.batchBytes, c.ports);
    ASSERT_EQ(result.error, 0);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, decltype(ours)(ours.begin() + static_cast<std::ptrdiff_t>(c.from),
                                   ours.begin() + static_cast<std::ptrdiff_t>(c.to)));
  }
}

// The kernel fills one datagram of a dump when the request comes and one at
// each receive, none ahead of that: every socket comes in a datagram filled
// after a call that said it could reach that far. This is what lets a read
// run behind another without getting ahead of it.
TEST(LinuxLibrary, ADumpSaysBeforeEachFillHowFarItCanReach) {
  std::vector<testing::Socket> sockets;
  sockets.reserve(2000);
  for (int i = 0; i < 2000; ++i) {
    sockets.push_back(testing::bound(AF_INET, SOCK_DGRAM, "127.0.0.1"));
  }
  for (const std::size_t batchBytes : {defaultBatchBytes, std::size_t{9000}}) {
    SCOPED_TRACE(batchBytes);
    std::vector<std::size_t> reaches;  // of each call before a fill, in order
    std::size_t handed = 0, beyond = 0;
    const DumpResult result = dumpSockets(
        AF_INET, IPPROTO_UDP, Sockets::all,
        [&](const SocketRecord&) {
          // The datagram received at the last call was filled at the one before it.
          ++handed;
          if (reaches.size() < 2 || handed >= reaches[reaches.size() - 2]) ++beyond;
        },
        batchBytes, {}, [&](std::size_t reach) { reaches.push_back(reach); });
    ASSERT_EQ(result.error, 0);
    EXPECT_TRUE(result.resumed);
    EXPECT_GE(handed, sockets.size());
    EXPECT_EQ(beyond, 0u);
  }
}

// The dump loop knows no netlink family: over rtnetlink, the links of this
// namespace, loopback among them, come to a reader as they come to sock_diag's.
TEST(LinuxLibrary, TheDumpLoopServesRtnetlinkAsWell) {
  struct {
    nlmsghdr header;
    ifinfomsg body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETLINK;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 7;
  request.body.ifi_family = AF_UNSPEC;
  std::size_t found = 0;
  bool loopback = false;
  DumpRequest links{};
  links.protocol = NETLINK_ROUTE;
  links.message = {reinterpret_cast<const std::uint8_t*>(&request), sizeof request};
  const DumpEnd end =
      netlinkDump(links, [&](std::span<const std::uint8_t> datagram, std::uint32_t) {
        std::size_t offset = 0;
        NetlinkMessage message;
        for (;;) {
          const NextMessage next = nextMessage(datagram, offset, message);
          if (next == NextMessage::end) return DatagramRead{false, 0, 0};
          if (next == NextMessage::malformed) return DatagramRead{true, EPROTO, 0};
          if (message.type == NLMSG_DONE) return DatagramRead{true, 0, 0};
          if (message.type == RTM_NEWLINK && message.payload.size() >= sizeof(ifinfomsg)) {
            ++found;
            loopback = loopback ||
                       (readAt<ifinfomsg>(message.payload.data()).ifi_flags & IFF_LOOPBACK) != 0;
          }
        }
      });
  EXPECT_EQ(end.error, 0);
  EXPECT_GE(found, 1u);
  EXPECT_TRUE(loopback);
}

TEST(LinuxLibrary, ListsUdpSocketsAsListeners) {
  const auto udp4 = bound(AF_INET, SOCK_DGRAM, "127.0.0.1");
  const auto udp6 = bound(AF_INET6, SOCK_DGRAM, "::1");
  const std::string pid = pidText();
  const auto v4 = query(UDP, IPv4);
  const auto v6 = query(UDP, IPv6);
  EXPECT_TRUE(v4.connections.empty() && v6.connections.empty());
  EXPECT_TRUE(
      has(v4.listeners, pid + "127.0.0.1:" + std::to_string(localPort(udp4)) + " <> <nil>:0"));
  EXPECT_TRUE(has(v6.listeners, pid + "::1:" + std::to_string(localPort(udp6)) + " <> <nil>:0"));
}

// A message of two ports and, as ancillary data, one descriptor.
struct PortsAndDescriptor {
  PortsAndDescriptor() {
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
  }
  std::uint16_t ports[2] = {};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  iovec io{ports, sizeof ports};
  msghdr message{};
};

TEST(LinuxLibrary, ASharedSocketBelongsToTheLowestPid) {
  int channel[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, channel), 0);
  const pid_t child = fork();
  if (child == 0) {
    // The child opens the socket and hands a copy to its parent, then waits.
    Socket s = bound(AF_INET, SOCK_DGRAM, "127.0.0.1");
    const auto own = bound(AF_INET, SOCK_DGRAM, "127.0.0.1");
    PortsAndDescriptor sent;
    sent.ports[0] = localPort(s);
    sent.ports[1] = localPort(own);
    cmsghdr* cmsg = CMSG_FIRSTHDR(&sent.message);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    const int fd = s.fd();
    std::memcpy(CMSG_DATA(cmsg), &fd, sizeof fd);
    sendmsg(channel[1], &sent.message, 0);
    char done;
    (void)!::read(channel[1], &done, 1);
    _exit(0);
  }
  PortsAndDescriptor got;
  ASSERT_EQ(recvmsg(channel[0], &got.message, 0), static_cast<ssize_t>(sizeof got.ports));
  int received = -1;
  std::memcpy(&received, CMSG_DATA(CMSG_FIRSTHDR(&got.message)), sizeof received);
  const Socket shared(received);
  const auto& ports = got.ports;

  const auto udp = query(UDP, IPv4);
  EXPECT_LT(::getpid(), child);
  EXPECT_TRUE(
      has(udp.listeners, pidText() + "127.0.0.1:" + std::to_string(ports[0]) + " <> <nil>:0"));
  EXPECT_TRUE(
      has(udp.listeners, pidText(child) + "127.0.0.1:" + std::to_string(ports[1]) + " <> <nil>:0"));
  (void)!write(channel[0], "x", 1);
  waitpid(child, nullptr, 0);
  close(channel[0]);
  close(channel[1]);
}

TEST(LinuxLibrary, TimeWaitSocketsHaveNoOwner) {
  const auto listener = bound(AF_INET, SOCK_STREAM, "127.0.0.1");
  auto client = connected(AF_INET, "127.0.0.1", localPort(listener));
  auto server = accepted(listener);
  const std::string c = std::to_string(localPort(client)), l = std::to_string(localPort(listener));
  // The side that closes first keeps the pair in TIME_WAIT.
  { Socket closing(client.release()); }
  { Socket closing(server.release()); }
  const std::string expected = "PID=0 127.0.0.1:" + c + " <> 127.0.0.1:" + l;
  bool found = false;
  for (int i = 0; i < 50 && !found; ++i) {
    found = has(query(TCP, IPv4).connections, expected);
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(found) << expected;
}

TEST(LinuxLibrary, AnswersLikeTheWindowsEntryPoints) {
  using Row = abi::TcpRow;
  const auto listener = bound(AF_INET, SOCK_STREAM, "127.0.0.1");
  std::uint32_t size = abi::countSize;
  EXPECT_EQ(GetExtendedTcpTable(nullptr, &size, 0, abi::afInet, abi::tcpTableOwnerPidAll, 0),
            abi::errorInsufficientBuffer);
  EXPECT_GE(size, abi::countSize + Row::size);
  EXPECT_EQ((size - abi::countSize) % Row::size, 0u);
  std::uint32_t tooSmall = abi::countSize;
  std::uint8_t small[abi::countSize];
  EXPECT_EQ(GetExtendedTcpTable(small, &tooSmall, 0, abi::afInet, abi::tcpTableOwnerPidAll, 0),
            abi::errorInsufficientBuffer);
  EXPECT_GE(tooSmall, abi::countSize + Row::size);

  const struct {
    const char* name;
    std::uint32_t (*call)(void*, std::uint32_t*, int, std::uint32_t, int, std::uint32_t);
    std::uint32_t family;
    std::uint32_t tableClass;
    bool nullSize;
  } invalid[] = {
      {"TCP family 99", GetExtendedTcpTable, 99, abi::tcpTableOwnerPidAll, false},
      {"TCP class 2", GetExtendedTcpTable, abi::afInet, 2, false},
      {"TCP null size", GetExtendedTcpTable, abi::afInet6, abi::tcpTableOwnerPidAll, true},
      {"UDP with a TCP class", GetExtendedUdpTable, abi::afInet, abi::tcpTableOwnerPidAll, false},
      {"UDP family 10", GetExtendedUdpTable, 10, abi::udpTableOwnerPid, false},
  };
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.name);
    std::uint32_t bufferSize = 4096;
    std::vector<std::uint8_t> buffer(bufferSize);
    EXPECT_EQ(c.call(buffer.data(), c.nullSize ? nullptr : &bufferSize, 0, c.family,
                     static_cast<int>(c.tableClass), 0),
              abi::errorInvalidParameter);
  }
  // The owner-module look-ups exist, and answer 50 whatever they are given.
  for (const auto& [name, entry, unusedEntry11] : iphlpapiExports()) {
    if (!name.starts_with("GetOwnerModuleFrom")) continue;
    SCOPED_TRACE(name);
    std::uint32_t unused = 0;
    EXPECT_EQ(entry(0, 0, 0, reinterpret_cast<Word>(&unused), 0, 0), abi::errorNotSupported);
  }
}

TEST(LinuxLibrary, SortsRowsWhenAskedAndFiltersTcpClasses) {
  using Row = abi::TcpRow;
  std::vector<Socket> sockets;
  for (const char* a : {"127.0.0.9", "127.0.0.3", "127.0.0.7", "127.0.0.1"}) {
    sockets.push_back(bound(AF_INET, SOCK_STREAM, a));
  }
  const auto client = connected(AF_INET, "127.0.0.3", localPort(sockets[1]));
  auto table = [](std::uint32_t tableClass, int order) {
    std::uint32_t size = 0;
    EXPECT_EQ(
        GetExtendedTcpTable(nullptr, &size, order, abi::afInet, static_cast<int>(tableClass), 0),
        abi::errorInsufficientBuffer);
    size += 4096;  // room for sockets that other processes open meanwhile
    std::vector<std::uint8_t> buffer(size);
    EXPECT_EQ(GetExtendedTcpTable(buffer.data(), &size, order, abi::afInet,
                                  static_cast<int>(tableClass), 0),
              abi::errorSuccess);
    const std::uint32_t count = readLE32(buffer.data());
    std::vector<std::tuple<std::vector<std::uint8_t>, std::uint16_t, TcpState>> rows;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint8_t* row = buffer.data() + abi::countSize + std::size_t{i} * Row::size;
      const std::uint8_t* port = row + Row::localPort;
      rows.emplace_back(
          std::vector<std::uint8_t>(row + Row::localAddr, row + Row::localAddr + Row::addressSize),
          static_cast<std::uint16_t>(port[0] << 8 | port[1]),
          static_cast<TcpState>(readLE32(row + Row::state)));
    }
    return rows;
  };
  const auto sorted = table(abi::tcpTableOwnerPidAll, 1);
  EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
  }));
  for (const auto& [address, port, state] : table(abi::tcpTableOwnerPidListener, 0)) {
    EXPECT_EQ(state, TcpState::Listen);
  }
  const auto connections = table(abi::tcpTableOwnerPidConnections, 0);
  EXPECT_FALSE(connections.empty());
  for (const auto& [address, port, state] : connections) EXPECT_NE(state, TcpState::Listen);
}

// The /proc/net reader on the live kernel's files, whatever sock_diag offers:
// a socket of this test's own is in its table with its port.
TEST(LinuxLibrary, ReadsEachProcNetTable) {
  const struct {
    const char* name;
    int family, type;
    const char* address;
  } cases[] = {
      {"tcp", AF_INET, SOCK_STREAM, "127.0.0.1"},
      {"tcp6", AF_INET6, SOCK_STREAM, "::1"},
      {"udp", AF_INET, SOCK_DGRAM, "127.0.0.1"},
      {"udp6", AF_INET6, SOCK_DGRAM, "::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto socket = bound(c.family, c.type, c.address);
    const std::uint32_t inode = testing::inodeOf(socket);
    // A read while other sockets of this namespace come and go (other tests
    // run beside this one) can skip one, as a dump can: a few reads, the same
    // parse each time.
    ProcNetResult table;
    auto it = table.sockets.end();
    for (int read = 0; read < 5 && it == table.sockets.end(); ++read) {
      table = readProcNet(c.name);
      ASSERT_EQ(table.error, 0);
      it = std::find_if(table.sockets.begin(), table.sockets.end(),
                        [&](const SocketRecord& s) { return s.inode == inode; });
    }
    ASSERT_NE(it, table.sockets.end());
    EXPECT_EQ(it->localPort, localPort(socket));
    socklen_t length = 0;
    const auto expected = testing::address(c.family, c.address, 0, length);
    const auto* bytes = c.family == AF_INET
                            ? reinterpret_cast<const std::uint8_t*>(
                                  &reinterpret_cast<const sockaddr_in*>(&expected)->sin_addr)
                            : reinterpret_cast<const std::uint8_t*>(
                                  &reinterpret_cast<const sockaddr_in6*>(&expected)->sin6_addr);
    const std::size_t size = c.family == AF_INET ? 4 : 16;
    EXPECT_TRUE(std::equal(bytes, bytes + size, it->local.begin()));
  }
}

TEST(LinuxLibrary, ReturnsTwentyThousandSocketsInFull) {
  // Two processes of 10,000 UDP sockets each: the descriptor limit is per process.
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  constexpr int perProcess = 10000;
  const pid_t child = fork();
  if (child == 0) {
    std::vector<Socket> sockets;
    sockets.reserve(perProcess);
    for (int i = 0; i < perProcess; ++i) sockets.push_back(bound(AF_INET, SOCK_DGRAM, "127.0.0.2"));
    (void)!write(ready[1], "x", 1);
    char c;
    (void)!::read(done[0], &c, 1);
    _exit(0);
  }
  std::vector<Socket> sockets;
  sockets.reserve(perProcess);
  for (int i = 0; i < perProcess; ++i) sockets.push_back(bound(AF_INET, SOCK_DGRAM, "127.0.0.2"));
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  const auto udp = query(UDP, IPv4);
  int mine = 0, childs = 0;
  for (const auto& text : udp.listeners) {
    if (text.find(" 127.0.0.2:") == std::string::npos) continue;
    if (text.starts_with(pidText())) ++mine;
    if (text.starts_with(pidText(child))) ++childs;
  }
  EXPECT_EQ(mine, perProcess);
  EXPECT_EQ(childs, perProcess);
  (void)!write(done[1], "x", 1);
  waitpid(child, nullptr, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

TEST(LinuxLibrary, UnprivilegedCallerSeesItsOwnSocketsOnly) {
  const auto rootSocket = bound(AF_INET, SOCK_DGRAM, "127.0.0.1");
  const std::string rootPort = std::to_string(localPort(rootSocket));
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  const int status = inChild([&] {
    ::close(rootSocket.fd());  // the parent's alone, not shared through the fork
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 10;
    prctl(PR_SET_DUMPABLE, 1);  // a process that changed its ids may read its own /proc again
    const auto own = bound(AF_INET, SOCK_DGRAM, "127.0.0.1");
    auto [iph, err] = iphelper::New();
    if (err) return 11;
    auto [connections, listeners, qerr] = iph->GetTables(UDP, IPv4);
    if (qerr) return 12;
    const auto all = texts(listeners);
    if (!has(all, pidText() + "127.0.0.1:" + std::to_string(localPort(own)) + " <> <nil>:0"))
      return 13;
    if (!has(all, "PID=0 127.0.0.1:" + rootPort + " <> <nil>:0")) return 14;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(LinuxLibrary, OneScanServesTheFourCallsOfAListing) {
  // In a network namespace of its own the child's sockets are all there is.
  const int status = inChild([] {
    if (unshare(CLONE_NEWNET) != 0) return 77;
    if (system("ip link set lo up") != 0) return 78;
    const auto t4 = bound(AF_INET, SOCK_STREAM, "127.0.0.1");
    const auto t6 = bound(AF_INET6, SOCK_STREAM, "::1");
    const auto u4 = bound(AF_INET, SOCK_DGRAM, "127.0.0.1");
    const auto u6 = bound(AF_INET6, SOCK_DGRAM, "::1");
    auto [iph, err] = iphelper::New();
    if (err) return 10;
    const auto before = ownerScans();
    for (auto [protocol, version] : {std::pair{TCP, IPv4}, {TCP, IPv6}, {UDP, IPv4}, {UDP, IPv6}}) {
      if (iph->GetTables(protocol, version).err) return 11;
    }
    // With the kernel iterators loaded (IPHELPER_ITERATORS=now), owners need no scan.
    const iphelper::Ways ways = iph->WaysTaken();
    const unsigned scans = ways.iterators == IteratorState::Loaded && ways.owners ? 0 : 1;
    if (ownerScans() - before != scans) return 12;
    // A socket opened since the scan still gets its owner, by a new scan.
    const auto late = bound(AF_INET, SOCK_DGRAM, "127.0.0.1");
    const auto udp = texts(iph->GetTables(UDP, IPv4).listeners);
    if (!has(udp, pidText() + "127.0.0.1:" + std::to_string(localPort(late)) + " <> <nil>:0"))
      return 13;
    if (ownerScans() - before != 2 * std::uint64_t{scans}) return 14;
    return 0;
  });
  if (status == 77) GTEST_SKIP() << "no network namespaces here";
  EXPECT_EQ(status, 0);
}

// A listener's line in a listing, with its owner.
std::string listenerLine(pid_t pid, const Socket& s, int family) {
  return pidText(pid) + (family == AF_INET ? "127.0.0.1:" : "::1:") + std::to_string(localPort(s)) +
         " <> <nil>:0";
}

// A network namespace of its own with loopback up, entered by this thread;
// its descriptor, to enter it again.
int newNetwork() {
  if (unshare(CLONE_NEWNET) != 0) return -1;
  if (system("ip link set lo up") != 0) return -1;
  return open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
}

// A table that came whole in one part that may have been full counts as
// resumed, though nothing came after it: the kernel stopped where the next
// socket did not fit, skips that one on resuming where one before it left
// meanwhile, and when it was the table's last the next part is empty. A part
// with room to spare for another socket ended where the table did. Seen for
// sock_diag's datagrams and /proc/net's reads, UDP sockets added one at a time
// to a namespace of their own.
TEST(LinuxLibrary, ATableInOnePartThatMayHaveBeenFullCountsAsResumed) {
  const int status = inChild([] {
    if (newNetwork() < 0) return 76;
    // The sizes of each part of the table as the kernel hands it over.
    auto datagrams = [] {
      const auto message = sockDiagRequest(AF_INET, IPPROTO_UDP, 1);
      std::vector<std::size_t> sizes;
      SocketRecords sockets;
      DumpRequest request{};
      request.protocol = NETLINK_SOCK_DIAG;
      request.message = message;
      const DumpEnd end =
          netlinkDump(request, [&](std::span<const std::uint8_t> d, std::uint32_t port) {
            const auto progress = parseSockDiag(d, 1, port, sockets);
            if (!progress.done) sizes.push_back(d.size());
            return DatagramRead{progress.done, progress.error, 0};
          });
      return end.error == 0 ? sizes : std::vector<std::size_t>{};
    };
    auto reads = [] {
      const Descriptor file(open("/proc/thread-self/net/udp", O_RDONLY | O_CLOEXEC));
      std::vector<std::size_t> sizes;
      char chunk[64 * 1024];
      for (ssize_t n; (n = ::read(file.get(), chunk, sizeof chunk)) > 0;) sizes.push_back(n);
      return sizes;
    };
    std::vector<testing::Socket> sockets;
    sockets.push_back(bound(AF_INET, SOCK_DGRAM, "127.0.0.1"));
    auto resumed = [] {
      return dumpSockets(AF_INET, IPPROTO_UDP, Sockets::all, [](auto&) {}).resumed;
    };
    if (resumed() || readProcNet("udp").resumed) return 10;  // one socket: room to spare
    bool datagramSeen = false, readSeen = false;
    while (sockets.size() < 64 && !(datagramSeen && readSeen)) {
      sockets.push_back(bound(AF_INET, SOCK_DGRAM, "127.0.0.1"));
      const auto d = datagrams();
      if (d.size() == 1 && d[0] >= mayBeFullBytes) {
        datagramSeen = true;
        if (!resumed()) return 11;
      }
      const auto r = reads();
      if (r.size() == 1 && r[0] >= procNetMayBeFullBytes) {
        readSeen = true;
        if (!readProcNet("udp").resumed) return 12;
      }
    }
    return datagramSeen && readSeen ? 0 : 77;
  });
  if (status == 76) GTEST_SKIP() << "no network namespaces here";
  if (status == 77) GTEST_SKIP() << "no table in one part that may have been full";
  EXPECT_EQ(status, 0);
}

// A TCP table call answers with the table of that call: what was opened,
// closed or entered since the other family's call is in its answer.
TEST(LinuxLibrary, EachCallAnswersWithTheTableOfThatCall) {
  enum Change { opened, closed, namespaceEntered };
  const struct {
    const char* name;
    int firstFamily;
    Change change;
  } cases[] = {
      {"IPv4 then IPv6, opened between", AF_INET, opened},
      {"IPv4 then IPv6, closed between", AF_INET, closed},
      {"IPv4 then IPv6, namespace entered between", AF_INET, namespaceEntered},
      {"IPv6 then IPv4, opened between", AF_INET6, opened},
      {"IPv6 then IPv4, closed between", AF_INET6, closed},
      {"IPv6 then IPv4, namespace entered between", AF_INET6, namespaceEntered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int status = inChild([&c] {
      const int second = c.firstFamily == AF_INET ? AF_INET6 : AF_INET;
      const char* secondHost = second == AF_INET ? "127.0.0.1" : "::1";
      const int other = newNetwork();
      const auto inOther = bound(second, SOCK_STREAM, secondHost);
      const int home = newNetwork();
      if (other < 0 || home < 0) return 77;
      const auto first =
          bound(c.firstFamily, SOCK_STREAM, c.firstFamily == AF_INET ? "127.0.0.1" : "::1");
      auto before = bound(second, SOCK_STREAM, secondHost);
      auto [iph, err] = iphelper::New();
      if (err) return 10;
      const std::uint8_t firstVersion = c.firstFamily == AF_INET ? IPv4 : IPv6;
      const std::uint8_t secondVersion = second == AF_INET ? IPv4 : IPv6;
      if (iph->GetTables(TCP, firstVersion).err) return 11;
      Socket after;
      switch (c.change) {
        case opened: after = bound(second, SOCK_STREAM, secondHost); break;
        case closed: before = Socket(); break;
        case namespaceEntered:
          if (setns(other, CLONE_NEWNET) != 0) return 12;
          break;
      }
      const auto [connections, listeners, qerr] = iph->GetTables(TCP, secondVersion);
      if (qerr) return 13;
      const auto lines = texts(listeners);
      const pid_t self = getpid();
      switch (c.change) {
        case opened:
          if (!has(lines, listenerLine(self, after, second))) return 20;
          break;
        case closed:
          if (!lines.empty()) return 21;
          break;
        case namespaceEntered:
          if (lines != std::vector{listenerLine(self, inOther, second)}) return 22;
          break;
      }
      return 0;
    });
    if (status == 77) GTEST_SKIP() << "no network namespaces here";
    EXPECT_EQ(status, 0);
  }
}

// Two threads in two network namespaces, calling the tables through one
// handle in turns that interleave their listings: each sees its own
// namespace's sockets, never the other's.
TEST(LinuxLibrary, ThreadsInTwoNamespacesEachSeeTheirOwn) {
  const int status = inChild([] {
    auto opened = iphelper::New();
    if (opened.err) return 10;
    const auto& iph = opened.iph;
    struct Turn {
      int thread;
      std::uint8_t protocol, version;
    };
    const std::vector<Turn> turns = {{0, TCP, IPv4}, {1, TCP, IPv6}, {1, TCP, IPv4},
                                     {0, TCP, IPv6}, {0, UDP, IPv4}, {1, UDP, IPv6},
                                     {1, UDP, IPv4}, {0, UDP, IPv6}};
    std::mutex mu;
    std::condition_variable turned;
    std::size_t next = 0;
    std::atomic<int> failure{0};
    auto caller = [&](int index) {
      const bool entered = newNetwork() >= 0;
      const auto port = static_cast<std::uint16_t>(4000 + index);
      const auto t4 = bound(AF_INET, SOCK_STREAM, "127.0.0.1", {.port = port});
      const auto t6 = bound(AF_INET6, SOCK_STREAM, "::1", {.port = port});
      const auto u4 = bound(AF_INET, SOCK_DGRAM, "127.0.0.1", {.port = port});
      const auto u6 = bound(AF_INET6, SOCK_DGRAM, "::1", {.port = port});
      if (!entered) failure = 77;
      std::string own(1, ':');
      own.append(std::to_string(port)).push_back(' ');
      for (;;) {
        std::unique_lock lock(mu);
        turned.wait(lock, [&] {
          return next == 20 * turns.size() || turns[next % turns.size()].thread == index;
        });
        if (next == 20 * turns.size()) return;
        const Turn turn = turns[next % turns.size()];
        const auto tables = iph->GetTables(turn.protocol, turn.version);
        const auto lines = texts(tables.listeners);
        if (tables.err) failure = 11;
        if (lines.size() != 1 || lines[0].find(own) == std::string::npos) failure = 12;
        ++next;
        turned.notify_all();
      }
    };
    std::thread first(caller, 0), second(caller, 1);
    first.join();
    second.join();
    return failure.load();
  });
  if (status == 77) GTEST_SKIP() << "no network namespaces here";
  EXPECT_EQ(status, 0);
}

// A socket that changes hands between two calls: the owner the second call
// names holds it then.
TEST(LinuxLibrary, TheOwnerNamedHoldsTheSocketAtTheCall) {
  const int status = inChild([] {
    if (newNetwork() < 0) return 77;
    auto listener = bound(AF_INET, SOCK_STREAM, "127.0.0.1");
    auto [iph, err] = iphelper::New();
    if (err) return 10;
    if (!has(texts(iph->GetTables(TCP, IPv4).listeners), listenerLine(getpid(), listener, AF_INET)))
      return 11;
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return 12;
    const pid_t child = fork();
    if (child == 0) {
      char byte = 0;
      (void)!write(ready[1], &byte, 1);
      (void)!::read(release[0], &byte, 1);  // holds the copy until told
      _exit(0);
    }
    char byte = 0;
    if (::read(ready[0], &byte, 1) != 1) return 13;
    const std::string line = listenerLine(child, listener, AF_INET);
    listener = Socket();  // the parent's copy closed: the child alone holds it
    const auto lines = texts(iph->GetTables(TCP, IPv4).listeners);
    (void)!write(release[1], &byte, 1);
    waitpid(child, nullptr, 0);
    return has(lines, line) ? 0 : 14;
  });
  if (status == 77) GTEST_SKIP() << "no network namespaces here";
  EXPECT_EQ(status, 0);
}

// The IPv4 TCP listeners of `library`'s table, as texts; none where the call fails.
std::vector<std::string> ipv4Listeners(KernelLibrary& library) {
  std::vector<std::uint8_t> buffer(1 << 16);
  auto size = static_cast<std::uint32_t>(buffer.size());
  if (library.tcpTable(buffer.data(), &size, 0, abi::afInet, abi::tcpTableOwnerPidAll, 0) !=
      abi::errorSuccess)
    return {};
  return texts(decodeTable(TCP, IPv4, buffer).listeners);
}

// A child that holds what it inherited, less `drop`, until it is killed:
// made by clone3, with the pid `pid` where that is not 0. Its pid, or -1.
pid_t holdingChild(std::initializer_list<int> drop, pid_t pid = 0) {
  struct {  // struct clone_args, as far as set_tid
    std::uint64_t flags, pidfd, childTid, parentTid, exitSignal, stack, stackSize, tls, setTid,
        setTidSize;
  } args{};
  args.exitSignal = SIGCHLD;
  if (pid != 0) {
    args.setTid = reinterpret_cast<std::uintptr_t>(&pid);
    args.setTidSize = 1;
  }
  const long child = syscall(SYS_clone3, &args, sizeof args);
  if (child == 0) {
    for (const int fd : drop) close(fd);
    for (;;) pause();
  }
  return static_cast<pid_t>(child);
}

// Owners reused from a scan more than a second old, where sockets change
// hands between calls: the owner each call names holds the socket then. The
// library's clock is the test's, advanced by hand within the owners' age.
TEST(LinuxLibrary, ReusedOwnersHoldTheirSocketsAtEachCall) {
  const int status = inChild([] {
    if (newNetwork() < 0) return 77;
    auto now = KernelLibrary::Clock::now();
    KernelLibrary library(kernelSource(), [&now] { return now; });
    std::vector<pid_t> children;
    const auto body = [&]() -> int {
      // Held by this process throughout, under the lowest number: its
      // process's other descriptors are read after it.
      const auto stays = bound(AF_INET, SOCK_STREAM, "127.0.0.1");
      auto forked = bound(AF_INET, SOCK_STREAM, "127.0.0.1");
      auto reopened = bound(AF_INET, SOCK_STREAM, "127.0.0.1");
      auto exited = bound(AF_INET, SOCK_STREAM, "127.0.0.1");
      const auto other = bound(AF_INET, SOCK_DGRAM, "127.0.0.1");
      const auto line = [](pid_t pid, const Socket& s) { return listenerLine(pid, s, AF_INET); };
      const auto listeners = [&library] { return ipv4Listeners(library); };
      // `exited` is held by two children alone, the lower of them named.
      for (int i = 0; i < 2; ++i) {
        children.push_back(holdingChild({forked.fd(), reopened.fd()}));
        if (children.back() < 0) return 10;
      }
      const pid_t lower = std::min(children[0], children[1]);
      const pid_t higher = std::max(children[0], children[1]);
      // This process must be the lowest holder of what they share with it.
      if (lower < getpid()) return 76;
      const std::string exitedLine = line(lower, exited), exitedLater = line(higher, exited);
      const int exitedFd = exited.fd();
      exited = Socket();
      auto all = listeners();
      if (!has(all, line(getpid(), forked)) || !has(all, line(getpid(), reopened)) ||
          !has(all, exitedLine))
        return 11;
      if (library.ownerScans() != 1) return 12;
      // Still held five seconds later: checked, not scanned.
      now += std::chrono::seconds(5);
      all = listeners();
      if (!has(all, line(getpid(), forked)) || !has(all, exitedLine)) return 13;
      if (library.ownerScans() != 1) return 14;
      // The owner forks and closes its copy: the child.
      const pid_t child = holdingChild({});
      if (child < 0) return 15;
      children.push_back(child);
      if (child < getpid()) return 76;
      const std::string forkedLine = line(child, forked);
      forked = Socket();
      now += std::chrono::seconds(2);
      all = listeners();
      if (!has(all, forkedLine) || !has(all, line(getpid(), stays)) || library.ownerScans() != 2)
        return 16;
      // The owner's descriptor closed and reopened to another socket under
      // the same number: the child, which holds it too.
      const std::string reopenedLine = line(child, reopened);
      if (dup2(other.fd(), reopened.fd()) != reopened.fd()) return 17;
      now += std::chrono::seconds(2);
      all = listeners();
      if (!has(all, reopenedLine) || !has(all, line(getpid(), stays)) || library.ownerScans() != 3)
        return 18;
      // The lower child exits and its pid is taken by a process whose
      // descriptor of that number is another socket: the higher child.
      kill(lower, SIGKILL);
      waitpid(lower, nullptr, 0);
      children.erase(std::find(children.begin(), children.end(), lower));
      if (dup2(other.fd(), exitedFd) != exitedFd) return 19;
      const pid_t reused = holdingChild({}, lower);
      if (reused != lower) return 20;  // another process took the pid, or set_tid is refused
      children.push_back(reused);
      now += std::chrono::seconds(2);
      if (!has(listeners(), exitedLater) || library.ownerScans() != 4) return 21;
      return 0;
    };
    const int result = body();
    for (const pid_t c : children) {
      kill(c, SIGKILL);
      waitpid(c, nullptr, 0);
    }
    return result;
  });
  if (status == 76) GTEST_SKIP() << "pids wrapped: a child's is lower than this process's";
  if (status == 77) GTEST_SKIP() << "no network namespaces here";
  EXPECT_EQ(status, 0);
}

// A reused owner of many sockets is checked in parts on several threads:
// one socket of a late part that its owner let go of is found, and the
// socket's new owner named.
TEST(LinuxLibrary, EachPartOfAManySocketOwnersCheckIsRead) {
  const int status = inChild([] {
    if (newNetwork() < 0) return 77;
    auto now = KernelLibrary::Clock::now();
    KernelLibrary library(kernelSource(), [&now] { return now; });
    std::vector<Socket> held(1000);
    for (auto& s : held) s = bound(AF_INET, SOCK_STREAM, "127.0.0.1");
    const auto listeners = [&library] { return ipv4Listeners(library); };
    if (!has(listeners(), listenerLine(getpid(), held[900], AF_INET))) return 10;
    const pid_t child = holdingChild({});
    if (child < 0) return 11;
    const std::string handedOver = listenerLine(child, held[900], AF_INET);
    held[900] = Socket();
    now += std::chrono::seconds(2);
    const auto all = listeners();
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    if (!has(all, handedOver)) return 12;
    return library.ownerScans() == 2 ? 0 : 13;
  });
  if (status == 77) GTEST_SKIP() << "no network namespaces here";
  EXPECT_EQ(status, 0);
}

// Signals that keep arriving while the scan reads /proc (an interval timer,
// a debugger attaching, Ctrl-Z and fg) make procfs end directory batches
// early: every socket still has its owner. And none of them runs its handler
// on a thread of the library's: they go to the caller's.
TEST(LinuxLibrary, ASignalStormBesideTheScanLosesNoOwner) {
  const int status = inChild([] {
    if (newNetwork() < 0) return 77;
    static std::atomic<pid_t> caller{0};
    static std::atomic<int> onLibraryThreads{0};
    caller = gettid();
    struct sigaction quiet {};
    quiet.sa_handler = [](int) {
      if (gettid() != caller.load()) ++onLibraryThreads;
    };
    quiet.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &quiet, nullptr);
    // Enough descriptors that /proc/self/fd takes several batches.
    std::vector<Socket> sockets(3000);
    for (auto& s : sockets) s = bound(AF_INET, SOCK_DGRAM, "127.0.0.1");
    std::atomic<bool> done{false};
    const pid_t self = getpid();
    std::thread storm([&] {
      sigset_t only;
      sigemptyset(&only);
      sigaddset(&only, SIGUSR1);
      pthread_sigmask(SIG_BLOCK, &only, nullptr);  // delivered to the other threads
      while (!done.load()) kill(self, SIGUSR1);
    });
    // Each signal costs a sanitizer's handler far more: fewer calls there.
#ifdef IPHELPER_SANITIZED
    constexpr int calls = 2;
#else
    constexpr int calls = 20;
#endif
    int result = 0;
    for (int call = 0; call < calls && result == 0; ++call) {
      // A library of its own each time: every call scans.
      KernelLibrary library(kernelSource());
      std::vector<std::uint8_t> buffer(1 << 20);
      auto size = static_cast<std::uint32_t>(buffer.size());
      if (library.udpTable(buffer.data(), &size, 0, abi::afInet, abi::udpTableOwnerPid, 0) != 0) {
        result = 10;
        break;
      }
      const auto lines = texts(decodeTable(UDP, IPv4, buffer).listeners);
      const auto owned = std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.starts_with(pidText(self));
      });
      if (owned != static_cast<long>(sockets.size())) result = 11;
    }
    done = true;
    storm.join();
    if (result == 0 && onLibraryThreads.load() != 0) result = 12;
    return result;
  });
  if (status == 77) GTEST_SKIP() << "no network namespaces here";
  EXPECT_EQ(status, 0);
}

// Each socket's lowest holder, whatever kind of socket it is: TCP and UDP of
// both families, one held by a child as well, and a Unix socket.
TEST(LinuxLibrary, TheScanGivesEachSocketItsLowestHolder) {
  const int status = inChild([] {
    if (newNetwork() < 0) return 77;
    const auto shared = bound(AF_INET, SOCK_STREAM, "127.0.0.1");  // the child holds it too
    const auto t6 = bound(AF_INET6, SOCK_STREAM, "::1");
    const auto u4 = bound(AF_INET, SOCK_DGRAM, "127.0.0.1");
    const auto u6 = bound(AF_INET6, SOCK_DGRAM, "::1");
    int unixPair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, unixPair) != 0) return 10;
    const Socket unixEnd(unixPair[0]), unixOther(unixPair[1]);
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return 11;
    const pid_t child = fork();
    if (child == 0) {
      const auto childOwn = bound(AF_INET, SOCK_STREAM, "127.0.0.1");
      const std::uint32_t inode = testing::inodeOf(childOwn);
      (void)!write(ready[1], &inode, sizeof inode);
      char byte = 0;
      (void)!::read(release[0], &byte, 1);
      _exit(0);
    }
    std::uint32_t childInode = 0;
    if (::read(ready[0], &childInode, sizeof childInode) != sizeof childInode) return 12;
    const ScanResult scanned = scanOwners();
    char byte = 0;
    (void)!write(release[1], &byte, 1);
    waitpid(child, nullptr, 0);
    if (scanned.error != 0) return 13;
    const pid_t self = getpid();
    const struct {
      std::uint32_t inode;
      pid_t pid;
    } expected[] = {
        // The lower pid: the child's, where pids wrapped between the two.
        {testing::inodeOf(shared), std::min(self, child)},
        {childInode, child},
        {testing::inodeOf(t6), self},
        {testing::inodeOf(u4), self},
        {testing::inodeOf(u6), self},
        {testing::inodeOf(unixEnd), self},
    };
    int result = 20;
    for (const auto& e : expected) {
      ++result;
      if (scanned.owners.owner(e.inode) != static_cast<std::uint32_t>(e.pid)) return result;
    }
    return 0;
  });
  if (status == 77) GTEST_SKIP() << "no network namespaces here";
  EXPECT_EQ(status, 0);
}

// Where no owner can be read (a tmpfs over /proc, readlinkat or getdents64
// refused), the call fails with the cause rather than give every socket PID 0,
// also where the owners of a scan before are kept: they cannot be checked.
TEST(LinuxLibrary, NoReadableOwnersFailTheCall) {
  const struct {
    const char* name;
    long refusedCall;  // 0: a tmpfs over /proc
    bool afterAScan;   // owners kept from a call before the refusal
    std::uint32_t code;
  } cases[] = {
      {"a tmpfs over /proc", 0, false, abi::errorFileNotFound},
      {"readlinkat refused", SYS_readlinkat, false, abi::errorAccessDenied},
      {"getdents64 refused", SYS_getdents64, false, abi::errorAccessDenied},
      {"a tmpfs over /proc after a scan", 0, true, abi::errorFileNotFound},
      {"readlinkat refused after a scan", SYS_readlinkat, true, abi::errorAccessDenied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int status = inChild([&c] {
      if (newNetwork() < 0) return 77;
      const auto own = bound(AF_INET, SOCK_DGRAM, "127.0.0.1");
      KernelLibrary library(kernelSource());
      std::vector<std::uint8_t> buffer(1 << 16);
      auto size = static_cast<std::uint32_t>(buffer.size());
      if (c.afterAScan && library.udpTable(buffer.data(), &size, 0, abi::afInet,
                                           abi::udpTableOwnerPid, 0) != abi::errorSuccess)
        return 11;
      if (c.refusedCall == 0) {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
          return 77;
      } else if (!testing::refuseSystemCall(c.refusedCall, EPERM)) {
        return 77;
      }
      size = static_cast<std::uint32_t>(buffer.size());
      const auto code =
          library.udpTable(buffer.data(), &size, 0, abi::afInet, abi::udpTableOwnerPid, 0);
      return code == c.code ? 0 : 10;
    });
    if (status == 77) GTEST_SKIP() << "no namespaces or seccomp filter here";
    EXPECT_EQ(status, 0);
  }
}

// Fills the free descriptor numbers below the highest open one and returns
// the next: every lower number is then taken.
int firstFreeDescriptor() {
  int highest = -1;
  for (int fd = 0; fd < 4096; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) highest = fd;
  }
  for (int fd = 0; fd < highest; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDONLY) < 0) return -1;
  }
  return highest + 1;
}

// Under a descriptor limit that leaves room for /proc and one directory of
// /proc/PID/fd at a time, the scan reads every process with fewer threads;
// with room for /proc alone it cannot, and the call fails rather than give
// owned sockets PID=0. A map from a scan that failed is not kept: once the
// limit is raised the next call finds the owners.
TEST(LinuxLibrary, ALowDescriptorLimitGivesOwnersOrAClearError) {
#ifdef IPHELPER_SANITIZED
  GTEST_SKIP() << "the sanitizers' own checks need descriptors of their own";
#endif
  const struct {
    const char* name;
    int free;  // descriptors left free
    bool owned;
  } cases[] = {
      {"room for one directory at a time", 2, true},
      {"no room for a directory", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int status = inChild([&c] {
      const auto own = bound(AF_INET, SOCK_DGRAM, "127.0.0.1");
      auto [iph, err] = iphelper::New();
      if (err) return 10;
      const std::string line =
          pidText() + "127.0.0.1:" + std::to_string(localPort(own)) + " <> <nil>:0";
      const int first = firstFreeDescriptor();
      if (first < 0) return 9;
      rlimit limit{};
      getrlimit(RLIMIT_NOFILE, &limit);
      const rlimit low{static_cast<rlim_t>(first + c.free), limit.rlim_max};
      if (setrlimit(RLIMIT_NOFILE, &low) != 0) return 11;
      const auto tables = iph->GetTables(UDP, IPv4);
      if (c.owned && (tables.err || !has(texts(tables.listeners), line))) return 12;
      if (!c.owned && tables.err.text() != "unexpected error: Too many open files.") return 13;
      setrlimit(RLIMIT_NOFILE, &limit);
      const auto again = iph->GetTables(UDP, IPv4);
      if (again.err || !has(texts(again.listeners), line)) return 14;
      return 0;
    });
    EXPECT_EQ(status, 0);
  }
}

// A child forked while another thread is inside a table call (here in the
// owner scan, most of the time: each call holds a new socket) makes its own
// table calls without waiting for a thread that it does not have.
TEST(LinuxLibrary, AChildForkedDuringATableCallIsNotBlocked) {
#ifdef IPHELPER_SANITIZED
  GTEST_SKIP() << "the sanitizers' own allocator can block a child forked while a thread allocates";
#endif
  std::atomic<bool> stop{false};
  std::jthread caller([&stop] {
    while (!stop.load()) {
      const auto fresh = bound(AF_INET, SOCK_DGRAM, "127.0.0.1");
      std::uint32_t size = 0;
      (void)GetExtendedUdpTable(nullptr, &size, 0, abi::afInet, abi::udpTableOwnerPid, 0);
    }
  });
  int blocked = 0, failed = 0;
  for (int fork = 0; fork < 40; ++fork) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    const int status = inChild([] {
      alarm(10);  // a child that blocks ends with SIGALRM
      std::uint32_t size = 0;
      const auto first =
          GetExtendedUdpTable(nullptr, &size, 0, abi::afInet, abi::udpTableOwnerPid, 0);
      return first == abi::errorInsufficientBuffer ? 0 : 1;
    });
    if (status == 128 + SIGALRM) ++blocked;
    if (status != 0) ++failed;
  }
  stop = true;
  EXPECT_EQ(blocked, 0);
  EXPECT_EQ(failed, 0);
}

// Nor is a child forked while another thread makes the process's first call,
// as the library is being made (ctest runs each case in a process of its
// own, so each trial's process makes its first call here): nothing is made
// under a guard that the fork could leave held in the child.
TEST(LinuxLibrary, AChildForkedDuringTheFirstCallIsNotBlocked) {
#ifdef IPHELPER_SANITIZED
  GTEST_SKIP() << "the sanitizers' own allocator can block a child forked while a thread allocates";
#endif
  int blocked = 0;
  for (int trial = 0; trial < 2000 && blocked == 0; ++trial) {
    const int status = inChild([] {
      std::atomic<bool> stop{false}, hung{false};
      std::thread forker([&] {
        while (!stop.load()) {
          const int grandchild = inChild([] {
            alarm(10);  // a child that blocks ends with SIGALRM
            std::uint32_t size = 0;
            (void)GetExtendedUdpTable(nullptr, &size, 0, abi::afInet, abi::udpTableOwnerPid, 0);
            return 0;
          });
          if (grandchild == 128 + SIGALRM) hung = true;
        }
      });
      std::uint32_t size = 0;
      (void)GetExtendedUdpTable(nullptr, &size, 0, abi::afInet, abi::udpTableOwnerPid, 0);
      stop = true;
      forker.join();
      return hung.load() ? 1 : 0;
    });
    if (status != 0) ++blocked;
  }
  EXPECT_EQ(blocked, 0);
}

// The kernel's tables, where the netlink sockets of every read made after the
// first read's first socket are refused by `refuse`: the read behind the first,
// which starts later on a thread of its own, and the reads after the first.
class LaterSocketsRefused final : public base::SocketSource {
 public:
  explicit LaterSocketsRefused(std::function<void()> refuse) : refuse_(std::move(refuse)) {}
  DumpResult dump(std::uint8_t family, std::uint8_t protocol, Sockets sockets,
                  const std::function<void(const SocketRecord&)>& each) const override {
    return kernelSource().dump(family, protocol, sockets, [&](const SocketRecord& s) {
      if (!refused_.exchange(true)) refuse_();
      each(s);
    });
  }
  DumpResult dumpInBatches(std::uint8_t family, std::uint8_t protocol, Sockets sockets,
                           std::size_t batchBytes, PortRange ports,
                           const std::function<void(const SocketRecord&)>& each,
                           const BeforeFill& beforeFill) const override {
    const DumpResult result = kernelSource().dumpInBatches(family, protocol, sockets, batchBytes,
                                                           ports, each, beforeFill);
    if (result.error != 0) ++failedReads;
    return result;
  }
  ProcNetResult procNet(std::string_view name) const override {
    return kernelSource().procNet(name);
  }
  ScanResult scanOwners() const override { return kernelSource().scanOwners(); }
  bool stillHeld(std::span<const OwnerMap::Holder> holders) const override {
    return kernelSource().stillHeld(holders);
  }
  std::uint64_t network() const override { return kernelSource().network(); }

  mutable std::atomic<int> failedReads{0};

 private:
  std::function<void()> refuse_;
  mutable std::atomic<bool> refused_{false};
};

// Where the read behind the first cannot have a netlink socket (a sandbox
// that refuses it, no descriptor left), nor the reads after it, the table is
// the first read's: every socket that stayed, once, and no error.
TEST(LinuxLibrary, ATableWhoseLaterReadsHaveNoSocketIsTheFirstReads) {
  const struct {
    const char* name;
    bool everyDescriptorTaken;
    std::function<bool()> refuse;
  } cases[] = {
      {"refused by a sandbox", false,
       [] { return testing::refuseSystemCall(SYS_socket, EPERM, AF_NETLINK); }},
      {"no descriptor left", true,
       [] {
         // The first read's socket is the last descriptor, and past the
         // limit: once it closes, no read has one either.
         const int free = open("/dev/null", O_RDONLY | O_CLOEXEC);
         close(free);
         rlimit files{};
         getrlimit(RLIMIT_NOFILE, &files);
         files.rlim_cur = static_cast<rlim_t>(free - 1);
         return setrlimit(RLIMIT_NOFILE, &files) == 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef IPHELPER_SANITIZED
    // The sanitizers' own checks need descriptors of their own.
    if (c.everyDescriptorTaken) continue;
#endif
    const int status = inChild([&c] {
      if (newNetwork() < 0) return 76;
      // More sockets than one datagram holds, so that the read behind starts.
      std::vector<testing::Socket> stable;
      stable.reserve(1000);
      std::vector<int> seen(65536, 0);
      for (int i = 0; i < 1000; ++i) stable.push_back(bound(AF_INET, SOCK_DGRAM, "127.0.0.1"));
      bool refused = true;
      const LaterSocketsRefused source([&] { refused = c.refuse(); });
      const int e = read::NetlinkReader(source)
                        .read(
                            {AF_INET, IPPROTO_UDP, Sockets::all},
                            [&](const SocketRecord& s) { ++seen[s.localPort]; },
                            [&] { std::fill(seen.begin(), seen.end(), 0); })
                        .error;
      if (!refused) return 77;
      if (e != 0) return 10;
      if (source.failedReads == 0) return 11;  // the read behind had its socket
      for (const auto& s : stable) {
        if (seen[localPort(s)] != 1) return 12;
      }
      return 0;
    });
    if (status == 76) GTEST_SKIP() << "no network namespaces here";
    if (status == 77) GTEST_SKIP() << "no seccomp filter here";
    EXPECT_EQ(status, 0);
  }
}

// In a sandbox that refuses the netlink socket (as seccomp filters answer
// calls they do not list), the tables come from /proc/net.
TEST(LinuxLibrary, ASandboxThatRefusesNetlinkGetsTheTablesFromProcNet) {
  const struct {
    long call;
    std::optional<std::uint32_t> firstArgument;
    int error;
  } refusals[] = {
      {SYS_socket, AF_NETLINK, EPERM},
      {SYS_socket, AF_NETLINK, EACCES},
      {SYS_socket, AF_NETLINK, EAFNOSUPPORT},  // systemd's RestrictAddressFamilies=
      {SYS_sendto, {}, EPERM},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(std::to_string(refusal.call) + " " + std::to_string(refusal.error));
    const int status = inChild([&refusal] {
      // A namespace of its own: in the machine's, sockets of other programs
      // come and go beside the read, and /proc/net's text can skip one that stayed.
      if (newNetwork() < 0) return 76;
      const auto own = bound(AF_INET, SOCK_DGRAM, "127.0.0.1");
      const auto tcp = bound(AF_INET6, SOCK_STREAM, "::1");
      auto [iph, err] = iphelper::New();
      if (err) return 10;
      if (!testing::refuseSystemCall(refusal.call, refusal.error, refusal.firstArgument)) return 77;
      const auto udp = iph->GetTables(UDP, IPv4);
      const std::string port = std::to_string(localPort(own));
      if (udp.err || !has(texts(udp.listeners), pidText() + "127.0.0.1:" + port + " <> <nil>:0"))
        return 11;
      const auto tcp6 = iph->GetTables(TCP, IPv6);
      if (tcp6.err || !has(texts(tcp6.listeners),
                           pidText() + "::1:" + std::to_string(localPort(tcp)) + " <> <nil>:0"))
        return 12;
      return 0;
    });
    if (status == 76) GTEST_SKIP() << "no network namespaces here";
    if (status == 77) GTEST_SKIP() << "no seccomp filter here";
    EXPECT_EQ(status, 0);
  }
}

}  // namespace
}  // namespace iphelper::platform::library
