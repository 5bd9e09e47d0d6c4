/*
 * Reduces lists of socket holders to one sorted list with a single holder per inode, and looks
 * inodes up in it. Both constructors here sort or merge first, then drop repeats, and build the
 * directory last, because it stores positions in the finished list. Look-ups go through find,
 * which picks one run from the directory and bisects it.
 */
#include "platform/linux/base/owner_map.h"

#include <algorithm>

namespace iphelper::platform::base {
namespace {

// The pid breaks ties, so that the first holder of an inode is the one keepLowest keeps.
bool byInodeThenPid(const OwnerMap::Holder& a, const OwnerMap::Holder& b) {
  return a.inode != b.inode ? a.inode < b.inode : a.pid < b.pid;
}

// Of holders sorted by inode and pid, keeps one per inode: the lowest pid.
void keepLowest(OwnerMap::Holders& holders) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < holders.size(); ++i) {
    if (kept == 0 || holders[kept - 1].inode != holders[i].inode) holders[kept++] = holders[i];
  }
  // The room left over stays: pages never written take no memory.
  holders.resize(kept);
}

}  // namespace

void OwnerMap::settle(Holders& part) {
  std::sort(part.begin(), part.end(), byInodeThenPid);
  keepLowest(part);
}

// Group g runs from starts[g] to starts[g + 1]: pids 4, 4, 9 give 0, 2, 3, and an empty list gives
// just 0. The inode order that find needs is lost.
std::vector<std::size_t> OwnerMap::groupByPid(Holders& holders) {
  std::sort(holders.begin(), holders.end(), [](const Holder& a, const Holder& b) {
    return a.pid != b.pid ? a.pid < b.pid : a.descriptor < b.descriptor;
  });
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < holders.size(); ++i) {
    if (i == 0 || holders[i].pid != holders[i - 1].pid) starts.push_back(i);
  }
  starts.push_back(holders.size());
  return starts;
}

OwnerMap::OwnerMap(std::vector<Holders> settledParts) {
  // One list merged from the sorted parts, so that a look-up is one search.
  std::size_t total = 0;
  for (const auto& part : settledParts) total += part.size();
  holders_.reserve(total);
  for (auto& part : settledParts) {
    const std::size_t middle = holders_.size();
    holders_.insert(holders_.end(), part.begin(), part.end());
    part = {};
    // Both halves must be sorted by this same order; an inode held in two parts then ends up
    // adjacent, lowest pid first, for keepLowest.
    std::inplace_merge(holders_.begin(), holders_.begin() + static_cast<std::ptrdiff_t>(middle),
                       holders_.end(), byInodeThenPid);
  }
  keepLowest(holders_);
  index();
}

OwnerMap::OwnerMap(Holders holders) : holders_(std::move(holders)) {
  settle(holders_);
  index();
}

void OwnerMap::index() {
  if (holders_.empty()) return;
  lowest_ = holders_.front().inode;
  const std::uint64_t span = holders_.back().inode - lowest_;
  // Runs of about two holders. Shifts are taken in 64 bits: a span of 2^31
  // inodes or more needs a shift of 32.
  const std::size_t runs = std::max<std::size_t>(1, holders_.size() / 2);
  while ((span >> shift_) + 1 > runs) ++shift_;
  // Inodes 100, 101, 107 and 120 span 20 and allow 2 runs, so the shift becomes 4 and the
  // directory 0, 3, 4.
  directory_.resize((span >> shift_) + 2);
  std::size_t run = 0;
  // A run without holders gets the start of the next one, which makes its range empty.
  for (std::size_t i = 0; i < holders_.size(); ++i) {
    const std::size_t at = (std::uint64_t{holders_[i].inode} - lowest_) >> shift_;
    while (run <= at) directory_[run++] = static_cast<std::uint32_t>(i);
  }
  while (run < directory_.size()) directory_[run++] = static_cast<std::uint32_t>(holders_.size());
}

const OwnerMap::Holder* OwnerMap::find(std::uint32_t inode) const {
  // Below lowest_ the subtraction would wrap around.
  if (holders_.empty() || inode < lowest_) return nullptr;
  const std::size_t run = (std::uint64_t{inode} - lowest_) >> shift_;
  if (run + 1 >= directory_.size()) return nullptr;
  const auto first = holders_.begin() + directory_[run];
  const auto last = holders_.begin() + directory_[run + 1];
  const auto it = std::lower_bound(first, last, inode,
                                   [](const Holder& h, std::uint32_t i) { return h.inode < i; });
  return it != last && it->inode == inode ? &*it : nullptr;
}

std::uint32_t OwnerMap::owner(std::uint32_t inode) const {
  const Holder* h = find(inode);
  return h != nullptr ? h->pid : 0;
}

// Inode 0 marks a socket without an inode, so no holder is looked for.
bool OwnerMap::contains(std::uint32_t inode) const { return inode == 0 || find(inode) != nullptr; }

}  // namespace iphelper::platform::base
