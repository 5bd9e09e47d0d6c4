#pragma once

// The scene on which the tests hold the kernel iterators to the netlink and
// /proc ways: a socket of every kind that a table holds, in a network
// namespace of the calling thread's own.

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/kernel/descriptor.h"
#include "platform/linux/kernel/sockdiag.h"
#include "tests/support/loopback.h"

namespace iphelper::testing {

// The calling thread in a network namespace of its own with loopback up,
// and back in the one before at the end.
class OwnNetwork {
 public:
  OwnNetwork() : before_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    if (before_.get() < 0 || ::unshare(CLONE_NEWNET) != 0) return;
    const platform::kernel::Descriptor s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    made_ = ::ioctl(s.get(), SIOCGIFFLAGS, &lo) == 0 && (lo.ifr_flags |= IFF_UP) != 0 &&
            ::ioctl(s.get(), SIOCSIFFLAGS, &lo) == 0;
  }
  ~OwnNetwork() {
    if (before_.get() >= 0) static_cast<void>(::setns(before_.get(), CLONE_NEWNET));
  }
  OwnNetwork(const OwnNetwork&) = delete;
  OwnNetwork& operator=(const OwnNetwork&) = delete;
  [[nodiscard]] bool made() const { return made_; }

 private:
  platform::kernel::Descriptor before_;
  bool made_ = false;
};

// A child that holds only `keep` of this process's descriptors (and what
// `body` opens), ends with this process, and runs `body`, which reports on
// `report` once its sockets are open.
inline pid_t holder(const std::vector<int>& keep, int report, const std::function<void()>& body) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  alarm(120);
  for (int fd = 3; fd < 1024; ++fd) {
    if (fd != report && std::find(keep.begin(), keep.end(), fd) == keep.end()) ::close(fd);
  }
  body();
  static_cast<void>(!::write(report, "r", 1));
  for (;;) pause();
}

// The scene: listeners and connections of both families, TIME_WAIT and an
// orphan in FIN_WAIT2, a request socket (SYN_RECV), IPv4-mapped peers,
// connected and bound UDP, sockets bound to a device, a socket shared by a
// parent and its child, a socket of a process in a pid namespace of its own,
// and sockets of a thread with a file table of its own.
struct Scene {
  std::deque<Socket> sockets;  // a deque: references to its sockets stay
  std::vector<pid_t> children;
  std::uint32_t shared = 0, ownTable = 0;  // inodes
  ~Scene() {
    for (const pid_t pid : children) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  Socket& keep(Socket s) { return sockets.emplace_back(std::move(s)); }
};

inline bool buildScene(Scene& scene) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return false;
  const platform::kernel::Descriptor reportRead(report[0]), reportWrite(report[1]);
  int reports = 0;
  for (const auto& [family, address] : {std::pair{AF_INET, "127.0.0.1"}, {AF_INET6, "::1"}}) {
    const Socket& listener = scene.keep(bound(family, SOCK_STREAM, address));
    scene.keep(connected(family, address, localPort(listener)));
    scene.keep(accepted(listener));
    // TIME_WAIT: the client closes first, then the server.
    Socket client = connected(family, address, localPort(listener));
    Socket server = accepted(listener);
    client = Socket();
    server = Socket();
    // An orphan in FIN_WAIT2 (a TIME_WAIT socket of that substate) and its
    // peer in CLOSE_WAIT.
    client = connected(family, address, localPort(listener));
    scene.keep(accepted(listener));
    client = Socket();
    // A request socket: the listener defers accepting until data comes, and
    // none does.
    const Socket& deferring = scene.keep(bound(family, SOCK_STREAM, address));
    const int seconds = 60;
    setsockopt(deferring.fd(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
    scene.keep(connected(family, address, localPort(deferring)));
    // UDP, bound, and connected to another.
    const Socket& peer = scene.keep(bound(family, SOCK_DGRAM, address));
    Socket& udp = scene.keep(bound(family, SOCK_DGRAM, address));
    socklen_t length = 0;
    auto to = testing::address(family, address, localPort(peer), length);
    if (::connect(udp.fd(), reinterpret_cast<sockaddr*>(&to), length) != 0) return false;
    // Bound to a device: the interface shows.
    Socket onDevice(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (setsockopt(onDevice.fd(), SOL_SOCKET, SO_BINDTODEVICE, "lo", 3) != 0) return false;
    auto any = testing::address(family, family == AF_INET ? "0.0.0.0" : "::", 0, length);
    if (::bind(onDevice.fd(), reinterpret_cast<sockaddr*>(&any), length) != 0) return false;
    scene.keep(std::move(onDevice));
  }
  // IPv4 peers of a dual-stack listener: mapped addresses on the accepted end.
  const Socket& dual = scene.keep(bound(AF_INET6, SOCK_STREAM, "::", {.v6only = false}));
  scene.keep(connected(AF_INET, "127.0.0.1", localPort(dual)));
  scene.keep(accepted(dual));
  // A socket that the parent shares with a child: the parent's pid is lower.
  const Socket& shared = scene.keep(bound(AF_INET, SOCK_STREAM, "127.0.0.1"));
  scene.shared = inodeOf(shared);
  scene.children.push_back(holder({shared.fd()}, report[1], [] {}));
  ++reports;
  // A process in a pid namespace of its own, pid 1 there.
  scene.children.push_back(holder({}, report[1], [&] {
    if (unshare(CLONE_NEWPID) != 0) return;
    const pid_t first = fork();
    if (first == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      Socket s = bound(AF_INET, SOCK_STREAM, "127.0.0.1");
      static_cast<void>(s.release());
      static_cast<void>(!::write(report[1], "r", 1));
      for (;;) pause();
    }
  }));
  reports += 2;
  // A thread with a file table of its own, whose sockets /proc/PID/fd (the
  // leader's table) does not show.
  int inode[2];
  if (pipe2(inode, O_CLOEXEC) != 0) return false;
  const platform::kernel::Descriptor inodeRead(inode[0]), inodeWrite(inode[1]);
  scene.children.push_back(holder({inode[1]}, report[1], [&] {
    std::thread([&] {
      if (unshare(CLONE_FILES) != 0) return;
      Socket s = bound(AF_INET, SOCK_STREAM, "127.0.0.1");
      const std::uint32_t own = inodeOf(s);
      static_cast<void>(s.release());
      static_cast<void>(!::write(inode[1], &own, sizeof own));
      for (;;) pause();
    }).detach();
  }));
  ++reports;
  for (int i = 0; i < reports; ++i) {
    char c;
    if (::read(report[0], &c, 1) != 1) return false;
  }
  return ::read(inode[0], &scene.ownTable, sizeof scene.ownTable) == sizeof scene.ownTable;
}

// Polls the netlink way until the closes above have settled: the TIME_WAIT
// and FIN_WAIT2 ends of both families are there.
inline bool settled() {
  for (int tries = 0; tries < 1000; ++tries) {
    int waiting = 0;
    for (const std::uint8_t family : {AF_INET, AF_INET6}) {
      static_cast<void>(
          platform::kernel::dumpSockets(family, IPPROTO_TCP, platform::kernel::Sockets::all,
                                        [&waiting](const platform::kernel::SocketRecord& r) {
                                          waiting += r.state == platform::kernel::tcpTimeWait ||
                                                     r.state == platform::kernel::tcpFinWait2;
                                        }));
    }
    if (waiting >= 4) return true;
    usleep(1000);
  }
  return false;
}

}  // namespace iphelper::testing
