// The module against the system's own iphlpapi.dll (Wine's, where these run).

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <iphelper/namespaces.h>

#include "platform/network_namespaces.h"
#include "platform/syslib.h"
#include "platform/syslib_windows.h"
#include "process/iphelper/internal.h"

namespace iphelper {
namespace {

TEST(WindowsLibrary, NewNamesTheFirstEntryPointThatTheSystemLacks) {
  // Wine's iphlpapi.dll has the table calls but not the owner-module entry points.
  const auto [iph, err] = New();
  EXPECT_EQ(iph, nullptr);
  EXPECT_EQ(err.text(),
            "could find proc GetOwnerModuleFromTcpEntry: Failed to find "
            "GetOwnerModuleFromTcpEntry procedure in iphlpapi.dll: " +
                platform::systemErrorText(abi::errorProcNotFound));
}

TEST(WindowsLibrary, LoadsOnlyFromTheSystemDirectory) {
  platform::SystemLibrary missing("no-such-library.dll");
  EXPECT_EQ(missing.load().text(), platform::systemErrorText(abi::errorModNotFound));
  platform::SystemLibrary kernel32("kernel32.dll");
  EXPECT_FALSE(kernel32.load());
}

TEST(WindowsLibrary, SystemErrorTextsComeFromTheMessageTableWithoutLineEnds) {
  // The wording is the system's own (Wine's differs from Windows'), so only its shape is fixed.
  for (std::uint32_t code : {0u, 5u, 87u, 122u, 127u}) {
    SCOPED_TRACE(code);
    const std::string text = platform::systemErrorText(code);
    EXPECT_FALSE(text.empty());
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.back(), '\r');
    EXPECT_FALSE(text.starts_with("winapi error #"));
  }
  EXPECT_EQ(platform::systemErrorText(0x7ffffff0), "winapi error #2147483632");
}

// A message table that has only what the case gives.
struct MessageCase {
  const char* name;
  const wchar_t* english;   // nullptr: no message in US English
  const wchar_t* standard;  // nullptr: none in the default language either
  std::string text;
};
const MessageCase* messages = nullptr;

std::uint32_t lookUp(std::uint32_t, std::uint32_t language, wchar_t* out, std::uint32_t size) {
  const wchar_t* message = language == 0x409 ? messages->english : messages->standard;
  if (message == nullptr) return 0;
  const std::wstring text(message);
  if (text.size() >= size) return 0;
  std::copy(text.begin(), text.end(), out);
  return static_cast<std::uint32_t>(text.size());
}

TEST(WindowsLibrary, SystemErrorTextFallsBackToTheDefaultLanguageThenToTheNumber) {
  const MessageCase cases[] = {
      {"English first", L"Access is denied.\r\n", L"Zugriff verweigert.\r\n", "Access is denied."},
      {"default language", nullptr, L"Acc\u00e8s refus\u00e9.\r\n", "Acc\xc3\xa8s refus\xc3\xa9."},
      {"neither", nullptr, nullptr, "winapi error #5"},
      {"line ends only", L"\r\n", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    messages = &c;
    EXPECT_EQ(platform::internal::systemErrorText(abi::errorAccessDenied, lookUp), c.text);
  }
}

TEST(WindowsLibrary, OwnerOfTheTestsOwnProcessIsItsExecutable) {
  const Owner self = OwnerOf(GetCurrentProcessId());
  EXPECT_FALSE(self.err) << self.err.text();
  EXPECT_EQ(self.name, "iphelper_windows_test.exe");
  EXPECT_TRUE(self.path.ends_with("\\iphelper_windows_test.exe")) << self.path;
  EXPECT_EQ(OwnerOf(0).err.text(), "pid 0 names no process");
  EXPECT_EQ(OwnerOf(0xFFFFFFFC).err.text(), "no process has pid 4294967292");
  // Windows ignores a pid's low two bits when it opens a process: the test's
  // own pid with them set names no process rather than the test.
  for (const DWORD lowBits : {1u, 2u, 3u}) {
    const std::uint32_t withBits = GetCurrentProcessId() | lowBits;
    SCOPED_TRACE(withBits);
    EXPECT_EQ(OwnerOf(withBits).err.text(), "no process has pid " + std::to_string(withBits));
  }
}

TEST(WindowsLibrary, OwnersOfGivesWhatOwnerOfGivesForEachPid) {
  const std::uint32_t self = GetCurrentProcessId();
  // Pid 0, low bits, the test itself (twice) and a pid that names no process:
  // none of them comes or goes while the test runs.
  const std::vector<std::uint32_t> pids = {0, self | 1, self, 0xFFFFFFFC, self, self | 3};
  const std::vector<Owner> owners = OwnersOf(pids);
  ASSERT_EQ(owners.size(), pids.size());
  for (std::size_t i = 0; i < pids.size(); ++i) {
    SCOPED_TRACE(pids[i]);
    const Owner one = OwnerOf(pids[i]);
    EXPECT_EQ(owners[i].name, one.name);
    EXPECT_EQ(owners[i].path, one.path);
    EXPECT_EQ(owners[i].err.text(), one.err.text());
  }
  EXPECT_EQ(owners[2].name, "iphelper_windows_test.exe");
  EXPECT_EQ(owners[4].name, "iphelper_windows_test.exe");
  EXPECT_EQ(owners[1].err.text(), "no process has pid " + std::to_string(self | 1));
  EXPECT_TRUE(OwnersOf({}).empty());
}

// The system's entry points, with stand-ins for the four owner-module entry
// points that the module requires but never calls (Wine lacks them).
class TableCallsOnly final : public platform::LibraryLoader {
 public:
  Loaded load(std::string_view name) const override { return platform::systemLoader().load(name); }
  Found find(void* handle, std::string_view name) const override {
    if (!name.starts_with("GetOwnerModuleFrom")) return platform::systemLoader().find(handle, name);
    return {[](platform::Word, platform::Word, platform::Word, platform::Word, platform::Word,
               platform::Word) -> platform::Word { return abi::errorNotSupported; },
            0};
  }
};

class Winsock : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  }
  void TearDown() override {
    for (SOCKET s : sockets) closesocket(s);
    WSACleanup();
  }
  std::vector<SOCKET> sockets;
};

TEST_F(Winsock, ReadsALargeTcpTableFromTheSystem) {
  std::set<std::string> expected;
  for (int i = 0; i < 300; ++i) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(s, INVALID_SOCKET);
    sockets.push_back(s);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(s, 4), 0);
    int length = sizeof address;
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&address), &length), 0);
    expected.insert(" 127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + " <> <nil>:0");
  }
  const TableCallsOnly loader;
  const auto [iph, openErr] = newWithLoader(loader);
  ASSERT_FALSE(openErr) << openErr.text();
  const auto [connections, listeners, err] = iph->GetTables(TCP, IPv4);
  ASSERT_FALSE(err) << err.text();
  for (const auto& entry : listeners) {
    const std::string text = entry.String();
    expected.erase(text.substr(text.find(' ')));  // the pid aside: Wine reports 0 for most
  }
  EXPECT_TRUE(expected.empty()) << expected.size() << " listeners missing, such as "
                                << *expected.begin();
}

// The machine has one table: one namespace, its own, whose tables are the
// system's; any other namespace is an error, and so is a process's service.
TEST_F(Winsock, TheMachineIsTheOneNetworkNamespace) {
  const auto [list, err] = ListNetworkNamespaces();
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(list.size(), 1U);
  const NetworkNamespace& machine = list.front();
  EXPECT_TRUE(machine.caller);
  EXPECT_EQ(machine.device, 0U);
  EXPECT_EQ(machine.inode, 0U);
  EXPECT_EQ(machine.id, 0U);
  EXPECT_EQ(machine.name, "");
  EXPECT_EQ(machine.path, "");
  EXPECT_EQ(machine.pid, 0);
  for (const char* what : {"blue", "1234", "C:\\netns\\blue", ""}) {
    SCOPED_TRACE(what);
    EXPECT_EQ(FindNetworkNamespace(what).err.text(), platform::noNamespaces);
  }
  EXPECT_TRUE(ServiceOf(GetCurrentProcessId()).err);
  EXPECT_EQ(ServicesOf(std::vector<std::uint32_t>{GetCurrentProcessId()}).size(), 1U);

  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(s, INVALID_SOCKET);
  sockets.push_back(s);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(s, 4), 0);
  int length = sizeof address;
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const TableCallsOnly loader;  // the system's library: no namespace entry point
  const auto [iph, openErr] = newWithLoader(loader);
  ASSERT_FALSE(openErr) << openErr.text();
  NetworkNamespace other;
  other.inode = 4026532172;
  other.name = "blue";
  const std::vector<NetworkNamespace> asked = {machine, other};
  const auto snapshots = TakeSnapshots(*iph, asked);
  ASSERT_EQ(snapshots.size(), 2U);
  EXPECT_FALSE(snapshots[0].err) << snapshots[0].err.text();
  const auto& tcp4 = snapshots[0].snapshot.tables[0];
  EXPECT_FALSE(tcp4.err) << tcp4.err.text();
  const std::string port = ":" + std::to_string(ntohs(address.sin_port)) + " <> <nil>:0";
  EXPECT_TRUE(std::any_of(tcp4.listeners.begin(), tcp4.listeners.end(),
                          [&](const connectionEntry& e) { return e.String().ends_with(port); }));
  EXPECT_EQ(snapshots[1].err.text(), platform::noNamespaces);
}

}  // namespace
}  // namespace iphelper
