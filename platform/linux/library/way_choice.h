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
  // The retry of a 122 answer to table `t` was answered with the table kept
  // for it, without a read: the next call is a new ask.
  void retried(std::size_t t) noexcept;

 private:
  std::atomic<std::uint32_t> asked_{0};
  std::atomic<std::uint32_t> retries_{0};
};

// How a call reads its table.
enum class TableWay : std::uint8_t { netlink, iterators };

// What the choice of a table's way is made on: what the reads of this
// table in the caller's namespace found before.
struct TableFacts {
  bool iteratorsServe = false;  // loaded, and the kernel's iterator of this protocol qualifies
  bool always = false;          // LoadWhen::now: wherever they serve
  bool tcp = false;             // the table is TCP's (else UDP's)
  // The rows of the last read, by either way; none known where rowsKnown
  // is false.
  bool rowsKnown = false;
  std::uint32_t rows = 0;
  // The last read by netlink: its rows, and the sockets the kernel handed
  // over in all its reads (ReadEnd::socketsRead: twice its rows for a table
  // that came in more than one datagram, with the read behind it; more
  // where the search read again). netlinkRows 0: none known.
  std::uint32_t netlinkRows = 0;
  std::uint64_t netlinkSocketsRead = 0;
  std::uint32_t buckets = 0;  // the buckets of the namespace's TCP established table; 0 unknown
  bool statistics = false;    // the table carries each socket's numbers
};

// What a table's read costs the kernel, in ns of CPU (bench/iterators_bench
// crossover, at 0 to 6,400 sockets in namespaces of 1,024, 16,384 and
// 262,144 buckets): a TCP iterator walks every bucket of the namespace's
// established table (the host's, sized by its memory at boot, unless the
// namespace was made with tcp_child_ehash_entries) with a cond_resched()
// for each, where sock_diag skips an empty bucket without one; netlink's
// cost follows the sockets handed over, once for each of its reads.
inline constexpr std::uint64_t iteratorBucketNs = 9;
inline constexpr std::uint64_t iteratorSocketNs = 360;
inline constexpr std::uint64_t netlinkSocketNs = 500;
// The same for a table with each socket's numbers (the crossover's reads with
// them): netlink's tcp_info in each message, and the statistics programs'
// longer records, each about 1.28 times the socket's cost without, while a
// walk's buckets cost the same.
inline constexpr std::uint64_t iteratorStatisticsSocketNs = 460;
inline constexpr std::uint64_t netlinkStatisticsSocketNs = 640;

// The way of a table, each a whole read of the table as the kernel holds it
// during the call: the iterators only where they serve (loaded; the
// protocol's iterator resumes by socket cookie, and TCP's has the SYN-RECV
// fix), and there wherever they always serve (LoadWhen::now). UDP's
// iterator wherever it serves: it costs no more than netlink at any size
// (both walk the UDP table's few slots). TCP's where its walk costs less
// than netlink's reads would, each reckoned at the table's last rows: the
// walk by the namespace's buckets, netlink by as many reads for each row as
// its last read made, each socket at its cost with numbers for a table
// that carries them. So a table that netlink reads in one datagram stays
// with netlink (a walk of 262,144 buckets costs 2.4 ms, the reads of a
// datagram's sockets a tenth of that), a large quiet one takes the
// iterators at about a socket for every 100 buckets (the read behind
// doubles netlink's reads), a churning one, whose netlink reads are
// searched again, sooner; netlink where nothing is known of the table or
// its buckets (the first read in a namespace, by netlink, tells).
[[nodiscard]] TableWay tableWay(const TableFacts& facts) noexcept;

}  // namespace iphelper::platform::library
