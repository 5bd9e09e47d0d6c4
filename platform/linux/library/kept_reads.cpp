/*
 * Hands a table and owner maps from one call to a later one, under one mutex. The table has a
 * single place, which every take empties whether or not it suits the asker; owner maps sit in a
 * small array and stay there, shared with those who ask, until replaced. Age is judged only when
 * something is asked for, so nothing is removed just for being old.
 */
#include "platform/linux/library/kept_reads.h"

#include <algorithm>
#include <utility>

namespace iphelper::platform::library {

KeptTable KeptReads::takeTable(const void* request, Caller caller, Clock::time_point now) {
  KeptTable kept;
  {
    std::lock_guard lock(mu_);
    kept = std::exchange(table_, {});
  }
  const bool mine = kept.request == request && caller.network != 0 &&
                    kept.caller.network == caller.network && kept.caller.thread == caller.thread;
  if (mine && now - kept.readAt < tableMaxAge) return kept;
  return {};  // what is not given goes here, outside the lock
}

void KeptReads::keepTable(KeptTable table) {
  if (table.caller.network == 0) return;
  std::lock_guard lock(mu_);
  // The old table leaves in the parameter, which is destroyed after the lock, so its rows are
  // freed with the mutex released.
  std::swap(table_, table);
}

std::shared_ptr<const base::OwnerMap> KeptReads::owners(std::uint64_t network,
                                                        Clock::time_point now) const {
  if (network == 0) return nullptr;
  std::lock_guard lock(mu_);
  for (const auto& s : scanned_) {
    if (s.owners != nullptr && s.network == network && now - s.at < ownersMaxAge) return s.owners;
  }
  return nullptr;
}

void KeptReads::keepOwners(std::uint64_t network, std::shared_ptr<const base::OwnerMap> owners,
                           Clock::time_point scannedAt) {
  if (network == 0) return;
  std::lock_guard lock(mu_);
  auto* slot = std::find_if(scanned_.begin(), scanned_.end(),
                            [network](const Scanned& s) { return s.network == network; });
  if (slot == scanned_.end()) {
    // An empty place first, else the oldest.
    auto age = [](const Scanned& s) {
      // The earliest time point ranks an empty place below any scan: with scans at 5 s and 9 s and
      // two places empty, the first empty one is taken.
      return s.owners == nullptr ? Clock::time_point::min() : s.at;
    };
    slot = std::min_element(scanned_.begin(), scanned_.end(),
                            [&](const Scanned& a, const Scanned& b) { return age(a) < age(b); });
  }
  std::swap(slot->owners, owners);
  slot->network = network;
  slot->at = scannedAt;
}

}  // namespace iphelper::platform::library
