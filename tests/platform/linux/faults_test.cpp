// The Linux library when the kernel's tables fail or misbehave, through
// stand-ins for sock_diag and /proc/net.

#include <netinet/in.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/iphlpapi.h"
#include "process/iphelper/iphelper.h"

namespace platform::kernel {
namespace {

// What the stand-ins hand out; plain functions reach it through this.
struct Script {
  SocketRecords dumped;
  int dumpError = 0;
  SocketRecords procNet;
  int procNetError = 0;
  int dumps = 0, procNetReads = 0;
};
Script* script = nullptr;

int fakeDump(std::uint8_t, std::uint8_t, const std::function<void(const SocketRecord&)>& each) {
  ++script->dumps;
  for (const auto& s : script->dumped) each(s);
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

std::vector<std::string> texts(const iphelper::Tables& t) {
  std::vector<std::string> out;
  for (const auto* list : {&t.connections, &t.listeners}) {
    for (const auto& e : *list) out.push_back(e.String());
  }
  return out;
}

using Texts = std::vector<std::string>;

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
}  // namespace platform::kernel
