#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/output.h"

namespace iphelper::platform {

void prepareStandardStreams() { std::signal(SIGPIPE, SIG_IGN); }

void writeStandardStream(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A descriptor that a parent left non-blocking: wait until it takes more.
      pollfd ready{fd, POLLOUT, 0};
      if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return;
      continue;
    }
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace iphelper::platform
