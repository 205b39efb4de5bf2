#include "llhist/bin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace llhist {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Every bin that recording can produce: 180 mantissas x 256 exponents, zero, invalid.
std::vector<Bin> AllBins() {
  std::vector<Bin> bins{Bin::Zero(), Bin::Invalid()};
  for (int e = -128; e <= 127; ++e) {
    for (int v = 10; v <= 99; ++v) {
      bins.emplace_back(static_cast<int8_t>(v), static_cast<int8_t>(e));
      bins.emplace_back(static_cast<int8_t>(-v), static_cast<int8_t>(e));
    }
  }
  return bins;
}

TEST(Bin, FromFloat64) {
  struct Case {
    double in;
    Bin want;
  };
  const Case cases[] = {
      {1, Bin(10, 0)},
      {150, Bin(15, 2)},
      {-150, Bin(-15, 2)},
      {159.99, Bin(15, 2)},
      {0.0123, Bin(12, -2)},
      {1000, Bin(10, 3)},
      {0.1, Bin(10, -1)},
      {0.3, Bin(30, -1)},  // 0.29999999999999999 as a double
      {1e-5, Bin(10, -5)},
      {9.9e127, Bin(99, 127)},
      {-9.9e127, Bin(-99, 127)},
      {1e-128, Bin(10, -128)},
      {-1e-128, Bin(-10, -128)},
      // A hair below a power of ten: one step under 10 belongs to 10, a visible
      // difference does not.
      {std::nextafter(10.0, 0.0), Bin(10, 1)},
      {99.99999999999, Bin(99, 1)},
      {std::nextafter(1e-128, 0.0), Bin(10, -128)},
      {1e-128 * (1 - 1e-12), Bin::Zero()},
      // Just below 10^100 by more than the nudge: log10 rounds such values up to 100,
      // which must not push them out of the value bins.
      {1e100 * (1 - 1.2e-14), Bin(99, 99)},
      {-1e100 * (1 - 1.2e-14), Bin(-99, 99)},
      // A hair below 10^128 is out of range: the invalid bin, never the zero bin.
      {std::nextafter(1e128, 0.0), Bin::Invalid()},
      {1e-129, Bin::Zero()},
      {1e-200, Bin::Zero()},
      {std::numeric_limits<double>::denorm_min(), Bin::Zero()},
      {0, Bin::Zero()},
      {-0.0, Bin::Zero()},
      {1e128, Bin::Invalid()},
      {-1e128, Bin::Invalid()},
      {1e300, Bin::Invalid()},
      {std::numeric_limits<double>::max(), Bin::Invalid()},
      {kInf, Bin::Invalid()},
      {-kInf, Bin::Invalid()},
      {kNaN, Bin::Invalid()},
  };
  for (const Case& c : cases) {
    const Bin got = Bin::FromFloat64(c.in);
    EXPECT_EQ(got, c.want) << c.in << " gave (" << int(got.val()) << ", " << int(got.exp()) << ")";
  }
}

TEST(Bin, EveryBinHoldsItsEdgesAndMidpoint) {
  for (const Bin& b : AllBins()) {
    if (b.isNaN() || b.isZero()) continue;
    EXPECT_EQ(Bin::FromFloat64(b.value()), b) << b.value();
    EXPECT_EQ(Bin::FromFloat64(b.midpoint()), b) << b.midpoint();
    // The far edge belongs to the next bin.
    const double far = b.val() < 0 ? b.left() : b.left() + b.binWidth();
    EXPECT_NE(Bin::FromFloat64(far), b) << far;
  }
}

TEST(Bin, FromIntScale) {
  struct Case {
    int64_t val;
    int64_t scale;
    Bin want;
  };
  const Case cases[] = {
      {5, 0, Bin(50, 0)},
      {1234, -3, Bin(12, 0)},
      {-7, 0, Bin(-70, 0)},
      {0, 50, Bin::Zero()},
      {1500000, -9, Bin(15, -3)},  // 1.5 ms
      {9, 127, Bin(90, 127)},
      {99, 127, Bin::Invalid()},
      {-99, 127, Bin::Invalid()},
      {1, -128, Bin(10, -128)},
      {1, -129, Bin::Zero()},
      {std::numeric_limits<int64_t>::min(), 0, Bin(-92, 18)},
      {std::numeric_limits<int64_t>::max(), 0, Bin(92, 18)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Bin::FromIntScale(c.val, c.scale), c.want) << c.val << "e" << c.scale;
  }
}

TEST(Bin, Measures) {
  struct Case {
    Bin bin;
    double value, width, midpoint, left;
  };
  const Case cases[] = {
      {Bin(15, 2), 150, 10, 155, 150},
      {Bin(-15, 2), -150, 10, -155, -160},
      {Bin(10, 0), 1, 0.1, 1.05, 1},
      {Bin::Zero(), 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(c.bin.value(), c.value);
    EXPECT_DOUBLE_EQ(c.bin.binWidth(), c.width);
    EXPECT_DOUBLE_EQ(c.bin.midpoint(), c.midpoint);
    EXPECT_DOUBLE_EQ(c.bin.left(), c.left);
  }
  const Bin invalid = Bin::Invalid();
  EXPECT_TRUE(invalid.isNaN());
  EXPECT_TRUE(std::isnan(invalid.value()));
  EXPECT_TRUE(std::isnan(invalid.binWidth()));
  EXPECT_TRUE(std::isnan(invalid.midpoint()));
  EXPECT_TRUE(std::isnan(invalid.left()));
}

TEST(Bin, PairsOutsideTheValueBinsFold) {
  EXPECT_EQ(Bin(0, 7), Bin::Zero());
  EXPECT_EQ(Bin(5, 3), Bin::Invalid());
  EXPECT_EQ(Bin(-9, 3), Bin::Invalid());
  EXPECT_EQ(Bin(100, 0), Bin::Invalid());
  EXPECT_EQ(Bin(-128, -128), Bin::Invalid());
}

// Sorting by key gives ascending value, every key is distinct, a negative bin never
// shares a key with its positive mirror, and the invalid bin sorts after everything.
TEST(Bin, SortOrderIsAscendingValue) {
  std::vector<Bin> bins = AllBins();
  std::sort(bins.begin(), bins.end(), [](Bin a, Bin b) { return a.sortKey() < b.sortKey(); });
  ASSERT_EQ(bins.size(), 46082u);
  EXPECT_EQ(bins.back(), Bin::Invalid());
  for (size_t i = 1; i + 1 < bins.size(); ++i) {
    EXPECT_LT(bins[i - 1].sortKey(), bins[i].sortKey());
    EXPECT_LT(bins[i - 1].left(), bins[i].left()) << i;
    EXPECT_GT(bins[i - 1].compare(bins[i]), 0) << i;
  }
  EXPECT_EQ(Bin(15, 2).compare(Bin(15, 2)), 0);
  EXPECT_NE(Bin(15, 2).sortKey(), Bin(-15, 2).sortKey());
}

}  // namespace
}  // namespace llhist
