#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <system_error>

#include "platform/output.h"

namespace iphelper::platform {

void prepareStandardStreams() { std::signal(SIGPIPE, SIG_IGN); }

StandardStream::StandardStream(int fd) : fd_(fd), open_(::fcntl(fd, F_GETFD) != -1) {}

WriteResult StandardStream::write(std::string_view text) const {
  const auto failed = [](int error) {
    return WriteResult{Written::failed, std::generic_category().message(error)};
  };
  // A stream closed at the start: the number may name a file opened since.
  if (!open_) return failed(EBADF);
  constexpr std::size_t chunk = std::size_t{1} << 30;
  while (!text.empty()) {
    const ssize_t written = ::write(fd_, text.data(), std::min(text.size(), chunk));
    if (written > 0) {
      text.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written == 0) return {Written::failed, "the output took no bytes"};
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      // Hang-ups and errors end the wait; the next write tells which.
      pollfd ready{fd_, POLLOUT, 0};
      while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
      }
      continue;
    }
    if (error == EPIPE) return {Written::readerGone, {}};
    return failed(error);
  }
  return {};
}

}  // namespace iphelper::platform
