#include "platform/linux/owner_cache.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>

namespace iphelper::platform::kernel {

OwnerCache::EarlyScan::EarlyScan(const SocketSource& source)
    : thread_([this, &source]() noexcept {
        // Nothing leaves the thread: a failure is the scan's error.
        try {
          result_ = source.scanOwners(known_);
        } catch (const std::bad_alloc&) {
          result_ = {{}, ENOMEM};
        } catch (...) {
          result_ = {{}, EIO};
        }
      }) {}

OwnerCache::EarlyScan::~EarlyScan() {
  if (thread_.joinable()) {
    if (known_.peek() == nullptr) known_.give({});
    thread_.join();
  }
}

ScanResult OwnerCache::EarlyScan::finish(KnownSockets known) {
  known_.give(known);
  thread_.join();
  return std::move(result_);
}

std::unique_ptr<OwnerCache::EarlyScan> OwnerCache::startScan(const SocketSource& source) noexcept {
  try {
    return std::make_unique<EarlyScan>(source);
  } catch (const std::system_error&) {
    return nullptr;  // no thread: the scan runs after the read
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

bool OwnerCache::needsScan() const {
  std::lock_guard lock(mu_);
  return map_ == nullptr || std::chrono::steady_clock::now() - scannedAt_ >= maxAge;
}

OwnerCache::Owners OwnerCache::ownersOf(const SocketSource& source, KnownSockets known,
                                        EarlyScan* early) {
  const auto inodes = known.inodes;
  if (early != nullptr) {
    ScanResult scanned = early->finish(known);
    // Beside the dump the scan had a descriptor fewer: one that ran out of
    // descriptors is made again now that the dump's is closed.
    if (scanned.error != EMFILE && scanned.error != ENFILE) {
      std::lock_guard lock(mu_);
      return keep(std::move(scanned), inodes);
    }
  }
  // Sockets without an inode have no owner to find: no scan for them.
  if (std::all_of(inodes.begin(), inodes.end(), [](std::uint32_t inode) { return inode == 0; })) {
    return {std::make_shared<const OwnerMap>()};
  }
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  auto knows = [this](std::uint32_t inode) {
    return map_->contains(inode) || std::binary_search(unowned_.begin(), unowned_.end(), inode);
  };
  if (map_ != nullptr && now - scannedAt_ < maxAge &&
      std::all_of(inodes.begin(), inodes.end(), knows)) {
    return {map_};
  }
  return keep(source.scanOwners(LaterKnown(known)), inodes);
}

OwnerCache::Owners OwnerCache::keep(ScanResult scanned, std::span<const std::uint32_t> inodes) {
  ++scans_;
  if (scanned.error != 0) {
    map_ = nullptr;
    unowned_.clear();
    return {nullptr, scanned.error};
  }
  map_ = std::make_shared<const OwnerMap>(std::move(scanned.owners));
  // Aged from the scan's end: a scan slower than maxAge must not make every
  // caller that waited for it scan again.
  scannedAt_ = std::chrono::steady_clock::now();
  unowned_.clear();
  for (std::uint32_t inode : inodes) {
    if (!map_->contains(inode)) unowned_.push_back(inode);
  }
  std::sort(unowned_.begin(), unowned_.end());
  return {map_};
}

std::uint64_t OwnerCache::scans() const {
  std::lock_guard lock(mu_);
  return scans_;
}

}  // namespace iphelper::platform::kernel
