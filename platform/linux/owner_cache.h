#pragma once

// Internal: one owner scan shared by the table calls that come close
// together, as the four calls of a listing do.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "platform/linux/owner_map.h"
#include "platform/linux/socket_source.h"

namespace iphelper::platform::kernel {

class OwnerCache {
 public:
  struct Owners {
    std::shared_ptr<const OwnerMap> map;  // null with an error
    int error = 0;                        // the errno of a scan that could not finish
  };

  // A scan started while a table is still being read, so that it runs beside
  // the rest of the read; ownersOf takes its map. Ended (given no sockets and
  // joined) if it goes unused.
  class EarlyScan {
   public:
    explicit EarlyScan(const SocketSource& source);
    ~EarlyScan();
    EarlyScan(const EarlyScan&) = delete;
    EarlyScan& operator=(const EarlyScan&) = delete;
    // Gives the scan the table's sockets and waits for its end.
    [[nodiscard]] ScanResult finish(KnownSockets known);

   private:
    LaterKnown known_;
    ScanResult result_;
    std::thread thread_;
  };

  // Whether the next table needs a scan whatever it holds: no map is young.
  [[nodiscard]] bool needsScan() const;

  // A scan of `source` on a thread of its own, or null where no thread is to be had.
  [[nodiscard]] static std::unique_ptr<EarlyScan> startScan(const SocketSource& source) noexcept;

  // An owner map for the sockets of a table, named by their inodes (sorted, of
  // kind `known.kind`): the last one while it is younger than `maxAge` and
  // knows every socket of the new table (or knew, on its own scan, that the
  // socket has no readable owner); otherwise a new scan of `source`, or the
  // map of `early` where a scan was started early (made again if that one ran
  // out of descriptors). Inode 0 needs no owner. A scan that could not finish
  // is an error and is not kept.
  [[nodiscard]] Owners ownersOf(const SocketSource& source, KnownSockets known,
                                EarlyScan* early = nullptr);

  // How many scans this cache has made.
  [[nodiscard]] std::uint64_t scans() const;

  static constexpr std::chrono::milliseconds maxAge{1000};

 private:
  // Keeps the map of a scan for the sockets `inodes`.
  Owners keep(ScanResult scanned, std::span<const std::uint32_t> inodes);

  mutable std::mutex mu_;
  std::shared_ptr<const OwnerMap> map_;
  std::vector<std::uint32_t> unowned_;  // sorted: inodes that map_'s scan found no owner for
  std::chrono::steady_clock::time_point scannedAt_;
  std::uint64_t scans_ = 0;
};

}  // namespace iphelper::platform::kernel
