#pragma once

#include <cstdint>
#include <string_view>

namespace iphelper::platform::kernel {

// The network namespace of the calling thread, by the inode of
// /proc/thread-self/ns/net; 0 where it cannot be read.
[[nodiscard]] std::uint64_t callerNetwork() noexcept;

// The buckets of the TCP established table that the calling thread's network
// namespace uses, its own or the host's (net.ipv4.tcp_ehash_entries, Linux
// 6.1, negative for the host's); 0 where it cannot be read.
[[nodiscard]] std::uint32_t establishedBuckets() noexcept;

// The number in the text of tcp_ehash_entries ("262144\n", "-262144\n"),
// without its sign; 0 for any other text.
[[nodiscard]] std::uint32_t parseBuckets(std::string_view text) noexcept;

}  // namespace iphelper::platform::kernel
