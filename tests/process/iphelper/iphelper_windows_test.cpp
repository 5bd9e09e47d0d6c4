// The module against the system's own iphlpapi.dll (Wine's, where these run).

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h.
#include <iphlpapi.h>
#include <tcpestats.h>

#include <cstddef>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <iphelper/namespaces.h>
#include <iphelper/statistics.h>

#include "platform/network_namespaces.h"
#include "platform/syslib.h"
#include "platform/syslib_windows.h"
#include "process/iphelper/internal.h"

namespace iphelper {
namespace {

// The interface's numbers as the Windows SDK's headers have them.
template <class Row, class Mib>
constexpr bool sameRow = Row::size == sizeof(Mib);
// These checks run at compile time: if an offset or size in abi differs from the SDK's structure,
// the build stops instead of a row being read at the wrong place. Size matters as much as the
// offsets, since a table is an array of rows: with 24 bytes a row, the third starts 48 bytes after
// the first.
static_assert(sameRow<abi::TcpRow, MIB_TCPROW_OWNER_PID> &&
              abi::TcpRow::state == offsetof(MIB_TCPROW_OWNER_PID, dwState) &&
              abi::TcpRow::localAddr == offsetof(MIB_TCPROW_OWNER_PID, dwLocalAddr) &&
              abi::TcpRow::localPort == offsetof(MIB_TCPROW_OWNER_PID, dwLocalPort) &&
              abi::TcpRow::remoteAddr == offsetof(MIB_TCPROW_OWNER_PID, dwRemoteAddr) &&
              abi::TcpRow::remotePort == offsetof(MIB_TCPROW_OWNER_PID, dwRemotePort) &&
              abi::TcpRow::owningPid == offsetof(MIB_TCPROW_OWNER_PID, dwOwningPid));
// The IPv6 row is not the IPv4 row with wider addresses: its state comes after both endpoints,
// just before the pid, where the IPv4 row begins with it. The offsets of one cannot be reused for
// the other.
static_assert(sameRow<abi::Tcp6Row, MIB_TCP6ROW_OWNER_PID> &&
              abi::Tcp6Row::localAddr == offsetof(MIB_TCP6ROW_OWNER_PID, ucLocalAddr) &&
              abi::Tcp6Row::localScopeId == offsetof(MIB_TCP6ROW_OWNER_PID, dwLocalScopeId) &&
              abi::Tcp6Row::localPort == offsetof(MIB_TCP6ROW_OWNER_PID, dwLocalPort) &&
              abi::Tcp6Row::remoteAddr == offsetof(MIB_TCP6ROW_OWNER_PID, ucRemoteAddr) &&
              abi::Tcp6Row::remoteScopeId == offsetof(MIB_TCP6ROW_OWNER_PID, dwRemoteScopeId) &&
              abi::Tcp6Row::remotePort == offsetof(MIB_TCP6ROW_OWNER_PID, dwRemotePort) &&
              abi::Tcp6Row::state == offsetof(MIB_TCP6ROW_OWNER_PID, dwState) &&
              abi::Tcp6Row::owningPid == offsetof(MIB_TCP6ROW_OWNER_PID, dwOwningPid));
static_assert(sameRow<abi::UdpRow, MIB_UDPROW_OWNER_PID> &&
              abi::UdpRow::localAddr == offsetof(MIB_UDPROW_OWNER_PID, dwLocalAddr) &&
              abi::UdpRow::localPort == offsetof(MIB_UDPROW_OWNER_PID, dwLocalPort) &&
              abi::UdpRow::owningPid == offsetof(MIB_UDPROW_OWNER_PID, dwOwningPid));
static_assert(sameRow<abi::Udp6Row, MIB_UDP6ROW_OWNER_PID> &&
              abi::Udp6Row::localAddr == offsetof(MIB_UDP6ROW_OWNER_PID, ucLocalAddr) &&
              abi::Udp6Row::localScopeId == offsetof(MIB_UDP6ROW_OWNER_PID, dwLocalScopeId) &&
              abi::Udp6Row::localPort == offsetof(MIB_UDP6ROW_OWNER_PID, dwLocalPort) &&
              abi::Udp6Row::owningPid == offsetof(MIB_UDP6ROW_OWNER_PID, dwOwningPid));
// The table class passed to the system decides which row layout comes back, so these constants
// belong with the row layouts checked above.
static_assert(abi::tcpTableOwnerPidListener == TCP_TABLE_OWNER_PID_LISTENER &&
              abi::tcpTableOwnerPidConnections == TCP_TABLE_OWNER_PID_CONNECTIONS &&
              abi::tcpTableOwnerPidAll == TCP_TABLE_OWNER_PID_ALL &&
              abi::udpTableOwnerPid == UDP_TABLE_OWNER_PID && abi::afInet == AF_INET &&
              abi::afInet6 == AF_INET6);

// The extended TCP statistics: the rows of the calls, the types, and the
// structures of each type read.
static_assert(sameRow<abi::TcpConnectionRow, MIB_TCPROW> &&
              abi::TcpConnectionRow::state == offsetof(MIB_TCPROW, dwState) &&
              abi::TcpConnectionRow::localAddr == offsetof(MIB_TCPROW, dwLocalAddr) &&
              abi::TcpConnectionRow::localPort == offsetof(MIB_TCPROW, dwLocalPort) &&
              abi::TcpConnectionRow::remoteAddr == offsetof(MIB_TCPROW, dwRemoteAddr) &&
              abi::TcpConnectionRow::remotePort == offsetof(MIB_TCPROW, dwRemotePort));
// Here the state comes first, unlike in the IPv6 row that carries a pid, and there is no pid at
// the end. Turning one row into the other means moving fields one by one, not copying a block.
static_assert(sameRow<abi::Tcp6ConnectionRow, MIB_TCP6ROW> &&
              abi::Tcp6ConnectionRow::state == offsetof(MIB_TCP6ROW, State) &&
              abi::Tcp6ConnectionRow::localAddr == offsetof(MIB_TCP6ROW, LocalAddr) &&
              abi::Tcp6ConnectionRow::localScopeId == offsetof(MIB_TCP6ROW, dwLocalScopeId) &&
              abi::Tcp6ConnectionRow::localPort == offsetof(MIB_TCP6ROW, dwLocalPort) &&
              abi::Tcp6ConnectionRow::remoteAddr == offsetof(MIB_TCP6ROW, RemoteAddr) &&
              abi::Tcp6ConnectionRow::remoteScopeId == offsetof(MIB_TCP6ROW, dwRemoteScopeId) &&
              abi::Tcp6ConnectionRow::remotePort == offsetof(MIB_TCP6ROW, dwRemotePort));
static_assert(abi::estatsSynOpts == TcpConnectionEstatsSynOpts &&
              abi::estatsData == TcpConnectionEstatsData &&
              abi::estatsSndCong == TcpConnectionEstatsSndCong &&
              abi::estatsPath == TcpConnectionEstatsPath &&
              abi::estatsSendBuff == TcpConnectionEstatsSendBuff &&
              abi::estatsRec == TcpConnectionEstatsRec &&
              abi::estatsObsRec == TcpConnectionEstatsObsRec &&
              abi::estatsBandwidth == TcpConnectionEstatsBandwidth &&
              abi::estatsFineRtt == TcpConnectionEstatsFineRtt &&
              abi::estatsMaximum == TcpConnectionEstatsMaximum);
// One layout stands for seven SDK structures. Each of them holds a single BOOLEAN, so the equal
// sizes are enough for six of them, and the offset is compared on the data structure alone.
static_assert(abi::EStatsRw::size == sizeof(TCP_ESTATS_DATA_RW_v0) &&
              abi::EStatsRw::size == sizeof(TCP_ESTATS_SND_CONG_RW_v0) &&
              abi::EStatsRw::size == sizeof(TCP_ESTATS_PATH_RW_v0) &&
              abi::EStatsRw::size == sizeof(TCP_ESTATS_SEND_BUFF_RW_v0) &&
              abi::EStatsRw::size == sizeof(TCP_ESTATS_REC_RW_v0) &&
              abi::EStatsRw::size == sizeof(TCP_ESTATS_OBS_REC_RW_v0) &&
              abi::EStatsRw::size == sizeof(TCP_ESTATS_FINE_RTT_RW_v0) &&
              abi::EStatsRw::enableCollection == offsetof(TCP_ESTATS_DATA_RW_v0, EnableCollection));
// Bandwidth needs a layout of its own: it has a switch for each direction, and these are
// three-valued enums, not BOOLEANs. TcpBoolOptUnchanged is -1 in the SDK, so the cast makes it
// 0xFFFFFFFF, the form an unsigned constant can hold.
static_assert(abi::EStatsBandwidthRw::size == sizeof(TCP_ESTATS_BANDWIDTH_RW_v0) &&
              abi::EStatsBandwidthRw::enableCollectionOutbound ==
                  offsetof(TCP_ESTATS_BANDWIDTH_RW_v0, EnableCollectionOutbound) &&
              abi::EStatsBandwidthRw::enableCollectionInbound ==
                  offsetof(TCP_ESTATS_BANDWIDTH_RW_v0, EnableCollectionInbound) &&
              abi::tcpBoolOptDisabled == TcpBoolOptDisabled &&
              abi::tcpBoolOptEnabled == TcpBoolOptEnabled &&
              abi::tcpBoolOptUnchanged == static_cast<std::uint32_t>(TcpBoolOptUnchanged));
static_assert(abi::EStatsDataRod::size == sizeof(TCP_ESTATS_DATA_ROD_v0) &&
              abi::EStatsDataRod::segsOut == offsetof(TCP_ESTATS_DATA_ROD_v0, SegsOut) &&
              abi::EStatsDataRod::segsIn == offsetof(TCP_ESTATS_DATA_ROD_v0, SegsIn) &&
              abi::EStatsDataRod::thruBytesAcked ==
                  offsetof(TCP_ESTATS_DATA_ROD_v0, ThruBytesAcked) &&
              abi::EStatsDataRod::thruBytesReceived ==
                  offsetof(TCP_ESTATS_DATA_ROD_v0, ThruBytesReceived));
// This structure mixes ULONG and SIZE_T members, so its offsets depend on the pointer width. The
// assertion covers the width being built; a build for the other width checks it anew.
static_assert(abi::EStatsSndCongRod::size == sizeof(TCP_ESTATS_SND_CONG_ROD_v0) &&
              abi::EStatsSndCongRod::sndLimTimeRwin ==
                  offsetof(TCP_ESTATS_SND_CONG_ROD_v0, SndLimTimeRwin) &&
              abi::EStatsSndCongRod::sndLimTimeSnd ==
                  offsetof(TCP_ESTATS_SND_CONG_ROD_v0, SndLimTimeSnd) &&
              abi::EStatsSndCongRod::curCwnd == offsetof(TCP_ESTATS_SND_CONG_ROD_v0, CurCwnd));
static_assert(abi::EStatsPathRod::size == sizeof(TCP_ESTATS_PATH_ROD_v0) &&
              abi::EStatsPathRod::pktsRetrans == offsetof(TCP_ESTATS_PATH_ROD_v0, PktsRetrans) &&
              abi::EStatsPathRod::smoothedRtt == offsetof(TCP_ESTATS_PATH_ROD_v0, SmoothedRtt) &&
              abi::EStatsPathRod::rttVar == offsetof(TCP_ESTATS_PATH_ROD_v0, RttVar) &&
              abi::EStatsPathRod::minRtt == offsetof(TCP_ESTATS_PATH_ROD_v0, MinRtt) &&
              abi::EStatsPathRod::curMss == offsetof(TCP_ESTATS_PATH_ROD_v0, CurMss));
// The queue lengths are SIZE_T, so these offsets also change with the pointer width.
static_assert(abi::EStatsSendBuffRod::size == sizeof(TCP_ESTATS_SEND_BUFF_ROD_v0) &&
              abi::EStatsSendBuffRod::curRetxQueue ==
                  offsetof(TCP_ESTATS_SEND_BUFF_ROD_v0, CurRetxQueue) &&
              abi::EStatsSendBuffRod::curAppWQueue ==
                  offsetof(TCP_ESTATS_SEND_BUFF_ROD_v0, CurAppWQueue));
static_assert(abi::EStatsRecRod::size == sizeof(TCP_ESTATS_REC_ROD_v0) &&
              abi::EStatsRecRod::curAppRQueue == offsetof(TCP_ESTATS_REC_ROD_v0, CurAppRQueue));
static_assert(abi::EStatsObsRecRod::size == sizeof(TCP_ESTATS_OBS_REC_ROD_v0) &&
              abi::EStatsObsRecRod::curRwinRcvd ==
                  offsetof(TCP_ESTATS_OBS_REC_ROD_v0, CurRwinRcvd));
static_assert(abi::EStatsBandwidthRod::size == sizeof(TCP_ESTATS_BANDWIDTH_ROD_v0) &&
              abi::EStatsBandwidthRod::outboundBandwidth ==
                  offsetof(TCP_ESTATS_BANDWIDTH_ROD_v0, OutboundBandwidth));
// The names rttVar and minRtt occur in the path structure too, at other offsets. Each pair is
// valid only for its own statistics type.
static_assert(abi::EStatsFineRttRod::size == sizeof(TCP_ESTATS_FINE_RTT_ROD_v0) &&
              abi::EStatsFineRttRod::rttVar == offsetof(TCP_ESTATS_FINE_RTT_ROD_v0, RttVar) &&
              abi::EStatsFineRttRod::minRtt == offsetof(TCP_ESTATS_FINE_RTT_ROD_v0, MinRtt));
static_assert(abi::errorNotFound == ERROR_NOT_FOUND &&
              abi::errorInvalidUserBuffer == ERROR_INVALID_USER_BUFFER);

TEST(WindowsLibrary, NewNamesTheFirstEntryPointThatTheSystemLacks) {
  // Wine's iphlpapi.dll has the table calls but not the owner-module entry points.
  const auto [iph, err] = New();
  // A missing entry point makes the whole opening fail: the caller gets a null pointer together
  // with the error, not an object that lacks some calls.
  EXPECT_EQ(iph, nullptr);
  // The text names one procedure, so it also fixes the order of the lookups: of the names this
  // library lacks, GetOwnerModuleFromTcpEntry has to be tried first. The last part is computed
  // because its wording is the system's.
  EXPECT_EQ(err.text(),
            "could find proc GetOwnerModuleFromTcpEntry: Failed to find "
            "GetOwnerModuleFromTcpEntry procedure in iphlpapi.dll: " +
                platform::systemErrorText(abi::errorProcNotFound));
}

TEST(WindowsLibrary, LoadsOnlyFromTheSystemDirectory) {
  platform::SystemLibrary missing("no-such-library.dll");
  // Constructing the library object reports nothing; load() is what yields the error. The expected
  // text is built from the code for a module that was not found, as the wording varies between
  // systems.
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
    // This prefix marks the fallback used when no message is found, so its absence shows that the
    // text came from the message table.
    EXPECT_FALSE(text.starts_with("winapi error #"));
  }
  // A code without a message is given as an unsigned decimal number: 0x7ffffff0 is 2147483632.
  EXPECT_EQ(platform::systemErrorText(0x7ffffff0), "winapi error #2147483632");
}

// A message table that has only what the case gives.
struct MessageCase {
  const char* name;
  const wchar_t* english;   // nullptr: no message in US English
  const wchar_t* standard;  // nullptr: none in the default language either
  // The expected result, in UTF-8, whereas the messages above are wide strings.
  std::string text;
};
// The case that lookUp answers from. lookUp has no parameter for it, so the test must set this
// before each call. It points into the test's local array and is valid only while that test runs.
const MessageCase* messages = nullptr;

// Stands in for the system's message lookup. It returns the number of characters written, with 0
// for no message, and ignores the error code because a case describes one message only.
std::uint32_t lookUp(std::uint32_t, std::uint32_t language, wchar_t* out, std::uint32_t size) {
  // 0x409 is the language identifier of US English; a request for any other language gets the
  // default-language text.
  const wchar_t* message = language == 0x409 ? messages->english : messages->standard;
  if (message == nullptr) return 0;
  const std::wstring text(message);
  // A text that exactly fills the buffer is refused too, which leaves room for a terminator.
  // "Access is denied.\r\n" has 19 characters and so needs a size of at least 20.
  if (text.size() >= size) return 0;
  // No terminator is written, so the caller has to go by the returned count.
  std::copy(text.begin(), text.end(), out);
  return static_cast<std::uint32_t>(text.size());
}

TEST(WindowsLibrary, SystemErrorTextFallsBackToTheDefaultLanguageThenToTheNumber) {
  // The first case has both texts, so it shows that English wins. The second also checks the
  // conversion to UTF-8, where U+00E8 becomes the bytes C3 A8. In the last, the lookup succeeds
  // with two characters and trimming leaves none: the result is an empty text, not the number,
  // because the fallback depends on the lookup and not on what remains after trimming.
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
  // The name is the last component of the path, so renaming the test's executable means changing
  // the expectations here and in the next test.
  EXPECT_EQ(self.name, "iphelper_windows_test.exe");
  EXPECT_TRUE(self.path.ends_with("\\iphelper_windows_test.exe")) << self.path;
  EXPECT_EQ(OwnerOf(0).err.text(), "pid 0 names no process");
  // 0xFFFFFFFC is a multiple of four, so its low two bits are clear and it is refused for naming
  // no process, not for the reason tested below.
  EXPECT_EQ(OwnerOf(0xFFFFFFFC).err.text(), "no process has pid 4294967292");
  // Windows ignores a pid's low two bits when it opens a process: the test's
  // own pid with them set names no process rather than the test.
  for (const DWORD lowBits : {1u, 2u, 3u}) {
    // Process ids are multiples of four, so setting low bits gives a different number: 32 would
    // become 33, 34 and 35. The error must carry the number asked for, not the rounded one.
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
  // Results match the pids by position, so the count must agree before the loop may index both
  // vectors.
  ASSERT_EQ(owners.size(), pids.size());
  for (std::size_t i = 0; i < pids.size(); ++i) {
    SCOPED_TRACE(pids[i]);
    const Owner one = OwnerOf(pids[i]);
    EXPECT_EQ(owners[i].name, one.name);
    EXPECT_EQ(owners[i].path, one.path);
    EXPECT_EQ(owners[i].err.text(), one.err.text());
  }
  // Agreement with OwnerOf alone would also hold if both were wrong, so a few entries are checked
  // against known values. Positions 2 and 4 are the same pid: a duplicate gets its own full entry
  // and is not merged.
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
    // The prefix covers all four owner-module names; any other name goes to the real library, so a
    // table call that is missing there still fails as it would without this loader.
    if (!name.starts_with("GetOwnerModuleFrom")) return platform::systemLoader().find(handle, name);
    // The lambda captures nothing, so it can convert to a plain function pointer. Were it ever
    // called, it would report an error code rather than appear to succeed.
    return {[](platform::Word, platform::Word, platform::Word, platform::Word, platform::Word,
               platform::Word) -> platform::Word { return abi::errorNotSupported; },
            0};
  }
};

class Winsock : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    // Winsock must be started before the first socket call. A fatal failure here makes GoogleTest
    // skip the test's body.
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  }
  void TearDown() override {
    // The sockets are closed before WSACleanup, after which closesocket can no longer be relied on
    // to work.
    for (SOCKET s : sockets) closesocket(s);
    WSACleanup();
  }
  // Tests add a socket here right after creating it, because a failed ASSERT returns from the test
  // at once and TearDown then still closes what was opened.
  std::vector<SOCKET> sockets;
};

TEST_F(Winsock, ReadsALargeTcpTableFromTheSystem) {
  std::set<std::string> expected;
  // 300 IPv4 rows of 24 bytes make at least 7200 bytes of table, far more than the handful of
  // listeners a quiet system has.
  for (int i = 0; i < 300; ++i) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(s, INVALID_SOCKET);
    sockets.push_back(s);
    // The port stays 0, so bind lets the system choose a free one and the test cannot collide with
    // other programs. The structure is fresh in each round, since getsockname writes the chosen
    // port into it.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(s, 4), 0);
    int length = sizeof address;
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&address), &length), 0);
    expected.insert(" 127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + " <> <nil>:0");
  }
  // New() fails on this library, as the first test shows, so the object is opened through a loader
  // that fills in the missing names.
  const TableCallsOnly loader;
  const auto [iph, openErr] = newWithLoader(loader);
  ASSERT_FALSE(openErr) << openErr.text();
  const auto [connections, listeners, err] = iph->GetTables(TCP, IPv4);
  ASSERT_FALSE(err) << err.text();
  for (const auto& entry : listeners) {
    const std::string text = entry.String();
    // Cutting at the first space drops the pid. Erasing a key that is not in the set does nothing,
    // so listeners of other programs do not disturb the result.
    expected.erase(text.substr(text.find(' ')));  // the pid aside: Wine reports 0 for most
  }
  // GoogleTest evaluates the streamed part only on failure, which here means that the set is not
  // empty and begin() may be dereferenced.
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
  // A name, a number, a path and the empty string all give the same error: the form of the request
  // makes no difference here.
  for (const char* what : {"blue", "1234", "C:\\netns\\blue", ""}) {
    SCOPED_TRACE(what);
    EXPECT_EQ(FindNetworkNamespace(what).err.text(), platform::noNamespaces);
  }
  EXPECT_TRUE(ServiceOf(GetCurrentProcessId()).err);
  // The list has one entry for the pid asked about even though its service is an error, so callers
  // can match results to pids by position.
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
  // The machine's own namespace and a foreign one are asked for together. The answers keep this
  // order, and the failure of the second must not spoil the first.
  const std::vector<NetworkNamespace> asked = {machine, other};
  const auto snapshots = TakeSnapshots(*iph, asked);
  ASSERT_EQ(snapshots.size(), 2U);
  EXPECT_FALSE(snapshots[0].err) << snapshots[0].err.text();
  const auto& tcp4 = snapshots[0].snapshot.tables[0];
  EXPECT_FALSE(tcp4.err) << tcp4.err.text();
  // The leading colon makes the comparison cover the whole port: ":5000 <> <nil>:0" does not match
  // an entry whose port is 15000.
  const std::string port = ":" + std::to_string(ntohs(address.sin_port)) + " <> <nil>:0";
  EXPECT_TRUE(std::any_of(tcp4.listeners.begin(), tcp4.listeners.end(),
                          [&](const connectionEntry& e) { return e.String().ends_with(port); }));
  EXPECT_EQ(snapshots[1].err.text(), platform::noNamespaces);

  // With statistics: the same tables, and why Wine's library gives no numbers.
  SnapshotChoice choice;
  choice.statistics = true;
  // The braces form a view of one element over the machine's entry, without building a vector.
  const auto numbered = TakeSnapshots(*iph, {&machine, 1}, choice);
  ASSERT_EQ(numbered.size(), 1U);
  const Tables& tcp4Numbered = numbered[0].snapshot.tables[0];
  EXPECT_FALSE(tcp4Numbered.err) << tcp4Numbered.err.text();
  EXPECT_TRUE(std::any_of(tcp4Numbered.listeners.begin(), tcp4Numbered.listeners.end(),
                          [&](const connectionEntry& e) { return e.String().ends_with(port); }));
  // The statistics run parallel to the table's rows, one for each listener and connection, so the
  // sizes must agree even when no numbers could be read.
  EXPECT_EQ(numbered[0].statistics[0].listeners.size(), tcp4Numbered.listeners.size());
  EXPECT_EQ(numbered[0].statistics[0].connections.size(), tcp4Numbered.connections.size());
  // The missing entry point is expected as an error only if there is a connection to ask about.
  // This test opens just a listener, so the table may hold no connections at all.
  if (!tcp4Numbered.connections.empty()) {
    EXPECT_TRUE(numbered[0].statistics[0].err.text().starts_with(
        "could find proc GetPerTcpConnectionEStats: "))
        << numbered[0].statistics[0].err.text();
  }
}

TEST_F(Winsock, TheSystemsTablesWithoutExtendedStatisticsAreWholeAndSayWhy) {
  // A connection over loopback: Wine's library lists it, and lacks
  // GetPerTcpConnectionEStats.
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(listener, INVALID_SOCKET);
  sockets.push_back(listener);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  int length = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockets.push_back(client);
  // Nothing calls accept: the system completes the handshake for a listening socket from its
  // backlog, so the connection is in the table once connect returns.
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const TableCallsOnly loader;
  const auto [iph, openErr] = newWithLoader(loader);
  ASSERT_FALSE(openErr) << openErr.text();
  const TablesWithStatistics t = GetTablesWithStatistics(*iph, TCP, IPv4);
  ASSERT_FALSE(t.err) << t.err.text();
  const auto port = ntohs(address.sin_port);
  // The client's end has the listener's port as its remote port; the accepted end has it as its
  // local port. Searching by remote port therefore finds the client's row.
  const bool listed = std::any_of(t.connections.begin(), t.connections.end(),
                                  [&](const auto& c) { return c.entry.RemotePort() == port; });
  EXPECT_TRUE(listed) << "no connection to port " << port;
  // The reason is kept apart from t.err, so a caller can still use the rows when only the
  // statistics fail.
  EXPECT_EQ(t.statisticsErr.text(),
            "could find proc GetPerTcpConnectionEStats: Failed to find GetPerTcpConnectionEStats "
            "procedure in iphlpapi.dll: " +
                platform::systemErrorText(abi::errorProcNotFound));
  // Without numbers the statistics must equal a default-constructed value. This covers all
  // connections in the table, not only the one made here.
  for (const auto& c : t.connections) EXPECT_EQ(c.statistics, ConnectionStatistics{});
}

}  // namespace
}  // namespace iphelper
