/*
 * Pins down that an Error counts as success only when absent, not when its text is empty, that
 * equality follows copies rather than equal texts, and that Errorf fills in its arguments in
 * order.
 */
#include <gtest/gtest.h>

#include "platform/error.h"

namespace iphelper::platform {
namespace {

TEST(Error, AbsenceIsSuccess) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.text(), "");
  EXPECT_TRUE(Error(""));  // an error with an empty text is still an error
}

TEST(Error, CopiesAreTheSameValueAndSeparateErrorsAreNot) {
  const Error original("broken");
  const Error copy = original;  // NOLINT: the copy is the point
  EXPECT_EQ(copy, original);
  EXPECT_NE(Error("broken"), original);
  EXPECT_EQ(Error("broken").text(), original.text());
}

// Only %s takes an argument: "100% %d %s%" with "x" gives "100% %d x%", and a %s given no
// arguments stays as written.
TEST(Errorf, ReplacesEachPercentSInOrder) {
  const Error inner("Access is denied.");
  const struct {
    Error err;
    const char* text;
  } cases[] = {
      {Errorf("unexpected error: %s", {inner}), "unexpected error: Access is denied."},
      {Errorf("%s and %s", {"a", std::string("b")}), "a and b"},
      {Errorf("no arguments: %s", {}), "no arguments: %s"},
      {Errorf("100% %d %s%", {"x"}), "100% %d x%"},
      {Errorf("%s", {Errorf("could find proc X: %s", {inner})}),
       "could find proc X: Access is denied."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.err.text(), c.text);
  }
}

}  // namespace
}  // namespace iphelper::platform
