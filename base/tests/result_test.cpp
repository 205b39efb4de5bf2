/*
 * Exercises Result holding a value or an error, the case where value and error share one type so
 * only Err marks the error, the void form, and moving a move-only value out.
 */
#include "base/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

base::Result<int, std::string> Half(int v) {
  if (v % 2 != 0) return base::Err(std::string("odd"));
  return v / 2;
}

TEST(Result, ValueAndError) {
  auto ok = Half(4);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 2);
  auto bad = Half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "odd");
  EXPECT_EQ(bad.value_or(-1), -1);
}

TEST(Result, SameTypeForValueAndError) {
  base::Result<std::string, std::string> v = std::string("value");
  base::Result<std::string, std::string> e = base::Err(std::string("error"));
  EXPECT_TRUE(v.ok());
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.error(), "error");
}

TEST(Result, VoidAndMoveOnly) {
  base::Result<void, std::string> fine;
  base::Result<void, std::string> failed = base::Err(std::string("no"));
  EXPECT_TRUE(fine);
  EXPECT_EQ(failed.error(), "no");
  base::Result<std::unique_ptr<int>, std::string> p = std::make_unique<int>(7);
  // value() on an rvalue moves the unique_ptr out, leaving the one inside p null.
  auto owned = std::move(p).value();
  EXPECT_EQ(*owned, 7);
}

}  // namespace
