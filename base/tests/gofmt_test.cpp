/*
 * Checks Sprintf verbs, flags, shortest float forms, NaN and infinities, values printed through
 * Error() or a smart pointer, and the missing and extra argument markers, then Sprint's blank rule
 * and Quote's escapes.
 */
#include "base/gofmt.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

namespace {

struct Failure {
  std::string Error() const { return "boom"; }
};

TEST(Sprintf, Verbs) {
  struct Case {
    std::string got, want;
  };
  // Every row formats while the table is built; zero padding of a negative keeps the sign first
  // (-42 in width 5 gives -0042), and %x of a string writes two hex digits per byte.
  const Case cases[] = {
      {base::Sprintf("%s|%v|%d", "a", std::string("b"), -42), "a|b|-42"},
      {base::Sprintf("%q", "say \"hi\"\n"), R"("say \"hi\"\n")"},
      {base::Sprintf("%x %X %#x", 255, 255u, 16), "ff FF 0x10"},
      {base::Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {base::Sprintf("%t %v", true, false), "true false"},
      {base::Sprintf("%3.1e", 0.12), "1.2e-01"},
      {base::Sprintf("%3.1e", 1e-128), "1.0e-128"},
      {base::Sprintf("%.2f", 3.14159), "3.14"},
      {base::Sprintf("%v %v %v %v", 1.5, 1e6, 1e21, 1e-5), "1.5 1e+06 1e+21 1e-05"},
      {base::Sprintf("%v", 123456789.0), "1.23456789e+08"},
      {base::Sprintf("%v %v", 0.0001, 100.0), "0.0001 100"},
      {base::Sprintf("%v", std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {base::Sprintf("%v %v", std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()), "+Inf -Inf"},
      {base::Sprintf("%s", Failure{}), "boom"},
      {base::Sprintf("%v", std::shared_ptr<Failure>()), "<nil>"},
      {base::Sprintf("%v", std::make_shared<Failure>()), "boom"},
      {base::Sprintf("100%%"), "100%"},
      {base::Sprintf("%d"), "%!d(MISSING)"},
      {base::Sprintf("x", 1), "x%!(EXTRA 1)"},
      {base::Sprintf("%x", std::string("\x01\xff")), "01ff"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, InfinityWithoutPlusFlag) {
  // %v of +Inf in Go is "+Inf"; the plain renderer must agree.
  EXPECT_EQ(base::Sprintf("%v", std::numeric_limits<double>::infinity()), "+Inf");
}

// Blanks go only between two neighbouring non-text operands: in ("a", 1, 2, "b") only 1 and 2 are
// separated, while Sprintln separates every pair.
TEST(Sprint, BlanksBetweenNonTexts) {
  EXPECT_EQ(base::Sprint("a", "b"), "ab");
  EXPECT_EQ(base::Sprint(1, 2), "1 2");
  EXPECT_EQ(base::Sprint("a", 1, 2, "b"), "a1 2b");
  EXPECT_EQ(base::Sprintln("a", 1, "b"), "a 1 b\n");
}

// Valid two-byte UTF-8 (h then é) passes through unchanged, whereas a lone 0xff byte is invalid
// and is escaped as \xff.
TEST(Quote, EscapesControlAndInvalidUtf8) {
  EXPECT_EQ(base::Quote("tab\there"), R"("tab\there")");
  EXPECT_EQ(base::Quote(std::string("\x01", 1)), R"("\x01")");
  EXPECT_EQ(base::Quote("\xff"), R"("\xff")");
  EXPECT_EQ(base::Quote("h\xc3\xa9"), "\"h\xc3\xa9\"");
}

}  // namespace
