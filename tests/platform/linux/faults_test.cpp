// The Linux library when the kernel's tables fail or misbehave, through
// stand-ins for sock_diag and /proc/net.

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/iphlpapi.h"
#include "process/iphelper/iphelper.h"
#include "tests/process/iphelper/entry_texts.h"

namespace iphelper::platform::kernel {
namespace {

// What the stand-ins hand out; plain functions reach it through this.
struct Script {
  SocketRecords dumped;
  int dumpError = 0;
  SocketRecords procNet;
  int procNetError = 0;
  int dumps = 0, procNetReads = 0;
  SocketRecords fromSecondDump = {};  // added to `dumped` by every dump after the first
};
Script* script = nullptr;

int fakeDump(std::uint8_t, std::uint8_t, const std::function<void(const SocketRecord&)>& each) {
  ++script->dumps;
  for (const auto& s : script->dumped) each(s);
  if (script->dumps > 1) {
    for (const auto& s : script->fromSecondDump) each(s);
  }
  return script->dumpError;
}

ProcNetResult fakeProcNet(std::string_view) {
  ++script->procNetReads;
  return {script->procNet, script->procNetError};
}

// A socket on 127.0.0.1; inodes this high belong to no process here, so the
// owner is 0.
SocketRecord socket4(std::uint16_t port, std::uint8_t state, std::uint32_t inode,
                     std::uint16_t remotePort = 0) {
  SocketRecord s;
  s.local = {127, 0, 0, 1};
  s.remote = {127, 0, 0, static_cast<std::uint8_t>(remotePort ? 2 : 0)};
  s.localPort = port;
  s.remotePort = remotePort;
  s.state = state;
  s.inode = inode;
  return s;
}

constexpr std::uint8_t listen = 10, established = 1, timeWait = 6;
constexpr std::uint32_t noOwner = 0xfffffff0;

using iphelper::testing::texts;

using Texts = std::vector<std::string>;

// The stand-ins' tables are the only ones: in a network namespace of its own
// (as root) no socket of another process is held in this one, so none is
// missing from them.
class OwnNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    if (geteuid() == 0) {
      ASSERT_EQ(unshare(CLONE_NEWNET), 0);
    }
  }
};
const auto* const ownNetwork = ::testing::AddGlobalTestEnvironment(new OwnNetwork);

// A TCP socket of this process on 127.0.0.1, listening or not even bound.
struct HeldSocket {
  explicit HeldSocket(bool listening) : fd(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (listening) {
      EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      EXPECT_EQ(::listen(fd, 1), 0);
      EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length), 0);
    }
    port = ntohs(a.sin_port);
    struct stat st {};
    EXPECT_EQ(fstat(fd, &st), 0);
    inode = static_cast<std::uint32_t>(st.st_ino);
  }
  ~HeldSocket() { close(fd); }
  HeldSocket(const HeldSocket&) = delete;
  HeldSocket& operator=(const HeldSocket&) = delete;
  int fd;
  std::uint16_t port = 0;
  std::uint32_t inode = 0;
};

TEST(KernelFaults, FallBackOrFailWholeNeverWithAPartTable) {
  const SocketRecords two = {socket4(22, listen, noOwner),
                             socket4(40000, established, noOwner + 1, 22)};
  const Texts twoTexts = {"PID=0 127.0.0.1:40000 <> 127.0.0.2:22", "PID=0 127.0.0.1:22 <> <nil>:0"};
  const struct {
    const char* name;
    Script script;
    Texts entries;
    std::string error;  // "" for success
  } cases[] = {
      {"dump answers", {two, 0, {}, 0}, twoTexts, ""},
      {"no diagnostics for the protocol: /proc/net", {{}, ENOENT, two, 0}, twoTexts, ""},
      {"no sock_diag at all: /proc/net", {{}, EPROTONOSUPPORT, two, 0}, twoTexts, ""},
      {"half a dump, then no diagnostics: /proc/net alone",
       {two, EOPNOTSUPP, {two[0]}, 0},
       {"PID=0 127.0.0.1:22 <> <nil>:0"},
       ""},
      {"/proc/net unreadable too", {{}, ENOENT, {}, EACCES}, {}, systemErrorText(5)},
      {"/proc/net malformed", {{}, ENOENT, {}, EPROTO}, {}, systemErrorText(31)},
      {"refused half way", {two, EACCES, {}, 0}, {}, systemErrorText(5)},
      {"out of memory", {{}, ENOMEM, {}, 0}, {}, systemErrorText(8)},
      {"malformed reply", {two, EPROTO, {}, 0}, {}, systemErrorText(31)},
      {"truncated datagram", {{}, EMSGSIZE, {}, 0}, {}, systemErrorText(31)},
  };
  auto [iph, err] = iphelper::New();
  ASSERT_FALSE(err);
  const KernelTables fakes{fakeDump, fakeProcNet};
  const ScopedKernelTables scoped(fakes);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s = c.script;
    script = &s;
    const auto tables = iph->GetTables(iphelper::TCP, iphelper::IPv4);
    if (c.error.empty()) {
      EXPECT_FALSE(tables.err) << tables.err.text();
      EXPECT_EQ(texts(tables), c.entries);
    } else {
      EXPECT_EQ(tables.err.text(), "unexpected error: " + c.error);
      EXPECT_TRUE(texts(tables).empty());
    }
  }
  script = nullptr;
}

TEST(KernelFaults, ASocketSeenTwiceIsListedOnce) {
  Script s;
  s.dumped = {socket4(22, listen, noOwner), socket4(5000, timeWait, 0, 80),
              socket4(22, listen, noOwner),    // the same inode again
              socket4(5000, timeWait, 0, 80),  // the same TIME_WAIT pair again
              socket4(5001, timeWait, 0, 80)};
  script = &s;
  auto [iph, err] = iphelper::New();
  ASSERT_FALSE(err);
  const KernelTables fakes{fakeDump, fakeProcNet};
  const ScopedKernelTables scoped(fakes);
  EXPECT_EQ(texts(iph->GetTables(iphelper::TCP, iphelper::IPv4)),
            (Texts{"PID=0 127.0.0.1:5000 <> 127.0.0.2:80", "PID=0 127.0.0.1:5001 <> 127.0.0.2:80",
                   "PID=0 127.0.0.1:22 <> <nil>:0"}));
  EXPECT_EQ(s.dumps, 1);
  script = nullptr;
}

// A dump that resumes after a change in a hash bucket can skip a socket that
// stays: a socket that this process holds and that the first dump left out is
// looked for in more reads; a held socket in no table (not bound) costs two
// more reads and is not listed.
TEST(KernelFaults, AHeldSocketThatADumpLeftOutIsLookedForAgain) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a network namespace of its own";
  const HeldSocket skipped(true);
  const HeldSocket unbound(false);
  Script s;
  // An inode that no earlier scan has seen, so the owners are scanned anew,
  // after this test's sockets were made.
  s.dumped = {socket4(22, listen, noOwner + 7), socket4(5000, timeWait, 0, 80)};
  s.fromSecondDump = {socket4(skipped.port, listen, skipped.inode)};
  script = &s;
  auto [iph, err] = iphelper::New();
  ASSERT_FALSE(err);
  const KernelTables fakes{fakeDump, fakeProcNet};
  const ScopedKernelTables scoped(fakes);
  const std::string found = "PID=" + std::to_string(getpid()) +
                            " 127.0.0.1:" + std::to_string(skipped.port) + " <> <nil>:0";
  EXPECT_EQ(
      texts(iph->GetTables(iphelper::TCP, iphelper::IPv4)),
      (Texts{"PID=0 127.0.0.1:5000 <> 127.0.0.2:80", "PID=0 127.0.0.1:22 <> <nil>:0", found}));
  EXPECT_EQ(s.dumps, 4);  // the second finds the skipped socket, two more nothing more

  s.fromSecondDump.clear();
  s.dumps = 0;
  EXPECT_EQ(texts(iph->GetTables(iphelper::TCP, iphelper::IPv4)),
            (Texts{"PID=0 127.0.0.1:5000 <> 127.0.0.2:80", "PID=0 127.0.0.1:22 <> <nil>:0"}));
  EXPECT_EQ(s.dumps, 3);
  script = nullptr;
}

TEST(KernelFaults, ATableThatDidNotFitIsNotDumpedAgainForTheRetry) {
  Script s;
  for (std::uint16_t p = 1; p <= 300; ++p) s.dumped.push_back(socket4(p, listen, 0));
  script = &s;
  auto [iph, err] = iphelper::New();
  ASSERT_FALSE(err);
  const KernelTables fakes{fakeDump, fakeProcNet};
  const ScopedKernelTables scoped(fakes);
  EXPECT_EQ(iph->GetTables(iphelper::TCP, iphelper::IPv4).listeners.size(), 300u);
  EXPECT_EQ(s.dumps, 1);  // 7204 bytes: 122 for the first 4096, then the same table
  script = nullptr;
}

}  // namespace
}  // namespace iphelper::platform::kernel
