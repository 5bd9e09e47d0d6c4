// The figures from /proc/self, as Prometheus' client libraries read them;
// the open descriptors counted without the one that reads them.

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "process/stat/own_process.h"

namespace iphelper::stat {
namespace {

// A file that cannot be opened gives an empty text, from which procStatFigures fills no figure.
std::string fileText(const char* path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

std::optional<std::uint64_t> openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  // The open directory holds a descriptor itself, which the listing shows by its number; the count
  // skips it.
  const std::string own = std::to_string(::dirfd(dir));
  std::uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != ".." && name != own) ++count;
  }
  ::closedir(dir);
  return count;
}

}  // namespace

ProcessFigures ownProcessFigures() {
  // sysconf gives -1 on failure. Passed on as 0, it leaves out the figures that need it, where a
  // plain cast would make it a huge unit.
  const long ticks = ::sysconf(_SC_CLK_TCK), page = ::sysconf(_SC_PAGESIZE);
  ProcessFigures figures = procStatFigures(fileText("/proc/self/stat"), fileText("/proc/stat"),
                                           ticks > 0 ? static_cast<std::uint64_t>(ticks) : 0,
                                           page > 0 ? static_cast<std::uint64_t>(page) : 0);
  figures.openFds = openDescriptors();
  rlimit limit{};
  // An unlimited or unreadable limit leaves maxFds empty, so RLIM_INFINITY is not reported as a
  // number.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    figures.maxFds = limit.rlim_cur;
  return figures;
}

}  // namespace iphelper::stat
