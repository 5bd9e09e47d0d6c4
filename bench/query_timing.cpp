// query_timing [CALLS]: the time of GetTables(TCP, IPv4) on this machine's
// live table, each call after the kept owners' age so that each makes its own
// owner scan; then how many scans the four calls of a listing make.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <iphelper/iphelper.h>
#include "platform/linux/library/iphlpapi.h"
#include "platform/linux/library/kept_reads.h"

int main(int argc, char** argv) {
  using namespace std::chrono;
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const auto aged = iphelper::platform::library::KeptReads::ownersMaxAge + milliseconds(100);
  auto [iph, err] = iphelper::New();
  if (err) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(err.text().size()), err.text().data());
    return 2;
  }
  std::vector<double> ms;
  std::size_t entries = 0;
  for (int i = 0; i < calls; ++i) {
    if (i > 0) std::this_thread::sleep_for(aged);
    const auto start = steady_clock::now();
    const auto tables = iph->GetTables(iphelper::TCP, iphelper::IPv4);
    ms.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
    entries = tables.connections.size() + tables.listeners.size();
  }
  std::sort(ms.begin(), ms.end());
  std::printf(
      "GetTables(TCP, IPv4): %zu entries, median %.1f ms, min %.1f ms, max %.1f ms over %d calls\n",
      entries, ms[ms.size() / 2], ms.front(), ms.back(), calls);
  std::this_thread::sleep_for(aged);  // the last map has aged out
  const auto before = iphelper::platform::library::ownerScans();
  for (auto protocol : {iphelper::TCP, iphelper::UDP}) {
    for (auto version : {iphelper::IPv4, iphelper::IPv6}) (void)iph->GetTables(protocol, version);
  }
  std::printf("owner scans for the four calls of a listing: %llu\n",
              static_cast<unsigned long long>(iphelper::platform::library::ownerScans() - before));
  return 0;
}
