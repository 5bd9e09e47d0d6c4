// stays_poll POLLS: a caller that stays, polling the four tables with one
// handle (GetTables of TCP and UDP over IPv4 and IPv6 each poll). It polls
// until the library's way is settled (the kernel iterators loaded, refused
// or off; 2 polls at least), then times POLLS polls: CPU as the
// getrusage(RUSAGE_SELF) change across each (every thread of the process),
// and wall time. Prints one line of numbers for bench/stays.py:
//   CPU_MS WALL_MS VMHWM_KB ENTRIES STATE NETLINK ITERATORS SCANNED WALKED
// (medians; the peak resident set at the end; the entries of the last poll;
// the iterators' state, a space written _; tables by netlink and by iterators, owners by /proc
// and by iterators, over every poll).

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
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

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

long peakResidentKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// One poll of the four tables; the entries it listed, or -1 on an error.
long poll(const iphelper::IPHelper& iph) {
  long entries = 0;
  for (const auto protocol : {iphelper::TCP, iphelper::UDP}) {
    for (const auto version : {iphelper::IPv4, iphelper::IPv6}) {
      const auto tables = iph.GetTables(protocol, version);
      if (tables.err) return -1;
      entries += static_cast<long>(tables.connections.size() + tables.listeners.size());
    }
  }
  return entries;
}

}  // namespace

int main(int argc, char** argv) {
  const int polls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  auto [iph, err] = iphelper::New();
  if (err) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(err.text().size()), err.text().data());
    return 2;
  }
  using iphelper::IteratorState;
  for (int round = 0; round < 200; ++round) {
    if (poll(*iph) < 0) return 3;
    const IteratorState state = iph->WaysTaken().iterators;
    if (round >= 1 && state != IteratorState::NotLoaded && state != IteratorState::Loading) break;
  }
  std::vector<double> cpu, wall;
  long entries = 0;
  for (int p = 0; p < polls; ++p) {
    const double before = cpuSeconds();
    const auto start = Clock::now();
    entries = poll(*iph);
    if (entries < 0) return 3;
    wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    cpu.push_back((cpuSeconds() - before) * 1e3);
  }
  const iphelper::Ways ways = iph->WaysTaken();
  std::string state(iphelper::StateName(ways.iterators));
  std::replace(state.begin(), state.end(), ' ', '_');
  std::printf("%.3f %.3f %ld %ld %s %llu %llu %llu %llu\n", median(cpu), median(wall),
              peakResidentKb(), entries, state.c_str(),
              static_cast<unsigned long long>(ways.tablesByNetlink),
              static_cast<unsigned long long>(ways.tablesByIterators),
              static_cast<unsigned long long>(ways.ownersByScan),
              static_cast<unsigned long long>(ways.ownersByIterators));
  return 0;
}
