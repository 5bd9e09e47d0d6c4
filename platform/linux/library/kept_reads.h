#pragma once

// Internal: everything the Linux library remembers from one call for the
// next, with its key, its age and who may take it. The clock is the caller's
// (`now` a parameter), so that a test advances it.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/linux/base/owner_map.h"
#include "platform/linux/rows/table_writer.h"

namespace iphelper::platform::library {

// Who asks: the calling thread and its network namespace (0: not known, and
// then nothing is kept for it nor taken by it).
struct Caller {
  std::uint64_t network = 0;
  std::int64_t thread = 0;
};

// A table that did not fit the caller's buffer, read at `readAt`.
struct KeptTable {
  const void* request = nullptr;  // the table asked for; null: none
  Caller caller;
  std::chrono::steady_clock::time_point readAt;
  rows::Rows rows;
  std::shared_ptr<const base::OwnerMap> owners;
};

// What is kept, and the rules of taking it:
//   the table of a 122 answer: for the same thread in the same namespace
//     asking for the same table, once, within tableMaxAge of its read (a
//     second 122 keeps it with the same age: it is not read again);
//   the owners of the last scans, one map per namespace (a few namespaces):
//     for any thread of that namespace within ownersMaxAge of the scan, and
//     only as a guess that the caller checks within its call (stillHeld of
//     every row's holder), since a socket can change hands at any time. A
//     check that passes does not make the map younger: a full scan comes at
//     least every ownersMaxAge, and only it finds a lower pid that came to
//     hold a socket the map already names.
// Thread-safe: one mutex guards all of it, held only to take and keep.
class KeptReads {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds tableMaxAge{100};
  // Ten seconds: a poller at one refresh a second then pays a tenth of a
  // scan a refresh beside its checks (at 23,000 sockets over 1,000
  // processes a scan costs about three times the CPU of a check of them all,
  // bench/check_cost), and a lower pid that came to hold a known socket (by
  // descriptor passing, or a pid number that wrapped) is named within ten
  // seconds; a longer age saves little more.
  static constexpr std::chrono::milliseconds ownersMaxAge{10000};
  static constexpr std::size_t keptNetworks = 4;

  // The table kept for `request` and `caller`, given once; one with a null
  // request where there is none. Any other table kept goes.
  [[nodiscard]] KeptTable takeTable(const void* request, Caller caller, Clock::time_point now);
  // Keeps `table` in place of any other.
  void keepTable(KeptTable table);

  // The owners of the last scan in `network`, or null where there is none
  // young enough.
  [[nodiscard]] std::shared_ptr<const base::OwnerMap> owners(std::uint64_t network,
                                                             Clock::time_point now) const;
  // Keeps the owners of a scan in `network` that ended at `scannedAt`, in
  // place of that namespace's last, or else of the oldest kept.
  void keepOwners(std::uint64_t network, std::shared_ptr<const base::OwnerMap> owners,
                  Clock::time_point scannedAt);

 private:
  struct Scanned {
    std::uint64_t network = 0;
    Clock::time_point at;
    std::shared_ptr<const base::OwnerMap> owners;
  };
  mutable std::mutex mu_;
  KeptTable table_;
  std::array<Scanned, keptNetworks> scanned_;
};

}  // namespace iphelper::platform::library
