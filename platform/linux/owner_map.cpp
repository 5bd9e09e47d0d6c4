#include "platform/linux/owner_map.h"

#include <algorithm>

namespace iphelper::platform::kernel {
namespace {

constexpr std::uint32_t pidMask = (1u << OwnerMap::kindShift) - 1;

bool byInodeThenPid(const OwnerMap::Holder& a, const OwnerMap::Holder& b) {
  return a.first != b.first ? a.first < b.first : (a.second & pidMask) < (b.second & pidMask);
}

// Of holders sorted by inode and pid, keeps one per inode: the lowest pid,
// with the kind that any of its holders found.
void keepLowest(OwnerMap::Holders& holders) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < holders.size(); ++i) {
    if (kept != 0 && holders[kept - 1].first == holders[i].first) {
      if ((holders[kept - 1].second & ~pidMask) == 0)
        holders[kept - 1].second |= holders[i].second & ~pidMask;
    } else {
      holders[kept++] = holders[i];
    }
  }
  // The room left over stays: pages never written take no memory.
  holders.resize(kept);
}

}  // namespace

SocketKind socketKind(std::string_view protocolName) {
  if (protocolName == "TCP") return SocketKind::tcp4;
  if (protocolName == "TCPv6") return SocketKind::tcp6;
  if (protocolName == "UDP") return SocketKind::udp4;
  if (protocolName == "UDPv6") return SocketKind::udp6;
  return SocketKind::other;
}

void OwnerMap::settle(Holders& part) {
  std::sort(part.begin(), part.end(), byInodeThenPid);
  keepLowest(part);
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
    std::inplace_merge(holders_.begin(), holders_.begin() + static_cast<std::ptrdiff_t>(middle),
                       holders_.end(), byInodeThenPid);
  }
  keepLowest(holders_);
}

OwnerMap::OwnerMap(Holders holders) : holders_(std::move(holders)) { settle(holders_); }

std::uint32_t OwnerMap::owner(std::uint32_t inode) const {
  const auto it = std::lower_bound(holders_.begin(), holders_.end(), std::make_pair(inode, 0u));
  return it != holders_.end() && it->first == inode ? it->second & pidMask : 0;
}

bool OwnerMap::contains(std::uint32_t inode) const { return inode == 0 || owner(inode) != 0; }

std::vector<std::uint32_t> OwnerMap::unseen(SocketKind kind,
                                            std::span<const std::uint32_t> seen) const {
  std::vector<std::uint32_t> missing;  // sorted and unique, as the holders are
  for (const auto& [inode, pidAndKind] : holders_) {
    if (static_cast<SocketKind>(pidAndKind >> kindShift) == kind &&
        !std::binary_search(seen.begin(), seen.end(), inode)) {
      missing.push_back(inode);
    }
  }
  return missing;
}

}  // namespace iphelper::platform::kernel
