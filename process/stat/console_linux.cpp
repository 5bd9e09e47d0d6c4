#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <system_error>

#include "process/stat/console.h"

namespace iphelper::stat {

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

LocalTime localTimeOf(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(time).time_since_epoch().count();
  auto seconds = static_cast<std::time_t>(ms / 1000);
  auto rest = ms % 1000;
  if (rest < 0) rest += 1000, --seconds;
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return utcTime(time);
  // Each buffer holds its format's longest text; a zone's name longer than
  // its buffer is left out (strftime writes nothing then).
  char clock[16] = {}, zone[64] = {}, date[16] = {};
  (void)std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
  (void)std::strftime(zone, sizeof zone, "%Z", &local);
  (void)std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  std::string text = clock;
  text += '.';
  appendNumber(text, rest, 3);
  return {std::move(text), zone, date};
}

namespace {

// How standard output is written so that a stop can end a wait for it.
enum class Output : std::uint8_t {
  reopened,  // a pipe or a terminal, opened again without blocking: a description of our own
  socket,    // a socket: each send without blocking
  plain      // a file: writes that do not wait for a reader
};

}  // namespace

// The stop signals (and, for the view, Ctrl-Z, fg and the terminal's
// changes of size) are blocked in every thread and read from a signalfd, so
// that a signal ends a wait and never a write half done.
struct Console::State {
  sigset_t signals{};
  int signalFd = -1;
  bool view = false, keys = false;
  termios terminal{}, single{};
  Output output = Output::plain;
  int out = 1;
  bool outOpen = true;  // standard output was open at the start
  bool stopped = false;
  // Once stopped, how long a write may still wait for the output to take
  // the rest of its block (whole lines): a reader that reads gets them.
  std::chrono::steady_clock::time_point drainUntil{};
  // Signals read while a write waited, for the next wait to tell.
  bool resized = false, suspended = false, resumed = false;
  KeyReader reader;
};

Console::Console(bool view) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.outOpen = ::fcntl(1, F_GETFD) != -1;
  const char* term = std::getenv("TERM");
  s.view =
      view && isTerminal(1) && term != nullptr && *term != 0 && std::string_view(term) != "dumb";
  sigemptyset(&s.signals);
  for (const int signal : {SIGINT, SIGTERM}) sigaddset(&s.signals, signal);
  if (s.view)
    for (const int signal : {SIGTSTP, SIGCONT, SIGWINCH}) sigaddset(&s.signals, signal);
  ::pthread_sigmask(SIG_BLOCK, &s.signals, nullptr);
  s.signalFd = ::signalfd(-1, &s.signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (s.view && isTerminal(0) && ::tcgetattr(0, &s.terminal) == 0) {
    s.single = s.terminal;
    s.single.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    s.single.c_cc[VMIN] = 0;
    s.single.c_cc[VTIME] = 0;
    s.keys = ::tcsetattr(0, TCSANOW, &s.single) == 0;
  }
  struct stat info {};
  if (s.outOpen && ::fstat(1, &info) == 0) {
    if (S_ISSOCK(info.st_mode)) {
      s.output = Output::socket;
    } else if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode)) {
      // Not O_NONBLOCK on descriptor 1 itself: its description is shared
      // with the shell and the other commands of a pipeline.
      const int fd = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd >= 0) {
        s.out = fd;
        s.output = Output::reopened;
      }
    }
  }
}

Console::~Console() {
  State& s = *state_;
  // The terminal's modes back where it can take them: a terminal that hung
  // up has none to restore.
  if (s.keys) (void)::tcsetattr(0, TCSANOW, &s.terminal);
  if (s.signalFd >= 0) ::close(s.signalFd);
  if (s.output == Output::reopened) ::close(s.out);
  // The stop signals stay blocked: one more that came meanwhile would end the
  // process at the unblocking, before it says how the watch ended.
}

bool Console::view() const noexcept { return state_->view; }

namespace {

struct ConsoleSignals {
  // Reads the signals that the signalfd holds into `s`'s flags.
  static void read(auto& s) {
    bool stop = false;
    signalfd_siginfo taken{};
    while (::read(s.signalFd, &taken, sizeof taken) == static_cast<ssize_t>(sizeof taken)) {
      switch (taken.ssi_signo) {
        case SIGINT:
        case SIGTERM: stop = true; break;
        case SIGTSTP: s.suspended = true; break;
        case SIGCONT: s.resumed = true; break;
        case SIGWINCH: s.resized = true; break;
        default: break;
      }
    }
    if (stop && !s.stopped) {
      s.stopped = true;
      s.drainUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    }
  }
};

}  // namespace

Woken Console::wait(std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  State& s = *state_;
  for (;;) {
    if (s.stopped) return {Woken::Why::stop, {}};
    if (std::exchange(s.suspended, false)) {
      s.resumed = false;
      return {Woken::Why::suspend, {}};
    }
    if (std::exchange(s.resumed, false)) {
      // Stopped by another than Ctrl-Z: the terminal's modes again.
      if (s.keys) (void)::tcsetattr(0, TCSANOW, &s.single);
      return {Woken::Why::resumed, {}};
    }
    if (std::exchange(s.resized, false)) return {Woken::Why::resized, {}};
    // An escape alone is the Escape key unless the rest of a sequence follows at once.
    const auto limit =
        s.reader.holding() ? std::min(deadline, steady_clock::now() + 30ms) : deadline;
    const auto left = ceil<milliseconds>(limit - steady_clock::now()).count();
    pollfd fds[2] = {{s.signalFd, POLLIN, 0}, {0, POLLIN, 0}};
    const int ready = ::poll(fds, s.keys ? 2 : 1, static_cast<int>(std::max<long long>(left, 0)));
    if (ready < 0 && errno == EINTR) continue;
    if ((fds[0].revents & POLLIN) != 0) {
      ConsoleSignals::read(s);
      continue;
    }
    std::vector<Key> keys;
    if (s.keys && fds[1].revents != 0) {
      char bytes[256];
      const ssize_t n = ::read(0, bytes, sizeof bytes);
      if (n > 0) {
        s.reader.add({bytes, static_cast<std::size_t>(n)}, keys);
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        s.keys = false;  // the terminal has gone: no more keys
      }
    } else if (s.reader.holding() && ready == 0) {
      s.reader.flush(keys);
    }
    if (!keys.empty()) return {Woken::Why::keys, std::move(keys)};
    if (ready < 0 || (ready == 0 && steady_clock::now() >= deadline)) return {};
  }
}

Console::Written Console::write(std::string_view text) {
  using platform::Written;
  State& s = *state_;
  const auto failed = [](int error) {
    return Console::Written{{Written::failed, std::generic_category().message(error)}, false};
  };
  if (!s.outOpen) return failed(EBADF);
  constexpr std::size_t chunk = std::size_t{1} << 30;
  while (!text.empty()) {
    const std::size_t size = std::min(text.size(), chunk);
    const ssize_t written = s.output == Output::socket
                                ? ::send(s.out, text.data(), size, MSG_DONTWAIT | MSG_NOSIGNAL)
                                : ::write(s.out, text.data(), size);
    if (written > 0) {
      text.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written == 0) return {{Written::failed, "the output took no bytes"}, false};
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EPIPE) return {{Written::readerGone, {}}, false};
    if (error != EAGAIN && error != EWOULDBLOCK) return failed(error);
    // Full: wait for room or a stop; after a stop, for a moment only.
    int timeout = -1;
    if (s.stopped) {
      using namespace std::chrono;
      timeout = static_cast<int>(ceil<milliseconds>(s.drainUntil - steady_clock::now()).count());
      if (timeout <= 0) return {{}, true};
    }
    pollfd fds[2] = {{s.out, POLLOUT, 0}, {s.signalFd, POLLIN, 0}};
    // Hang-ups and errors end the wait; the next write tells which.
    while (::poll(fds, 2, timeout) < 0 && errno == EINTR) {
    }
    if ((fds[1].revents & POLLIN) != 0) ConsoleSignals::read(s);
  }
  return {{}, s.stopped};
}

void Console::suspend() {
  State& s = *state_;
  if (s.keys) (void)::tcsetattr(0, TCSANOW, &s.terminal);
  // Stopped as Ctrl-Z stops a process, until fg continues it.
  ::kill(::getpid(), SIGSTOP);
  if (s.keys) (void)::tcsetattr(0, TCSANOW, &s.single);
  // The SIGCONT of this continuation is told by this return.
  ConsoleSignals::read(s);
  s.resumed = false;
}

// NOLINTNEXTLINE(readability-convert-member-functions-to-static): not on every system
ViewSize Console::size() const {
  winsize size{};
  if (::ioctl(1, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) return {};
  return {size.ws_col, size.ws_row};
}

}  // namespace iphelper::stat
