// workload PROCESSES CONNECTIONS UDP [UNBOUND]: holds loopback sockets open for a benchmark.
// Each of PROCESSES processes listens on 127.0.0.1, opens CONNECTIONS TCP
// connections to its own listener (so it holds both ends) and UDP sockets on
// 127.0.0.1 and ::1 (UDP of each family), and UNBOUND TCP sockets that it
// creates and never binds, which no table shows. With PROCESSES = 1 the accepted ends
// live in a second process, so that one process holds CONNECTIONS client
// sockets within the descriptor limit. Prints "ready" and the pids once every
// socket is open, then waits until its standard input closes (or an hour has
// passed), and ends every process it started.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::_Exit(1);
}

int listener(std::uint16_t& port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 4096) != 0)
    die("listen");
  socklen_t length = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
  port = ntohs(a.sin_port);
  return s;
}

// Closing sends a reset, so that a finished workload leaves no TIME_WAIT
// sockets behind to weigh on the next one.
void resetOnClose(int s) {
  const linger now{1, 0};
  setsockopt(s, SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

void connectTo(std::uint16_t port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) die("socket");
  resetOnClose(s);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
}

void udp(int family) {
  const int s = socket(family, SOCK_DGRAM, 0);
  sockaddr_storage storage{};
  socklen_t length;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    length = sizeof *a;
  }
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&storage), length) != 0) die("udp");
}

void acceptOne(int l) {
  const int s = accept(l, nullptr, nullptr);
  if (s < 0) die("accept");
  resetOnClose(s);
}

// A process that holds its sockets until its parent goes, reporting on `ready`.
pid_t holder(int ready, int connections, int udpPerFamily, int unbound, bool acceptInPeer) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::uint16_t port = 0;
  const int l = listener(port);
  if (acceptInPeer) {
    const pid_t peer = fork();
    if (peer == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (int i = 0; i < connections; ++i) acceptOne(l);
      (void)!write(ready, "p", 1);
      pause();
      std::_Exit(0);
    }
    for (int i = 0; i < connections; ++i) connectTo(port);
  } else {
    for (int i = 0; i < connections; ++i) {
      connectTo(port);
      acceptOne(l);
    }
  }
  for (int i = 0; i < udpPerFamily; ++i) {
    udp(AF_INET);
    udp(AF_INET6);
  }
  for (int i = 0; i < unbound; ++i) {
    if (socket(AF_INET, SOCK_STREAM, 0) < 0) die("socket");
  }
  (void)!write(ready, "r", 1);
  pause();
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: workload PROCESSES CONNECTIONS UDP [UNBOUND]\n");
    return 2;
  }
  const int processes = std::atoi(argv[1]);
  const int connections = std::atoi(argv[2]);
  const int udpPerFamily = std::atoi(argv[3]);
  const int unbound = argc == 5 ? std::atoi(argv[4]) : 0;
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  setpgid(0, 0);
  int ready[2];
  if (pipe(ready) != 0) die("pipe");
  const bool acceptInPeer = processes == 1;
  std::vector<pid_t> pids;
  pids.reserve(processes);
  for (int i = 0; i < processes; ++i)
    pids.push_back(holder(ready[1], connections, udpPerFamily, unbound, acceptInPeer));
  const int reports = processes * (acceptInPeer ? 2 : 1);
  for (int i = 0; i < reports; ++i) {
    char c;
    if (read(ready[0], &c, 1) != 1) die("ready");
  }
  std::printf("ready\n");
  std::fflush(stdout);
  alarm(3600);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  signal(SIGTERM, SIG_IGN);
  kill(0, SIGTERM);  // the whole process group
  while (wait(nullptr) > 0) {
  }
  return 0;
}
