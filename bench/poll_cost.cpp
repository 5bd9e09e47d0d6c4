// poll_cost CALLS [churn]: the median time of GetTables(TCP, IPv4) over CALLS
// calls made back to back, as a program that polls the table makes them:
// wall time, and CPU as the getrusage(RUSAGE_SELF) change across the call
// (every thread of the process); and which way the calls read the table.
// With `churn`, a child opens one new loopback connection every 3 ms and
// closes each 1.2 s later, so that every call meets sockets newer than the
// last. Run it in a network namespace of its own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <iphelper/iphelper.h>

namespace {

using Clock = std::chrono::steady_clock;

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Connects to a listener of its own every 3 ms and closes each connection
// (both ends) 1.2 s after it opened, until killed.
[[noreturn]] void churn() {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  if (bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      listen(listener, 128) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
    _exit(1);
  }
  std::deque<std::pair<Clock::time_point, std::pair<int, int>>> open;
  for (auto next = Clock::now();; next += std::chrono::milliseconds(3)) {
    std::this_thread::sleep_until(next);
    const int c = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(c, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) _exit(1);
    const int a = accept(listener, nullptr, nullptr);
    open.push_back({Clock::now() + std::chrono::milliseconds(1200), {c, a}});
    while (!open.empty() && open.front().first <= Clock::now()) {
      close(open.front().second.first);
      close(open.front().second.second);
      open.pop_front();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 150;
  pid_t child = 0;
  if (argc > 2 && std::strcmp(argv[2], "churn") == 0) {
    child = fork();
    if (child == 0) churn();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a full second of churn
  }
  auto [iph, err] = iphelper::New();
  if (err) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(err.text().size()), err.text().data());
    return 2;
  }
  std::vector<double> ms, cpuMs;
  std::size_t entries = 0;
  for (int i = 0; i < calls; ++i) {
    const double cpu = cpuSeconds();
    const auto start = Clock::now();
    const auto tables = iph->GetTables(iphelper::TCP, iphelper::IPv4);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    cpuMs.push_back((cpuSeconds() - cpu) * 1e3);
    entries = std::max(entries, tables.connections.size() + tables.listeners.size());
  }
  if (child != 0) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  std::sort(ms.begin(), ms.end());
  std::sort(cpuMs.begin(), cpuMs.end());
  const iphelper::Ways ways = iph->WaysTaken();
  std::printf(
      "%d calls, up to %zu entries: median %.2f ms, CPU %.2f ms (kernel iterators %s; "
      "tables by netlink %llu, by iterators %llu; owners by /proc %llu, by iterators "
      "%llu)\n",
      calls, entries, ms[ms.size() / 2], cpuMs[cpuMs.size() / 2],
      std::string(iphelper::StateName(ways.iterators)).c_str(),
      static_cast<unsigned long long>(ways.tablesByNetlink),
      static_cast<unsigned long long>(ways.tablesByIterators),
      static_cast<unsigned long long>(ways.ownersByScan),
      static_cast<unsigned long long>(ways.ownersByIterators));
  return 0;
}
