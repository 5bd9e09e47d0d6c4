// Buffers straight from the system: zeroed, and the front given back while
// the rest stays as it was written.

#include <algorithm>
#include <cstdint>

#include <gtest/gtest.h>

#include "platform/pages.h"
#include "tests/platform/residency.h"

namespace iphelper::platform {
namespace {

TEST(Pages, ReleasingTheFrontKeepsTheRest) {
  const struct {
    std::size_t size, released;
  } cases[] = {
      {1, 0},          {4096, 4095},     {100000, 4096},    {100000, 65537},
      {100000, 99999}, {100000, 100000}, {100000, 1 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " bytes, " << c.released << " released");
    Pages pages(c.size);
    ASSERT_NE(pages.data(), nullptr);
    ASSERT_EQ(pages.size(), c.size);
    for (std::size_t i = 0; i < c.size; ++i) ASSERT_EQ(pages.data()[i], 0) << i;
    for (std::size_t i = 0; i < c.size; ++i) pages.data()[i] = static_cast<std::uint8_t>(i % 251);
    pages.releaseFront(c.released);
    pages.releaseFront(c.released / 2);  // going back releases nothing more
    // The whole pages released hold no memory any more; the rest, all written, do.
    const std::size_t page = testing::systemPageSize();
    const std::size_t gone = std::min(c.released, c.size) / page * page;
    EXPECT_EQ(testing::heldPages(pages.data(), gone), 0u);
    EXPECT_EQ(testing::heldPages(pages.data() + gone, c.size - gone),
              (c.size - gone + page - 1) / page);
    // Only whole pages go: every byte at or past `released` is as written.
    for (std::size_t i = c.released; i < c.size; ++i) {
      ASSERT_EQ(pages.data()[i], i % 251) << i;
    }
  }
}

TEST(Pages, MovesOwnItsMemoryOnce) {
  Pages a(8192);
  a.data()[8191] = 7;
  Pages b(std::move(a));
  EXPECT_EQ(a.data(), nullptr);  // NOLINT(bugprone-use-after-move): moved-from is empty
  EXPECT_EQ(b.data()[8191], 7);
  a = std::move(b);
  EXPECT_EQ(a.size(), 8192u);
  EXPECT_EQ(Pages(0).data(), nullptr);
  // What a buffer held goes back when another is moved onto it, and when it goes.
  const std::uint8_t* held = a.data();
  a = Pages(4096);
  EXPECT_FALSE(testing::mapped(held));
  {
    const Pages c(4096);
    held = c.data();
    ASSERT_TRUE(testing::mapped(held));
  }
  EXPECT_FALSE(testing::mapped(held));
}

}  // namespace
}  // namespace iphelper::platform
