/*
 * Answers both page questions through mincore, which wants an address at a page's start and writes
 * one byte for each page. mapped rounds its pointer down to meet that, while heldPages leaves it
 * to the caller.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "tests/platform/residency.h"

namespace iphelper::testing {
namespace {

void* pageOf(const void* p) {
  const auto address = reinterpret_cast<std::uintptr_t>(p);
  return reinterpret_cast<void*>(address - address % systemPageSize());
}

}  // namespace

std::size_t systemPageSize() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

// mincore refuses a range where any of it is not mapped.
bool mapped(const void* p) {
  unsigned char resident = 0;
  return ::mincore(pageOf(p), systemPageSize(), &resident) == 0;
}

std::size_t heldPages(const void* p, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t page = systemPageSize();
  // A partly covered last page counts as a page: with 4096-byte pages, 4097 bytes need two
  // entries.
  std::vector<unsigned char> resident((size + page - 1) / page);
  if (::mincore(const_cast<void*>(p), size, resident.data()) != 0) return 0;
  std::size_t held = 0;
  // Only the lowest bit tells whether the page is resident; the others are reserved.
  for (const unsigned char r : resident) held += r & 1;
  return held;
}

}  // namespace iphelper::testing
