#pragma once

#include <cstdint>

namespace iphelper::platform::kernel {

// The network namespace of the calling thread, by the inode of
// /proc/thread-self/ns/net; 0 where it cannot be read.
[[nodiscard]] std::uint64_t callerNetwork() noexcept;

}  // namespace iphelper::platform::kernel
