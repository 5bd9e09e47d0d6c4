#pragma once

// What the system holds for a range of pages, as a test asks it: one source
// file per operating system.

#include <cstddef>

namespace iphelper::testing {

// The system's page size.
[[nodiscard]] std::size_t systemPageSize();

// Whether the page at `p` belongs to a mapping at all (reserved or committed on Windows).
[[nodiscard]] bool mapped(const void* p);

// How many of the pages within [p, p + size) hold memory: resident on Linux,
// committed on Windows. `p` is at a page's start.
[[nodiscard]] std::size_t heldPages(const void* p, std::size_t size);

}  // namespace iphelper::testing
