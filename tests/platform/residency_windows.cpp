/*
 * Asks VirtualQuery for the state of the page at an address: anything but free counts as mapped,
 * and only committed pages count as held.
 */
#include <windows.h>

#include <cstdint>

#include "tests/platform/residency.h"

namespace iphelper::testing {
namespace {

DWORD stateOf(const void* p) {
  MEMORY_BASIC_INFORMATION info{};
  // An address that cannot be queried is taken as free, so it is neither mapped nor held.
  if (VirtualQuery(p, &info, sizeof info) != sizeof info) return MEM_FREE;
  return info.State;
}

}  // namespace

std::size_t systemPageSize() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
}

bool mapped(const void* p) { return stateOf(p) != MEM_FREE; }

std::size_t heldPages(const void* p, std::size_t size) {
  const std::size_t page = systemPageSize();
  std::size_t held = 0;
  for (std::size_t offset = 0; offset < size; offset += page) {
    held += stateOf(static_cast<const std::uint8_t*>(p) + offset) == MEM_COMMIT;
  }
  return held;
}

}  // namespace iphelper::testing
