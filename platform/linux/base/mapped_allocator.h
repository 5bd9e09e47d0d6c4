#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>

namespace iphelper::platform::base {

// Takes memory straight from the system and gives it back on release. The
// owner scan's threads use it, so that they create no malloc arena of their
// own whose pages would stay with the process after the scan; a table's rows
// use it so that their memory goes back when the table goes.
template <class T>
struct MappedAllocator {
  using value_type = T;
  MappedAllocator() = default;
  template <class U>
  MappedAllocator(const MappedAllocator<U>&) noexcept {}  // NOLINT: rebinding
  T* allocate(std::size_t n) {
    void* p =
        ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept { ::munmap(p, n * sizeof(T)); }
  friend bool operator==(const MappedAllocator&, const MappedAllocator&) { return true; }
};

}  // namespace iphelper::platform::base
