#pragma once

// Runs a real command of the project as a child process, for the tests that
// drive it from outside on Linux.

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace iphelper::testing {

// Where the command's standard output goes: a pipe read at once; a small
// non-blocking pipe whose reader comes late, so that writes meet EAGAIN;
// nowhere.
enum class Output { pipe, nonBlockingLateReader, closed, devFull, readerGone };

// How the command is started: as it is, as the unprivileged user nobody, or
// under valgrind's memcheck.
enum class As { itself, nobody, memcheck };

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

inline std::string readAll(int fd) {
  std::string text;
  char buffer[65536];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  return text;
}

// A copy of a program that every user may run, in a folder of its own: the
// build's folder may be closed to others (a clone made in a mktemp folder is).
class CopyForEveryone {
 public:
  explicit CopyForEveryone(const char* program) {
    char folder[] = "/tmp/iphelper-program-XXXXXX";
    if (mkdtemp(folder) == nullptr) return;
    folder_ = folder;
    std::filesystem::permissions(folder_, std::filesystem::perms(0755));
    path_ = folder_ + "/" + std::filesystem::path(program).filename().string();
    std::filesystem::copy_file(program, path_);
    std::filesystem::permissions(path_, std::filesystem::perms(0755));
    // The modules a command loads from beside itself (iphelper-stat's server).
    const auto beside = std::filesystem::path(program).parent_path() / "iphelper-stat-server.so";
    std::error_code missing;
    if (std::filesystem::exists(beside, missing))
      std::filesystem::copy_file(beside, folder_ + "/" + beside.filename().string(), missing);
  }
  ~CopyForEveryone() {
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  CopyForEveryone(const CopyForEveryone&) = delete;
  CopyForEveryone& operator=(const CopyForEveryone&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string folder_, path_;
};

// Runs `path` with `args`, its standard output as `output` asks, and waits
// for it.
inline Outcome runProgram(const char* path, Output output, const std::vector<const char*>& args,
                          As as = As::itself) {
  std::optional<CopyForEveryone> copy;
  if (as == As::nobody) copy.emplace(path);
  const char* program = copy ? copy->path().c_str() : path;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
  if (output == Output::readerGone) close(out[0]);
  if (output == Output::nonBlockingLateReader) {
    fcntl(out[1], F_SETPIPE_SZ, 4096);
    fcntl(out[1], F_SETFL, fcntl(out[1], F_GETFL) | O_NONBLOCK);
  }
  const pid_t child = fork();
  if (child == 0) {
    switch (output) {
      case Output::pipe:
      case Output::nonBlockingLateReader:
      case Output::readerGone: dup2(out[1], 1); break;
      case Output::closed: close(1); break;
      case Output::devFull: dup2(open("/dev/full", O_WRONLY | O_CLOEXEC), 1); break;
    }
    dup2(err[1], 2);
    if (as == As::nobody &&
        (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
      _exit(126);
    }
    std::vector<const char*> argv;
    if (as == As::memcheck) {
      constexpr const char* suppressions = "--suppressions=" IPHELPER_MEMCHECK_SUPPRESSIONS;
      argv = {"valgrind",
              "-q",
              "--error-exitcode=99",
              "--leak-check=full",
              "--show-leak-kinds=all",
              "--errors-for-leak-kinds=all",
              suppressions};
    }
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(nullptr);
    execvp(argv[0], const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  Outcome run;
  if (output == Output::nonBlockingLateReader) usleep(300'000);
  if (output != Output::readerGone) run.out = readAll(out[0]);
  run.err = readAll(err[0]);
  int status = 0;
  waitpid(child, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace iphelper::testing
