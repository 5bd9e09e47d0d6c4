// The figures that Windows gives of a process, as Prometheus' client
// libraries read them there: the working set as resident memory, the private
// bytes as virtual memory, the open handles as descriptors; no bound on
// handles, which Windows does not set per process. A process always holds
// some private bytes and handles: 0 (Wine's answer) is no figure. The memory
// counters are kernel32's (K32GetProcessMemoryInfo), so that no further
// library loads.

#include <windows.h>

// After windows.h, whose types it uses.
#define PSAPI_VERSION 2
#include <psapi.h>

#include "process/stat/own_process.h"

namespace iphelper::stat {
namespace {

std::uint64_t hundredNanoseconds(const FILETIME& time) {
  return (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}

// From 1601-01-01, where FILETIME counts, to 1970-01-01.
constexpr double epochSeconds = 11644473600.0;

}  // namespace

ProcessFigures ownProcessFigures() {
  ProcessFigures figures;
  HANDLE self = GetCurrentProcess();
  FILETIME creation{}, exit{}, kernel{}, user{};
  if (GetProcessTimes(self, &creation, &exit, &kernel, &user)) {
    figures.cpuSeconds =
        static_cast<double>(hundredNanoseconds(kernel) + hundredNanoseconds(user)) / 1e7;
    figures.startTimeSeconds =
        static_cast<double>(hundredNanoseconds(creation)) / 1e7 - epochSeconds;
  }
  PROCESS_MEMORY_COUNTERS_EX memory{};
  memory.cb = sizeof memory;
  if (K32GetProcessMemoryInfo(self, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory),
                              sizeof memory)) {
    figures.residentBytes = memory.WorkingSetSize;
    if (memory.PrivateUsage != 0) figures.virtualBytes = memory.PrivateUsage;
  }
  DWORD handles = 0;
  if (GetProcessHandleCount(self, &handles) && handles != 0) figures.openFds = handles;
  return figures;
}

}  // namespace iphelper::stat
