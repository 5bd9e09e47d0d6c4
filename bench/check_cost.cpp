// check_cost [ROUNDS [udp]]: the CPU time (user + system, all threads) and the
// wall time of one owner scan of /proc and of one check that every TCP and
// UDP socket it found (with "udp", every UDP socket over IPv4) is still held,
// on 1, 2, 4 and 8 threads, in interleaved rounds; medians. Run beside
// bench/workload, in its network namespace.

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <vector>

#include "platform/linux/kernel/sockdiag.h"
#include "platform/linux/owners/proc_scan.h"

namespace {

namespace kernel = iphelper::platform::kernel;
namespace owners = iphelper::platform::owners;

// Fixes one set of held sockets up front, then times fresh scans and checks of that same set. The
// first scan's holders are cut down to the inodes the socket dumps report, and every later check
// gets this list, so thread counts are compared on equal work. Each timing passes through measure
// into a column per way, and the columns are reduced to medians at the end.
struct Cost {
  double cpuMs = 0, wallMs = 0;
};

// RUSAGE_SELF counts every thread of the process, so a check on several threads can show more CPU
// than wall time. As an example, 2 s and 500000 us give 2500 ms.
double cpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

Cost measure(const std::function<void()>& run) {
  const double cpu = cpuMs();
  const auto start = std::chrono::steady_clock::now();
  run();
  const auto wall = std::chrono::steady_clock::now() - start;
  return {cpuMs() - cpu, std::chrono::duration<double, std::milli>(wall).count()};
}

// Needs at least one value. With an even count it takes the upper of the middle two: of 4 values,
// index 2, the third smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 1, so the medians always have a sample.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const bool udpOnly = argc > 2 && std::string_view(argv[2]) == "udp";
  const auto first = owners::scanOwners();
  if (first.error != 0) {
    std::fprintf(stderr, "scan failed: errno %d\n", first.error);
    return 2;
  }
  // The inodes of the tables' sockets, from their dumps.
  std::vector<std::uint32_t> inodes;
  for (const std::uint8_t family : {AF_INET, AF_INET6}) {
    for (const std::uint8_t protocol : {IPPROTO_TCP, IPPROTO_UDP}) {
      if (udpOnly && (family != AF_INET || protocol != IPPROTO_UDP)) continue;
      static_cast<void>(kernel::dumpSockets(family, protocol, kernel::Sockets::all,
                                            [&](const kernel::SocketRecord& s) {
                                              // Inode 0 marks a socket without a file, such as one
                                              // in TIME_WAIT, which no process can hold.
                                              if (s.inode != 0) inodes.push_back(s.inode);
                                            }));
    }
  }
  // The binary search below needs this order.
  std::sort(inodes.begin(), inodes.end());
  iphelper::platform::base::OwnerMap::Holders held;
  for (const auto& h : first.owners.holders()) {
    if (std::binary_search(inodes.begin(), inodes.end(), h.inode)) held.push_back(h);
  }
  std::vector<std::uint32_t> pids;
  for (const auto& h : held) pids.push_back(h.pid);
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  const std::size_t threadCounts[] = {1, 2, 4, 8};
  // Slot 0 is the scan, and slot t + 1 the check on threadCounts[t] threads.
  std::vector<std::vector<double>> cpu(1 + std::size(threadCounts)), wall(cpu.size());
  bool allHeld = true;
  for (int r = 0; r < rounds; ++r) {
    const Cost scan = measure([] { static_cast<void>(owners::scanOwners()); });
    cpu[0].push_back(scan.cpuMs);
    wall[0].push_back(scan.wallMs);
    for (std::size_t t = 0; t < std::size(threadCounts); ++t) {
      // stillHeld stands left of && so that it runs in every round. The other way round, one
      // failure would skip the later checks and time nothing.
      const Cost check =
          measure([&] { allHeld = owners::stillHeld(held, threadCounts[t]) && allHeld; });
      cpu[t + 1].push_back(check.cpuMs);
      wall[t + 1].push_back(check.wallMs);
    }
  }
  std::printf("%zu %s sockets held over %zu processes, medians of %d rounds%s\n", held.size(),
              udpOnly ? "UDP" : "TCP and UDP", pids.size(), rounds,
              allHeld ? "" : " (some check failed)");
  std::printf("| what | CPU ms | wall ms | CPU us per socket |\n|---|---|---|---|\n");
  // Milliseconds times 1e3 over the sockets: 12 ms for 4000 sockets prints 3.00.
  std::printf("| scan | %.1f | %.1f | %.2f |\n", median(cpu[0]), median(wall[0]),
              median(cpu[0]) * 1e3 / static_cast<double>(held.size()));
  for (std::size_t t = 0; t < std::size(threadCounts); ++t) {
    std::printf("| check, %zu thread%s | %.1f | %.1f | %.2f |\n", threadCounts[t],
                threadCounts[t] == 1 ? "" : "s", median(cpu[t + 1]), median(wall[t + 1]),
                median(cpu[t + 1]) * 1e3 / static_cast<double>(held.size()));
  }
  std::printf("default for %zu sockets: %zu threads\n", held.size(),
              owners::checkThreads(held.size()));
  return allHeld ? 0 : 1;
}
