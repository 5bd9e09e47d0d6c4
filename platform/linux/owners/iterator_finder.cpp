#include "platform/linux/owners/iterator_finder.h"

#include <algorithm>
#include <vector>

namespace iphelper::platform::owners {
namespace {

using base::OwnerMap;

class IteratorSearch final : public OwnerSearch {
 public:
  IteratorSearch(const bpf::Iterators& iterators, OwnedTable table)
      : iterators_(iterators), table_(table) {}
  // The walk comes after the read, on the calling thread.
  void tableOwned() noexcept override {}
  FoundOwners finish(std::span<const std::uint32_t> rowInodes) override {
    std::vector<std::uint32_t> wanted;
    wanted.reserve(rowInodes.size());
    for (const std::uint32_t inode : rowInodes) {
      if (inode != 0) wanted.push_back(inode);
    }
    if (wanted.empty()) return {std::make_shared<const OwnerMap>(), false, 0};
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    // The walk hands over every socket descriptor of the table's family and
    // kind that the machine's leaders hold: the table's own alone are kept.
    OwnerMap::Holders holders;
    holders.reserve(wanted.size());
    const int error = iterators_.readOwners(
        table_.protocol, table_.family, [&](std::uint32_t inode, std::uint32_t pid) {
          if (std::binary_search(wanted.begin(), wanted.end(), inode)) {
            holders.push_back({inode, pid, 0});
          }
        });
    if (error != 0) return {nullptr, false, error, true};
    return {std::make_shared<const OwnerMap>(std::move(holders)), false, 0};
  }

 private:
  const bpf::Iterators& iterators_;
  const OwnedTable table_;
};

}  // namespace

std::unique_ptr<OwnerSearch> IteratorFinder::begin(OwnedTable table,
                                                   std::shared_ptr<const OwnerMap>) const {
  return std::make_unique<IteratorSearch>(iterators_, table);
}

}  // namespace iphelper::platform::owners
