#include "platform/linux/owners/scan_finder.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>

#include "platform/linux/base/threads.h"

namespace iphelper::platform::owners {

using base::OwnerMap;
using base::ScanResult;
using base::SocketSource;

EarlyScan::EarlyScan(const SocketSource& source)
    : thread_(base::startThread([this, &source]() noexcept {
        // Nothing leaves the thread: a failure is the scan's error.
        try {
          result_ = source.scanOwners();
        } catch (const std::bad_alloc&) {
          result_ = {{}, ENOMEM};
        } catch (...) {
          result_ = {{}, EIO};
        }
      })) {}

EarlyScan::~EarlyScan() {
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<EarlyScan> EarlyScan::start(const SocketSource& source) noexcept {
  try {
    auto scan = std::make_unique<EarlyScan>(source);
    // No thread: the scan runs after the read.
    return scan->thread_.joinable() ? std::move(scan) : nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

ScanResult EarlyScan::finish() {
  thread_.join();
  return std::move(result_);
}

namespace {

FoundOwners scanned(ScanResult result) {
  if (result.error != 0) return {nullptr, false, result.error};
  return {std::make_shared<const OwnerMap>(std::move(result.owners)), true, 0};
}

// The holders that `kept` names for `rowInodes`, or false where it lacks one.
bool keptHolders(const OwnerMap& kept, std::span<const std::uint32_t> rowInodes,
                 OwnerMap::Holders& holders) {
  holders.reserve(rowInodes.size());
  for (const std::uint32_t inode : rowInodes) {
    if (inode == 0) continue;
    const OwnerMap::Holder* h = kept.find(inode);
    if (h == nullptr) return false;
    holders.push_back(*h);
  }
  return true;
}

}  // namespace

FoundOwners findOwners(const SocketSource& source, std::span<const std::uint32_t> rowInodes,
                       const std::shared_ptr<const OwnerMap>& kept, EarlyScan* early) {
  if (early != nullptr) {
    ScanResult result = early->finish();
    // Beside the dump the scan had a descriptor fewer: one that ran out of
    // descriptors is made again now that the dump's is closed.
    if (result.error != EMFILE && result.error != ENFILE) return scanned(std::move(result));
  }
  if (std::all_of(rowInodes.begin(), rowInodes.end(), [](std::uint32_t i) { return i == 0; })) {
    return {std::make_shared<const OwnerMap>(), false, 0};
  }
  if (kept != nullptr) {
    // The rows' holders alone: each socket of a refresh's four tables is in
    // one of them, so each holder is checked once a refresh.
    OwnerMap::Holders holders;
    if (keptHolders(*kept, rowInodes, holders) && (holders.empty() || source.stillHeld(holders))) {
      return {kept, false, 0};
    }
  }
  return scanned(source.scanOwners());
}

namespace {

class ScanSearch final : public OwnerSearch {
 public:
  ScanSearch(const SocketSource& source, std::shared_ptr<const OwnerMap> kept)
      : source_(source), kept_(std::move(kept)) {}
  // Where no owners are kept for this namespace a scan is needed anyway, and
  // it runs while the kernel dumps; kept ones are checked row by row once the
  // rows are known.
  void tableOwned() noexcept override {
    if (kept_ == nullptr) early_ = EarlyScan::start(source_);
  }
  FoundOwners finish(std::span<const std::uint32_t> rowInodes) override {
    return findOwners(source_, rowInodes, kept_, early_.get());
  }

 private:
  const SocketSource& source_;
  const std::shared_ptr<const OwnerMap> kept_;
  std::unique_ptr<EarlyScan> early_;
};

}  // namespace

std::unique_ptr<OwnerSearch> ScanFinder::begin(std::shared_ptr<const OwnerMap> kept) const {
  return std::make_unique<ScanSearch>(source_, std::move(kept));
}

}  // namespace iphelper::platform::owners
