#pragma once

// Internal: a statistics program's record (iphelper_numbers_record) into the
// numbers that the netlink way reads from sock_diag, computed from the
// kernel's fields as tcp_get_info() (net/ipv4/tcp.c) and inet_diag's queues
// (tcp_diag_get_info, udp_diag_get_info) compute them. Pure, so that a table
// test calls it with hand-built records.

#include <cstdint>

#include "platform/linux/bpf/iterator_records.h"
#include "platform/linux/kernel/socket_statistics.h"

namespace iphelper::platform::bpf {

// The microseconds of one of the kernel's ticks (USEC_PER_SEC / HZ, as
// tcp_get_info() scales its chrono times) from the resolution of
// CLOCK_MONOTONIC_COARSE, which is the kernel's TICK_NSEC
// ((NSEC_PER_SEC + HZ/2) / HZ); 0 where the resolution makes no HZ.
[[nodiscard]] std::uint32_t usecsPerTick(long resolutionNs) noexcept;

// The numbers of `record`: the queues as sock_diag gives them for its kind
// and state, and for a full TCP socket that does not listen, those of
// tcp_info, as parseTcpInfo reads them from the struct that tcp_get_info()
// would fill. The times limited by the receiver, the send buffer and the
// busy time count in ticks: with `usecsPerTick` 0 they are not given.
[[nodiscard]] kernel::SocketStatistics numbersOf(const iphelper_numbers_record& record,
                                                 std::uint32_t usecsPerTick);

}  // namespace iphelper::platform::bpf
