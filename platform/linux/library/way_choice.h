#pragma once

// Internal: the decisions of which way a call reads its table and finds its
// owners, and of when the process loads the kernel iterators, each pure (or
// a pair of atomic words), so that table tests call them with numbers.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace iphelper::platform::library {

// When the library loads the kernel iterators, as IPHELPER_ITERATORS says
// (for tests and troubleshooting; read once, by the system library).
enum class LoadWhen : std::uint8_t {
  never,  // "never": every call reads the netlink and /proc way
  again,  // "auto", unset or anything else: once the process asks again for a table
  now,    // "now": at the first call, which waits for it; then every call they serve takes them
};
[[nodiscard]] LoadWhen loadWhen(const char* value) noexcept;

// Which tables a process has asked for, so that the load starts the first
// time it asks again for one: a one-shot listing asks each of its tables
// once (a 122 answer's retry is the same ask), and a watch, a scrape loop
// or a poller asks again at its second round. Thread-safe (atomics).
class Asks {
 public:
  // At most this many tables, numbered from 0.
  static constexpr std::size_t tables = 32;
  // A call for table `t` that reads it: true where the process asked for
  // it before, unless this call is the retry of a 122 answer to it.
  [[nodiscard]] bool again(std::size_t t) noexcept;
  // A call for table `t` answered 122: the next one is its retry.
  void answeredTooSmall(std::size_t t) noexcept;

 private:
  std::atomic<std::uint32_t> asked_{0};
  std::atomic<std::uint32_t> retries_{0};
};

// How a call reads its table.
enum class TableWay : std::uint8_t { netlink, iterators };

// What the choice of a table's way is made on.
struct TableFacts {
  bool iteratorsServe = false;  // loaded, and the kernel's iterator of this protocol qualifies
  bool always = false;          // LoadWhen::now: wherever they serve
  bool tcp = false;             // the table is TCP's (else UDP's)
  // The rows of the last read of this table in the caller's namespace, by
  // either way; none known where rowsKnown is false.
  bool rowsKnown = false;
  std::uint32_t rows = 0;
  std::uint32_t buckets = 0;  // the buckets of the namespace's TCP established table; 0 unknown
};

// A TCP iterator walks every bucket of the namespace's established table
// (the host's, sized by its memory at boot, 262,144 buckets on the machine
// of bench/results, unless the namespace was made with
// tcp_child_ehash_entries), with a cond_resched() for each, where sock_diag
// skips an empty bucket without one: it costs about 9 ns a bucket more than
// netlink and 0.8 us a socket less (bench/iterators_bench crossover: equal
// at 2,000 to 3,200 sockets in 262,144 buckets, at about 250 in 16,384, at
// a few in 1,024). So TCP's iterator is taken where the table has a socket
// or more for every this many buckets.
inline constexpr std::uint32_t bucketsPerSocketAtEqualCost = 100;

// The way of a table, each a whole read of the table as the kernel holds it
// during the call: the iterators only where they serve (loaded; the
// protocol's iterator resumes by socket cookie, and TCP's has the SYN-RECV
// fix), and there wherever they always serve (LoadWhen::now); UDP's
// iterator wherever it serves, as it costs no more than netlink at any
// size (the UDP table's slots are few, and both walk them all); TCP's where
// the table read last in this namespace had a socket for every
// bucketsPerSocketAtEqualCost buckets or fewer; netlink where nothing is
// known of the table or its buckets (the first read in a namespace tells).
[[nodiscard]] TableWay tableWay(const TableFacts& facts) noexcept;

}  // namespace iphelper::platform::library
