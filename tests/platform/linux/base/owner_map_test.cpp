// The owners' map from hand-made holders.

#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/base/owner_map.h"

namespace iphelper::platform::base {
namespace {

TEST(OwnerMap, TakesTheLowestPidOfEachInode) {
  const OwnerMap map(OwnerMap::Holders{{500, 30}, {400, 7}, {500, 12}, {500, 99}, {600, 1}});
  EXPECT_EQ(map.owner(500), 12u);
  EXPECT_EQ(map.owner(400), 7u);
  EXPECT_EQ(map.owner(600), 1u);
  EXPECT_EQ(map.owner(401), 0u);
  EXPECT_EQ(map.owner(0), 0u);
}

// A look-up finds every held inode and no other, however the inodes spread:
// close together, far apart, a few in a wide span, at the ends of the range.
TEST(OwnerMap, FindsEachHeldInodeWhereverTheInodesLie) {
  const struct {
    const char* name;
    std::vector<std::uint32_t> inodes;
  } cases[] = {
      {"one", {77}},
      {"dense",
       [] {
         std::vector<std::uint32_t> v;
         for (std::uint32_t i = 1000; i < 3000; ++i) v.push_back(i);
         return v;
       }()},
      {"every seventh",
       [] {
         std::vector<std::uint32_t> v;
         for (std::uint32_t i = 0; i < 500; ++i) v.push_back(40000 + 7 * i);
         return v;
       }()},
      {"two far apart", {1, 4000000000u}},
      {"the ends of the range", {1, 2, UINT32_MAX - 1, UINT32_MAX}},
      {"clusters", {10, 11, 12, 900000, 900001, 3000000000u, 3000000002u}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OwnerMap::Holders holders;
    for (const std::uint32_t inode : c.inodes) holders.push_back({inode, inode % 1000 + 1});
    const OwnerMap map(holders);
    for (const std::uint32_t inode : c.inodes) {
      EXPECT_EQ(map.owner(inode), inode % 1000 + 1) << inode;
      for (const std::uint32_t near : {inode - 1, inode + 1}) {
        const bool held = std::find(c.inodes.begin(), c.inodes.end(), near) != c.inodes.end();
        if (!held && near != 0) {
          EXPECT_EQ(map.find(near), nullptr) << near;
        }
      }
    }
    EXPECT_EQ(map.find(0), nullptr);
  }
}

}  // namespace
}  // namespace iphelper::platform::base
