#include "platform/linux/owner_cache.h"

#include <algorithm>

namespace iphelper::platform::kernel {

OwnerCache::Owners OwnerCache::ownersOf(const SocketSource& source, KnownSockets known) {
  const auto inodes = known.inodes;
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
  auto scanned = source.scanOwners(known);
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
