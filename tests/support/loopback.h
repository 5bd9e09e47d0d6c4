#pragma once

// Loopback sockets for the Linux tests: bound, listening, connected and
// accepted ones, each closing itself.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace iphelper::testing {

// A socket descriptor that closes itself.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int fd() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The address `text` (IPv4 or IPv6 by `family`) with `port`.
inline sockaddr_storage address(int family, const char* text, std::uint16_t port,
                                socklen_t& length) {
  sockaddr_storage storage{};
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, text, &a->sin_addr);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, text, &a->sin6_addr);
    length = sizeof *a;
  }
  return storage;
}

// The local port of a socket descriptor.
inline std::uint16_t localPort(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
  return ntohs(storage.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                            : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
}
inline std::uint16_t localPort(const Socket& s) { return localPort(s.fd()); }

// 127.0.0.1 with `port`, for code that works on plain descriptors.
inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// The socket's inode, as the kernel's tables name it.
inline std::uint32_t inodeOf(const Socket& s) {
  struct stat st {};
  EXPECT_EQ(fstat(s.fd(), &st), 0);
  return static_cast<std::uint32_t>(st.st_ino);
}

// How a bound socket is made.
struct BindOptions {
  bool v6only = true;         // IPv6: no IPv4 peers
  bool listen = true;         // TCP: listens
  bool reusePort = false;     // SO_REUSEPORT, to share `port` with others
  std::uint16_t port = 0;     // 0: an ephemeral port
  std::uint32_t scopeId = 0;  // IPv6: the interface of a link-local address
};

// A socket bound to `text`; TCP ones listen unless told not to.
inline Socket bound(int family, int type, const char* text, BindOptions options = {}) {
  Socket s(::socket(family, type | SOCK_CLOEXEC, 0));
  if (family == AF_INET6) {
    int only = options.v6only ? 1 : 0;
    setsockopt(s.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  }
  if (options.reusePort) {
    int on = 1;
    setsockopt(s.fd(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  }
  socklen_t length = 0;
  auto a = address(family, text, options.port, length);
  if (family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&a)->sin6_scope_id = options.scopeId;
  EXPECT_EQ(::bind(s.fd(), reinterpret_cast<sockaddr*>(&a), length), 0) << strerror(errno);
  if (type == SOCK_STREAM && options.listen) {
    EXPECT_EQ(::listen(s.fd(), 64), 0);
  }
  return s;
}

inline Socket connected(int family, const char* text, std::uint16_t port) {
  Socket s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  socklen_t length = 0;
  auto a = address(family, text, port, length);
  EXPECT_EQ(::connect(s.fd(), reinterpret_cast<sockaddr*>(&a), length), 0) << strerror(errno);
  return s;
}

inline Socket accepted(const Socket& listener) {
  return Socket(::accept(listener.fd(), nullptr, nullptr));
}

}  // namespace iphelper::testing
