// The TCP state, protocol and scope ids of real sockets in a network namespace
// of the test's own, as the module reports them and as ss sees the same
// sockets.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/library/iphlpapi.h"
#include "platform/linux/library/kernel_source.h"
#include "process/iphelper/internal.h"
#include "tests/support/loopback.h"

namespace iphelper {
namespace {

// A quiet network of the test's own: loopback, and a veth pair whose far end
// answers nothing, with a link-local address that needs no address check.
class QuietNetwork : public ::testing::Environment {
 public:
  // Runs once, before the first test. Without root it leaves the process in the network it came
  // from, and the tests repeat the same check and skip themselves, so none of them opens sockets
  // in the machine's own network.
  void SetUp() override {
    if (geteuid() != 0) return;
    ASSERT_EQ(unshare(CLONE_NEWNET), 0);
    // The commands run in a child, which inherits the new namespace. Loopback starts down there
    // and has to be raised. Both ends of the pair must be up for v0 to have a carrier, and `nodad`
    // makes fe80::1 usable at once, where a tentative address would refuse a bind.
    ASSERT_EQ(std::system("ip link set lo up && "
                          "ip link add v0 type veth peer name v1 && "
                          "ip addr add 192.0.2.1/24 dev v0 && "
                          "ip addr add fe80::1/64 dev v0 nodad && "
                          "ip link set v0 up && ip link set v1 up"),
              0);
  }
};
// The registration is a side effect of initialising this variable, before the tests are run.
// GoogleTest owns the object from then on and deletes it.
const auto* const quietNetwork = ::testing::AddGlobalTestEnvironment(new QuietNetwork);

using testing::accepted;
using testing::bound;
using testing::connected;
using testing::localPort;
using testing::Socket;

// A connected pair over loopback: the connecting end and the accepted one.
std::pair<Socket, Socket> connectedPair(const Socket& listener) {
  // One thread is enough, since the kernel completes the handshake and queues the connection
  // before anyone accepts it. The two ends belong together only if no other connection is waiting
  // at the listener.
  Socket client = connected(AF_INET, "127.0.0.1", localPort(listener));
  return {std::move(client), accepted(listener)};
}

// ss's state of each IPv4 TCP socket by its local port, in the module's names.
std::multimap<std::uint16_t, std::string> statesThatSsSees() {
  const std::map<std::string, std::string> names = {
      {"LISTEN", "LISTEN"},         {"ESTAB", "ESTABLISHED"},    {"SYN-SENT", "SYN_SENT"},
      {"CLOSE-WAIT", "CLOSE_WAIT"}, {"FIN-WAIT-2", "FIN_WAIT2"}, {"TIME-WAIT", "TIME_WAIT"},
      {"FIN-WAIT-1", "FIN_WAIT1"},  {"LAST-ACK", "LAST_ACK"},    {"SYN-RECV", "SYN_RCVD"},
  };
  std::multimap<std::uint16_t, std::string> states;
  // The -n option keeps ports numeric, which the parsing below needs; -a adds the sockets that are
  // not established, and -H drops the header line.
  FILE* ss = popen("ss -4tanH", "r");
  char line[512];
  while (ss != nullptr && fgets(line, sizeof line, ss) != nullptr) {
    char state[32], local[128];
    // The two queue columns are skipped and do not count as conversions, so a usable line gives 2.
    // The widths leave one byte for the terminator in each buffer.
    if (std::sscanf(line, "%31s %*s %*s %127s", state, local) != 2) continue;
    const std::string endpoint = local;
    const auto port =
        static_cast<std::uint16_t>(std::stoul(endpoint.substr(endpoint.rfind(':') + 1)));
    // A state without an entry in `names` keeps ss's spelling, so it shows up in the comparison
    // rather than being lost.
    states.emplace(port, names.contains(state) ? names.at(state) : state);
  }
  if (ss != nullptr) pclose(ss);
  return states;
}

// The running kernel without socket diagnostics: every table from /proc/net.
class ProcNetOnly final : public platform::base::SocketSource {
 public:
  // Fails at once without calling back, with the error of a kernel that lacks the protocol, so the
  // library has to turn to `procNet`. The other methods pass straight to the running kernel's
  // source, which leaves the way of reading as the only difference.
  platform::kernel::DumpResult dump(
      std::uint8_t, std::uint8_t, platform::kernel::Sockets,
      const std::function<void(const platform::kernel::SocketRecord&)>&) const override {
    return {EPROTONOSUPPORT};
  }
  platform::kernel::ProcNetResult procNet(std::string_view name) const override {
    return platform::library::kernelSource().procNet(name);
  }
  platform::base::ScanResult scanOwners() const override {
    return platform::library::kernelSource().scanOwners();
  }
  bool stillHeld(std::span<const platform::base::OwnerMap::Holder> holders) const override {
    return platform::library::kernelSource().stillHeld(holders);
  }
  std::uint64_t network() const override { return platform::library::kernelSource().network(); }
};

// The IPv4 TCP table: through the module from sock_diag, or through a
// library over /proc/net alone.
Tables tcp4Table(bool fromProcNet) {
  if (!fromProcNet) {
    const auto [iph, err] = New();
    if (err) return {{}, {}, err};
    return iph->GetTables(TCP, IPv4);
  }
  const ProcNetOnly source;
  platform::library::KernelLibrary library(source);
  std::uint32_t size = 0;
  std::vector<std::uint8_t> buffer;
  // Starts as "buffer too small" so that the loop is entered. The first call passes null and size
  // 0 and learns the size; the next passes a buffer of that size. A table that grows in between is
  // answered with the same code and a new size, for at most 10 calls.
  std::uint32_t code = abi::errorInsufficientBuffer;
  for (int call = 0; call < 10 && code == abi::errorInsufficientBuffer; ++call) {
    buffer.resize(size);
    code = library.tcpTable(buffer.empty() ? nullptr : buffer.data(), &size, 0, abi::afInet,
                            abi::tcpTableOwnerPidAll, 0);
  }
  if (code != abi::errorSuccess) return {{}, {}, Error("table call failed")};
  return decodeTable(TCP, IPv4, buffer);
}

// The map points into `tables`, which must therefore outlive it and stay unchanged; a temporary
// passed here would leave dangling pointers.
std::multimap<std::uint16_t, const connectionEntry*> byLocalPort(const Tables& tables) {
  std::multimap<std::uint16_t, const connectionEntry*> entries;
  for (const auto* list : {&tables.connections, &tables.listeners}) {
    for (const auto& e : *list) entries.emplace(e.LocalPort(), &e);
  }
  return entries;
}

TEST(TcpState, RealSocketsInEachStateAsSsSeesThem) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a network namespace of its own";
  const Socket listener = bound(AF_INET, SOCK_STREAM, "127.0.0.1");
  auto [established, acceptedEnd] = connectedPair(listener);
  // This end closed its sending side, the peer did not: FIN_WAIT2 and CLOSE_WAIT.
  auto [finWait2, closeWait] = connectedPair(listener);
  ASSERT_EQ(shutdown(finWait2.fd(), SHUT_WR), 0);
  // Both closed, this end first: TIME_WAIT.
  auto [timeWait, peer] = connectedPair(listener);
  // Read while the descriptor is still open: the next line closes it, and what remains in
  // TIME_WAIT can no longer be asked for its port.
  const std::uint16_t timeWaitPort = localPort(timeWait);
  timeWait = Socket();
  // Gives the first FIN time to arrive before the peer closes. TIME_WAIT falls to the end that
  // closes first, and two closes that cross would take both ends through other states.
  usleep(50'000);
  peer = Socket();
  // A peer behind the veth pair that answers nothing: SYN_SENT.
  const Socket synSent(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  socklen_t length = 0;
  const auto silent = testing::address(AF_INET, "192.0.2.2", 9, length);
  // The socket does not block, so connect returns at once with EINPROGRESS while the SYN goes
  // unanswered. A blocking one would hold the test here until the attempt timed out.
  ASSERT_NE(connect(synSent.fd(), reinterpret_cast<const sockaddr*>(&silent), length), 0);
  ASSERT_EQ(errno, EINPROGRESS);
  usleep(100'000);

  const struct {
    const char* name;
    std::uint16_t port;
    TcpState state;
    const char* text;
  } cases[] = {
      {"listener", localPort(listener), TcpState::Listen, "LISTEN"},
      {"established", localPort(established), TcpState::Established, "ESTABLISHED"},
      {"fin wait 2", localPort(finWait2), TcpState::FinWait2, "FIN_WAIT2"},
      {"close wait", localPort(closeWait), TcpState::CloseWait, "CLOSE_WAIT"},
      {"time wait", timeWaitPort, TcpState::TimeWait, "TIME_WAIT"},
      {"syn sent", localPort(synSent), TcpState::SynSent, "SYN_SENT"},
  };
  // Read once and compared with both ways of reading, so the sockets have to keep their states
  // until the loop ends.
  const auto ss = statesThatSsSees();
  for (const bool fromProcNet : {false, true}) {
    SCOPED_TRACE(fromProcNet ? "/proc/net" : "sock_diag");
    const Tables tables = tcp4Table(fromProcNet);
    ASSERT_FALSE(tables.err) << tables.err.text();
    const auto entries = byLocalPort(tables);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // The accepted ends share the listener's port: the one in the case's state counts.
      std::vector<std::string> ours, theirs;
      bool found = false;
      // The listener's port has three entries: the listener itself, the accepted end still
      // established and the one in CLOSE_WAIT. `found` asks for the case's own state, while `ours`
      // gathers the three for the comparison with ss.
      for (auto [it, end] = entries.equal_range(c.port); it != end; ++it) {
        ours.emplace_back(StateName(it->second->State()));
        if (it->second->State() == c.state) {
          found = true;
          EXPECT_EQ(it->second->Protocol(), TCP);
          EXPECT_EQ(StateName(it->second->State()), c.text);
        }
      }
      for (auto [it, end] = ss.equal_range(c.port); it != end; ++it) theirs.push_back(it->second);
      EXPECT_TRUE(found) << "module: " << ::testing::PrintToString(ours);
      // Sockets that share a port come in no agreed order from the two sides, so both lists are
      // sorted before they are compared.
      std::sort(ours.begin(), ours.end());
      std::sort(theirs.begin(), theirs.end());
      EXPECT_EQ(ours, theirs);
    }
  }
}

TEST(TcpState, UdpEndpointsHaveNone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a network namespace of its own";
  const Socket udp = bound(AF_INET, SOCK_DGRAM, "127.0.0.1");
  const auto [iph, openErr] = New();
  ASSERT_FALSE(openErr);
  const Tables tables = iph->GetTables(UDP, IPv4);
  // Exactly one, because the namespace is the test's own and this is the only UDP socket open in
  // it.
  ASSERT_EQ(tables.listeners.size(), 1u);
  EXPECT_EQ(tables.listeners[0].LocalPort(), localPort(udp));
  EXPECT_EQ(tables.listeners[0].State(), TcpState::None);
  EXPECT_EQ(tables.listeners[0].Protocol(), UDP);
  EXPECT_EQ(StateName(tables.listeners[0].State()), "");
}

TEST(ScopeId, LinkLocalSocketsCarryTheirInterfaceAndOthersZero) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a network namespace of its own";
  const unsigned v0 = if_nametoindex("v0");
  ASSERT_NE(v0, 0u);
  // Linux refuses to bind a link-local address without an interface, so the scope id is needed for
  // the socket to exist at all, and it is the value expected back from the table.
  const Socket tcpLinkLocal = bound(AF_INET6, SOCK_STREAM, "fe80::1", {.scopeId = v0});
  const Socket tcpLoopback = bound(AF_INET6, SOCK_STREAM, "::1");
  const Socket udpLinkLocal = bound(AF_INET6, SOCK_DGRAM, "fe80::1", {.scopeId = v0});
  const Socket udpLoopback = bound(AF_INET6, SOCK_DGRAM, "::1");
  const auto [iph, openErr] = New();
  ASSERT_FALSE(openErr);
  const Tables tcp = iph->GetTables(TCP, IPv6);
  const Tables udp = iph->GetTables(UDP, IPv6);
  const struct {
    const char* name;
    const Tables& tables;
    std::uint16_t port;
    std::uint32_t scope;
  } cases[] = {
      {"tcp fe80::1", tcp, localPort(tcpLinkLocal), v0},
      {"tcp ::1", tcp, localPort(tcpLoopback), 0},
      {"udp fe80::1", udp, localPort(udpLinkLocal), v0},
      {"udp ::1", udp, localPort(udpLoopback), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto entries = byLocalPort(c.tables);
    ASSERT_EQ(entries.count(c.port), 1u);
    const connectionEntry& e = *entries.find(c.port)->second;
    EXPECT_EQ(e.LocalScopeId(), c.scope);
    // None of these sockets is connected, so there is no remote address for a scope to belong to.
    EXPECT_EQ(e.RemoteScopeId(), 0u);
  }
}

}  // namespace
}  // namespace iphelper
