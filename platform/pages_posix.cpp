#include <sys/mman.h>
#include <unistd.h>

#include "platform/pages.h"

namespace iphelper::platform {

void* Pages::mapPages(std::size_t size) noexcept {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void Pages::unmapPages(void* p, std::size_t size) noexcept { ::munmap(p, size); }

// The pages go back at once; the mapping stays until the buffer goes.
void Pages::releasePages(void* p, std::size_t size) noexcept { ::madvise(p, size, MADV_DONTNEED); }

std::size_t Pages::pageSize() noexcept { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

}  // namespace iphelper::platform
