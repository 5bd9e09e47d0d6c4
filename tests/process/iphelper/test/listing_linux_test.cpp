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

namespace {

enum class Output { pipe, closed, devFull, readerGone };

// How the listing is started: as it is, as the unprivileged user nobody, or
// under valgrind's memcheck.
enum class As { itself, nobody, memcheck };

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string readAll(int fd) {
  std::string text;
  char buffer[65536];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(fd);
  return text;
}

Outcome runListing(Output output, std::vector<const char*> args = {}, As as = As::itself) {
  int out[2], err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  if (output == Output::readerGone) close(out[0]);
  const pid_t child = fork();
  if (child == 0) {
    switch (output) {
      case Output::pipe:
      case Output::readerGone: dup2(out[1], 1); break;
      case Output::closed: close(1); break;
      case Output::devFull: dup2(open("/dev/full", O_WRONLY), 1); break;
    }
    dup2(err[1], 2);
    if (as == As::nobody && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
      _exit(126);
    }
    std::vector<const char*> argv;
    if (as == As::memcheck) {
      argv = {"valgrind", "-q", "--error-exitcode=99", "--leak-check=full", "--show-leak-kinds=all",
              "--errors-for-leak-kinds=all"};
    }
    argv.push_back(IPHELPER_LIST);
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(nullptr);
    execvp(argv[0], const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  Outcome run;
  if (output != Output::readerGone) run.out = readAll(out[0]);
  run.err = readAll(err[0]);
  int status = 0;
  waitpid(child, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

std::uint16_t portOf(int fd) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  return ntohs(a.sin_port);
}

TEST(ListingCommand, PrintsParseableSectionsWithTheCallersSockets) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  a.sin_port = htons(portOf(listener));
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  const Outcome run = runListing(Output::pipe, {"--ignored", "arguments"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");

  // Headings in order, then entry lines only; the sub-headings split TCP sections.
  const std::vector<std::string> headings = {"TCP4", "TCP6", "UDP4", "UDP6"};
  const std::regex entryLine(R"(PID=\d+ [0-9a-f.:]+:\d+ <> ([0-9a-f.:]+|<nil>):\d+)");
  std::map<std::string, std::vector<std::string>> sections;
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
    if (nextHeading < headings.size() && line == headings[nextHeading]) {
      EXPECT_EQ(blankBefore, nextHeading > 0) << line;
      section = line;
      list = section.starts_with("UDP") ? "Listeners:" : "";
      ++nextHeading;
    } else if (line == "Connections:" || line == "Listeners:") {
      EXPECT_TRUE(section.starts_with("TCP")) << line;
      list = line;
    } else {
      EXPECT_TRUE(std::regex_match(line, entryLine)) << line;
      EXPECT_FALSE(list.empty()) << line;
      sections[section + " " + list].push_back(line);
    }
    blankBefore = false;
  }
  EXPECT_EQ(nextHeading, headings.size());
  EXPECT_TRUE(run.out.ends_with("\n"));

  const std::string pid = "PID=" + std::to_string(getpid()) + " ";
  const std::string l = std::to_string(portOf(listener)), c = std::to_string(portOf(client));
  auto in = [&](const std::string& key, const std::string& line) {
    const auto& entries = sections[key];
    return std::find(entries.begin(), entries.end(), line) != entries.end();
  };
  EXPECT_TRUE(in("TCP4 Listeners:", pid + "127.0.0.1:" + l + " <> <nil>:0"));
  EXPECT_TRUE(in("TCP4 Connections:", pid + "127.0.0.1:" + c + " <> 127.0.0.1:" + l));
  close(client);
  close(listener);
}

// A listener of this process's, and a line that names it with `pid`.
struct Listener {
  Listener() : fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd, 4), 0);
  }
  ~Listener() { close(fd); }
  [[nodiscard]] std::string line(pid_t pid) const {
    return "PID=" + std::to_string(pid) + " 127.0.0.1:" + std::to_string(portOf(fd)) + " <> <nil>:0\n";
  }
  int fd;
};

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
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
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

}  // namespace
