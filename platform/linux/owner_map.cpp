#include "platform/linux/owner_map.h"

#include <algorithm>

namespace iphelper::platform::kernel {
namespace {

constexpr std::uint32_t pidMask = (1u << OwnerMap::kindShift) - 1;

}  // namespace

SocketKind socketKind(std::string_view protocolName) {
  if (protocolName == "TCP") return SocketKind::tcp4;
  if (protocolName == "TCPv6") return SocketKind::tcp6;
  if (protocolName == "UDP") return SocketKind::udp4;
  if (protocolName == "UDPv6") return SocketKind::udp6;
  return SocketKind::other;
}

void OwnerMap::settle(Holders& part) {
  std::sort(part.begin(), part.end(), [](const Holder& a, const Holder& b) {
    return a.first != b.first ? a.first < b.first : (a.second & pidMask) < (b.second & pidMask);
  });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (kept != 0 && part[kept - 1].first == part[i].first) {
      if ((part[kept - 1].second & ~pidMask) == 0)
        part[kept - 1].second |= part[i].second & ~pidMask;
    } else {
      part[kept++] = part[i];
    }
  }
  part.resize(kept);
  part.shrink_to_fit();
}

OwnerMap::OwnerMap(std::vector<Holders> settledParts) : parts_(std::move(settledParts)) {}

OwnerMap::OwnerMap(Holders holders) {
  settle(holders);
  parts_.push_back(std::move(holders));
}

std::uint32_t OwnerMap::owner(std::uint32_t inode) const {
  std::uint32_t lowest = 0;
  for (const auto& part : parts_) {
    const auto it = std::lower_bound(part.begin(), part.end(), std::make_pair(inode, 0u));
    if (it != part.end() && it->first == inode) {
      const std::uint32_t pid = it->second & pidMask;
      if (lowest == 0 || pid < lowest) lowest = pid;
    }
  }
  return lowest;
}

bool OwnerMap::contains(std::uint32_t inode) const { return inode == 0 || owner(inode) != 0; }

std::vector<std::uint32_t> OwnerMap::unseen(SocketKind kind,
                                            std::span<const std::uint32_t> seen) const {
  std::vector<std::uint32_t> missing;
  for (const auto& part : parts_) {
    for (const auto& [inode, pidAndKind] : part) {
      if (static_cast<SocketKind>(pidAndKind >> kindShift) == kind &&
          !std::binary_search(seen.begin(), seen.end(), inode)) {
        missing.push_back(inode);
      }
    }
  }
  std::sort(missing.begin(), missing.end());
  missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
  return missing;
}

}  // namespace iphelper::platform::kernel
