#include <poll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "process/stat/console.h"

namespace iphelper::stat {

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

// The stop signals are blocked in every thread and read from a signalfd, so
// that a signal ends a wait and never a write half done.
struct Console::State {
  sigset_t stops{};
  int signals = -1;
  bool keys = false;
  termios terminal{};
};

Console::Console(bool keys) : state_(std::make_unique<State>()) {
  sigemptyset(&state_->stops);
  sigaddset(&state_->stops, SIGINT);
  sigaddset(&state_->stops, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &state_->stops, nullptr);
  state_->signals = ::signalfd(-1, &state_->stops, SFD_CLOEXEC | SFD_NONBLOCK);
  if (keys && ::tcgetattr(0, &state_->terminal) == 0) {
    termios single = state_->terminal;
    single.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    single.c_cc[VMIN] = 0;
    single.c_cc[VTIME] = 0;
    state_->keys = ::tcsetattr(0, TCSANOW, &single) == 0;
  }
}

Console::~Console() {
  if (state_->keys) (void)::tcsetattr(0, TCSANOW, &state_->terminal);
  if (state_->signals >= 0) ::close(state_->signals);
  // The stop signals stay blocked: one more that came meanwhile would end the
  // process at the unblocking, before it says how the watch ended.
}

bool Console::wait(std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  for (;;) {
    const auto left = ceil<milliseconds>(deadline - steady_clock::now()).count();
    pollfd fds[2] = {{state_->signals, POLLIN, 0}, {0, POLLIN, 0}};
    const int ready =
        ::poll(fds, state_->keys ? 2 : 1, static_cast<int>(std::max<long long>(left, 0)));
    if (ready < 0 && errno == EINTR) continue;
    if ((fds[0].revents & POLLIN) != 0) {
      signalfd_siginfo taken{};  // read, or the signal stays pending
      (void)!::read(state_->signals, &taken, sizeof taken);
      return false;
    }
    if (state_->keys && (fds[1].revents & POLLIN) != 0) {
      char keys[64];
      const ssize_t n = ::read(0, keys, sizeof keys);
      for (ssize_t i = 0; i < n; ++i) {
        if (keys[i] == 'q' || keys[i] == 'Q') return false;
      }
      if (n == 0) state_->keys = false;  // the terminal has gone: no more keys
      continue;
    }
    if (left <= 0 || ready < 0) return true;
  }
}

// NOLINTNEXTLINE(readability-convert-member-functions-to-static): not on every system
ViewSize Console::size() const {
  winsize size{};
  if (::ioctl(1, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) return {};
  return {size.ws_col, size.ws_row};
}

}  // namespace iphelper::stat
