// Buffers straight from the system: zeroed, and the front given back while
// the rest stays as it was written.

#include <cstdint>

#include <gtest/gtest.h>

#include "platform/pages.h"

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
}

}  // namespace
}  // namespace iphelper::platform
