/*
 * Checks that wrapping prefixes an error's message with context and keeps the wrapped error as its
 * cause, and that formatting prints an error as its message.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace {

base::Result<int, base::Error> Parse(bool ok) {
  if (!ok) return base::Err(base::Errorf("bad value %q", "x"));
  return 1;
}

TEST(Error, WrappingChainsMessagesAndKeepsCauses) {
  auto r = Parse(false);
  ASSERT_FALSE(r);
  const base::Error inner = r.error();
  const base::Error mid = base::Wrap(inner, "reading");
  const base::Error outer = base::Wrapf(mid, "step %d", 2);

  // Each wrap puts its text and a colon before the message, so the outermost context reads first;
  // Root follows causes down to the innermost error.
  EXPECT_EQ(outer.Message(), "step 2: reading: bad value \"x\"");
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Message(), "reading: bad value \"x\"");
  EXPECT_EQ(outer.Root().Message(), "bad value \"x\"");
  EXPECT_EQ(inner.Cause(), nullptr);
  EXPECT_EQ(&inner.Root(), &inner);
}

TEST(Error, FormatsAsItsMessage) {
  const base::Error e = base::Wrap(base::Error("cause"), "context");
  EXPECT_EQ(base::Sprintf("%s|%v|%+v", e, e, e), "context: cause|context: cause|context: cause");
  EXPECT_EQ(base::Sprintf("%q", e), "\"context: cause\"");
}

}  // namespace
