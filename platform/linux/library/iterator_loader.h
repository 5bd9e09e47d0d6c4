#pragma once

// Internal: the kernel iterators as ways that the library loads.

#include "platform/linux/library/way_loading.h"

namespace iphelper::platform::library {

// Loads the kernel iterators (bpf::Iterators), and hands over the reader
// and the finder over them. Each load makes its own programs; they live as long
// as the LoadedWays that keeps them.
class IteratorLoader final : public WayLoader {
 public:
  [[nodiscard]] LoadedWays load() const noexcept override;
};

// The system library's loader: one for the process, never destroyed.
[[nodiscard]] const WayLoader& iteratorLoader() noexcept;

}  // namespace iphelper::platform::library
