#include <windows.h>

#include "platform/pages.h"

namespace iphelper::platform {

void* Pages::mapPages(std::size_t size) noexcept {
  return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void Pages::unmapPages(void* p, std::size_t) noexcept { VirtualFree(p, 0, MEM_RELEASE); }

// Decommitted pages stay reserved until the whole buffer is released.
void Pages::releasePages(void* p, std::size_t size) noexcept { VirtualFree(p, size, MEM_DECOMMIT); }

std::size_t Pages::pageSize() noexcept {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
}

}  // namespace iphelper::platform
