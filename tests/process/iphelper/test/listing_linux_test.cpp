// The real iphelper-list on Linux, against the live kernel.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/process/iphelper/entry_texts.h"
#include "tests/support/loopback.h"
#include "tests/support/program.h"

namespace {

using namespace iphelper::testing;

Outcome runListing(Output output = Output::pipe, const std::vector<const char*>& args = {},
                   As as = As::itself) {
  return runProgram(IPHELPER_LIST, output, args, as);
}

// Opens one listener and one connection, files each printed entry under its heading and
// sub-heading, then looks up both sockets' exact lines in those groups.
TEST(ListingCommand, PrintsParseableSectionsWithTheCallersSockets) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  // Port 0 let the kernel choose, so the port is read back before connecting.
  a.sin_port = htons(localPort(listener));
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  // No accept is needed: the kernel completes the handshake from the listen backlog. Only the
  // client's end is looked up below.
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  const Outcome run = runListing(Output::pipe, {"--ignored", "arguments"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");

  // Headings in order, then entry lines only; the sub-headings split TCP sections.
  const std::vector<std::string> headings = {"TCP4", "TCP6", "UDP4", "UDP6"};
  const std::regex entryLine(entryPattern);
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> sections;
  // An empty `list` means no entry may come yet, as between a TCP heading and its first
  // sub-heading.
  std::string section, list;
  std::size_t nextHeading = 0;
  std::istringstream lines(run.out);
  bool blankBefore = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) {
      EXPECT_FALSE(blankBefore);
      blankBefore = true;
      continue;
    }
    // Only the next heading due is recognised. One that is repeated or out of order falls through
    // to the entry branch and is held against the entry pattern.
    if (nextHeading < headings.size() && line == headings[nextHeading]) {
      // The first heading must open the output with no blank line before it; the other three must
      // each follow one.
      EXPECT_EQ(blankBefore, nextHeading > 0) << line;
      section = line;
      // UDP sections have no sub-headings, so their entries are filed as listeners at once.
      list = section.starts_with("UDP") ? "Listeners:" : "";
      ++nextHeading;
    } else if (line == "Connections:" || line == "Listeners:") {
      EXPECT_TRUE(section.starts_with("TCP")) << line;
      list = line;
    } else {
      EXPECT_TRUE(std::regex_match(line, entryLine)) << line;
      EXPECT_FALSE(list.empty()) << line;
      sections[{section, list}].push_back(line);
    }
    blankBefore = false;
  }
  EXPECT_EQ(nextHeading, headings.size());
  // getline returns an unterminated last line like any other, so the final newline needs its own
  // check.
  EXPECT_TRUE(run.out.ends_with("\n"));

  const std::string pid = "PID=" + std::to_string(getpid()) + " ";
  const std::string l = std::to_string(localPort(listener)), c = std::to_string(localPort(client));
  auto in = [&](const std::string& heading, const std::string& sub, const std::string& line) {
    const auto& entries = sections[{heading, sub}];
    return std::find(entries.begin(), entries.end(), line) != entries.end();
  };
  EXPECT_TRUE(in("TCP4", "Listeners:", pid + "127.0.0.1:" + l + " <> <nil>:0"));
  EXPECT_TRUE(in("TCP4", "Connections:", pid + "127.0.0.1:" + c + " <> 127.0.0.1:" + l));
  close(client);
  close(listener);
}

// A listener of this process's, and a line that names it with `pid`.
struct Listener {
  // Close-on-exec keeps programs started later from holding the socket too, which leaves this
  // process as its owner. The checks are EXPECT because gtest's ASSERT cannot be used in a
  // constructor.
  Listener() : fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a = loopback(0);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd, 4), 0);
  }
  // A copy would close the same descriptor again, so vectors of listeners are created at their
  // final size and never grown.
  ~Listener() { close(fd); }
  [[nodiscard]] std::string line(pid_t pid) const {
    return "PID=" + std::to_string(pid) + " 127.0.0.1:" + std::to_string(localPort(fd)) +
           " <> <nil>:0\n";
  }
  int fd;
};

// Another user's descriptors are unreadable to nobody, so the socket must still be listed, but
// with pid 0 instead of this process's.
TEST(ListingCommand, AsAnUnprivilegedUserOthersSocketsHaveNoOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  const Listener mine;
  const Outcome run = runListing(Output::pipe, {}, As::nobody);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find(mine.line(0)), std::string::npos);
  EXPECT_EQ(run.out.find(mine.line(getpid())), std::string::npos);
}

TEST(ListingCommand, MemcheckFindsNoErrorAndNoLeak) {
#ifdef IPHELPER_SANITIZED
  GTEST_SKIP() << "valgrind runs the build without sanitizers";
#endif
  if (system("valgrind --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no valgrind";
  std::vector<Listener> listeners(300);
  const Outcome run = runListing(Output::pipe, {}, As::memcheck);
  // Drops lines such as "--1234-- WARNING: ..."; memcheck's reports start with "==1234==" and so
  // still fail the comparison.
  EXPECT_EQ(run.status, 0) << run.err;
  // valgrind's own notes, such as a system call newer than it, are not the listing's.
  EXPECT_EQ(std::regex_replace(run.err, std::regex("--[0-9]+-- [^\n]*\n"), ""), "");
  EXPECT_NE(run.out.find(listeners.back().line(getpid())), std::string::npos);
}

TEST(ListingCommand, AnOutputThatCannotBeWrittenIsNoFailure) {
  for (Output output : {Output::closed, Output::devFull, Output::readerGone}) {
    SCOPED_TRACE(static_cast<int>(output));
    const Outcome run = runListing(output);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
  }
}

TEST(ListingCommand, WaitsForANonBlockingOutputAndLosesNothing) {
  // Far more text than the 4096-byte pipe holds while its reader is away.
  std::vector<Listener> listeners(200);
  const Outcome run = runListing(Output::nonBlockingLateReader);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  for (const auto& listener : listeners) {
    EXPECT_NE(run.out.find(listener.line(getpid())), std::string::npos);
  }
  // The last heading comes after all the listeners' lines, so finding it shows that the output was
  // not cut short behind them.
  EXPECT_NE(run.out.find("\nUDP6\n"), std::string::npos);
}

}  // namespace
