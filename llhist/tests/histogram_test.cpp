/*
 * Tests recording into a histogram, the growth and reset of its bin storage, quantiles, summary
 * statistics and copies. Most checks record values and then compare Bins() with an expected list
 * of bins and counts, or compare two histograms with Equals. Nth gives one value for each distinct
 * positive bin, so a test can create as many bins as it needs. Randomised rounds with fixed seeds
 * check bin order under shuffled recording, corrected recording against one-by-one recording, and
 * where each quantile falls.
 */
#include "llhist/histogram.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace llhist {
namespace {

using ::testing::ElementsAre;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Where counts saturate instead of wrapping.
constexpr uint64_t kMaxCount = std::numeric_limits<uint64_t>::max();

// A value in the i-th positive bin counted from (10, 0) upwards.
double Nth(int i) { return Bin(static_cast<int8_t>(10 + i % 90), static_cast<int8_t>(i / 90)).midpoint(); }

// An ASSERT here returns only from Record, so the calling test goes on after a failed recording.
void Record(Histogram& h, std::initializer_list<double> values) {
  for (double v : values) ASSERT_TRUE(h.RecordValue(v));
}

TEST(Recording, ValuesOfOneBinShareIt) {
  Histogram h;
  // Bin (15,2) covers [150, 160), so all three values share it and 160 opens (16,2).
  Record(h, {150, 155, 159.99});
  EXPECT_THAT(h.Bins(), ElementsAre(BinCount{Bin(15, 2), 3}));
  Record(h, {160});
  EXPECT_THAT(h.Bins(), ElementsAre(BinCount{Bin(15, 2), 3}, BinCount{Bin(16, 2), 1}));
}

TEST(Recording, ZeroAndInvalidBins) {
  Histogram h;
  // 0, 0 and 1e-200 (below 1e-128) make 3 in the zero bin; NaN, both infinities and 1e300 make 4
  // in the invalid bin.
  Record(h, {0, 0, 1e-200, kNaN, kInf, 1e300, -kInf, 5});
  EXPECT_THAT(h.Bins(), ElementsAre(BinCount{Bin::Zero(), 3}, BinCount{Bin(50, 0), 1},
                                    BinCount{Bin::Invalid(), 4}));
}

// Whatever the order of recording, bins are in ascending value with the invalid bin
// last, and a negative bin stays apart from the positive one of the same magnitude.
TEST(Recording, BinsStayInValueOrder) {
  std::vector<double> values = {1.0, 10.0, 100.0, -150, 150, -1.5, 0, kNaN, 2.5e-7, -9.9e127, 1e-128};
  std::mt19937_64 rng(7);
  for (int round = 0; round < 20; ++round) {
    std::shuffle(values.begin(), values.end(), rng);
    Histogram h;
    for (double v : values) ASSERT_TRUE(h.RecordValue(v));
    const auto bins = h.Bins();
    ASSERT_EQ(bins.size(), values.size());
    // -9.9e127 lies in the most negative bin there is, so it must lead every shuffle.
    EXPECT_EQ(bins.front().bin, Bin(-99, 127));
    EXPECT_EQ(bins.back().bin, Bin::Invalid());
    // The invalid bin is left out of the comparison because its left edge is NaN.
    for (size_t i = 1; i + 1 < bins.size(); ++i) {
      EXPECT_LT(bins[i - 1].bin.left(), bins[i].bin.left());
    }
  }
}

TEST(Recording, GrowsBy100SlotsAndFindsEveryBinThroughTheLookup) {
  Histogram h;
  EXPECT_EQ(h.allocd(), 100u);
  // 101 distinct bins, in descending order so that every insertion shifts.
  for (int i = 100; i >= 0; --i) ASSERT_TRUE(h.RecordValue(Nth(i)));
  EXPECT_EQ(h.used(), 101u);
  // The 101st bin does not fit the first 100 slots, so storage grows by 100 to 200.
  EXPECT_EQ(h.allocd(), 200u);
  // A second pass must find every existing bin, adding no bin and raising each count to 2.
  for (int i = 0; i <= 100; ++i) ASSERT_TRUE(h.RecordValue(Nth(i)));
  const auto bins = h.Bins();
  ASSERT_EQ(bins.size(), 101u);
  for (const BinCount& bc : bins) EXPECT_EQ(bc.count, 2u);
}

TEST(Recording, Counts) {
  Histogram h;
  // Two int64 maximums add up to 2^64-2, so adding 2 would reach 2^64 and saturates at kMaxCount;
  // the next recording stays there.
  ASSERT_TRUE(h.RecordValues(3, std::numeric_limits<int64_t>::max()));
  ASSERT_TRUE(h.RecordValues(3, std::numeric_limits<int64_t>::max()));
  ASSERT_TRUE(h.RecordValues(3, 2));  // saturates
  ASSERT_TRUE(h.RecordValue(3));
  ASSERT_TRUE(h.RecordValues(4, 0));  // the bin exists, with count 0
  // A negative count is refused, and no bin for 5 is created.
  const auto negative = h.RecordValues(5, -1);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().Message(), kErrNegativeCount);
  EXPECT_FALSE(h.RecordIntScales(5, 0, -3));
  EXPECT_THAT(h.Bins(), ElementsAre(BinCount{Bin(30, 0), kMaxCount}, BinCount{Bin(40, 0), 0}));
}

TEST(Recording, IntScalesAndDurations) {
  Histogram h;
  ASSERT_TRUE(h.RecordIntScale(5, 0));
  ASSERT_TRUE(h.RecordIntScales(1234, -3, 2));
  // Durations are binned in seconds: 1 s is (10,0), 1500 µs is 1.5e-3, which is (15,-3), 999 ns is
  // 9.99e-7, which is (99,-7), and 0 ns goes to the zero bin.
  ASSERT_TRUE(h.RecordDuration(std::chrono::seconds(1)));
  ASSERT_TRUE(h.RecordDuration(std::chrono::microseconds(1500)));
  ASSERT_TRUE(h.RecordDuration(std::chrono::nanoseconds(999)));
  ASSERT_TRUE(h.RecordDuration(std::chrono::nanoseconds(0)));
  EXPECT_THAT(h.Bins(), ElementsAre(BinCount{Bin::Zero(), 1}, BinCount{Bin(99, -7), 1},
                                    BinCount{Bin(15, -3), 1}, BinCount{Bin(10, 0), 1},
                                    BinCount{Bin(12, 0), 2}, BinCount{Bin(50, 0), 1}));
}

TEST(Recording, CorrectedValue) {
  struct Case {
    int64_t v, interval;
    std::vector<double> want;
  };
  // Besides v itself, v minus the interval, then minus it again, is recorded while the result is
  // at least the interval: 100 every 30 gives 70 and 40 but not 10. A nonpositive interval, v
  // equal to the interval, or a negative v records only v.
  const Case cases[] = {
      {100, 30, {100, 70, 40}},
      {50, 0, {50}},
      {50, -5, {50}},
      {30, 30, {30}},
      {-10, 3, {-10}},
      {61, 30, {61, 31}},
  };
  for (const Case& c : cases) {
    Histogram got, want;
    ASSERT_TRUE(got.RecordCorrectedValue(c.v, c.interval));
    for (double v : c.want) ASSERT_TRUE(want.RecordValue(v));
    EXPECT_TRUE(got.Equals(want)) << c.v << " every " << c.interval;
  }
}

// The missing values are recorded a bin at a time; the result is the same as recording
// them one by one, and a huge ratio finishes at once.
TEST(Recording, CorrectedValueMatchesOneByOne) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 200; ++round) {
    const int64_t interval = 1 + static_cast<int64_t>(rng() % 1000);
    const int64_t v = static_cast<int64_t>(rng() % 200000);
    Histogram got, want;
    ASSERT_TRUE(got.RecordCorrectedValue(v, interval));
    ASSERT_TRUE(want.RecordValue(static_cast<double>(v)));
    // Mirrors the rule above: extra values only when v exceeds the interval, going down while m is
    // at least the interval.
    for (int64_t m = v - interval; v > interval && m >= interval; m -= interval) {
      ASSERT_TRUE(want.RecordValue(static_cast<double>(m)));
    }
    ASSERT_TRUE(got.Equals(want)) << v << " every " << interval;
  }
  Histogram h;
  // 1 plus 10^15-1 corrected values must total 10^15; the test only finishes promptly because
  // whole bins are counted at once.
  ASSERT_TRUE(h.RecordCorrectedValue(1'000'000'000'000'000, 1));
  uint64_t total = 0;
  for (const BinCount& bc : h.Bins()) total += bc.count;
  EXPECT_EQ(total, 1'000'000'000'000'000u);
}

TEST(Reset, KeepsStorageFullResetDropsIt) {
  Histogram h;
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(h.RecordValue(Nth(i)));
  // 150 distinct bins needed a second block of 100 slots.
  EXPECT_EQ(h.allocd(), 200u);
  h.Reset();
  EXPECT_EQ(h.used(), 0u);
  // Reset empties the bins but keeps the 200 slots; FullReset below goes back to 100.
  EXPECT_EQ(h.allocd(), 200u);
  Record(h, {4.2});
  EXPECT_THAT(h.Bins(), ElementsAre(BinCount{Bin(42, 0), 1}));
  h.FullReset();
  EXPECT_EQ(h.used(), 0u);
  EXPECT_EQ(h.allocd(), 100u);
  Record(h, {4.2, -4.2});
  EXPECT_THAT(h.Bins(), ElementsAre(BinCount{Bin(-42, 0), 1}, BinCount{Bin(42, 0), 1}));
}

TEST(Quantiles, Examples) {
  struct Case {
    std::vector<double> values;
    std::vector<double> q;
    std::vector<double> want;
  };
  // Quantiles interpolate linearly within a bin: one value in [150, 160) gives 150, 155 and 160.
  // With 10 and 20 the total is 2, so q 0.5 targets count 1, reached at the end of [10, 11),
  // giving 11; q 0.75 targets 1.5, halfway through [20, 21), giving 20.5.
  const Case cases[] = {
      {{150}, {0, 0.5, 1}, {150, 155, 160}},
      // Target count 1 equals the first bin's cumulative count: its upper edge.
      {{10, 20}, {0.5, 0.75}, {11, 20.5}},
      {{0, 0, 0}, {0, 0.3, 1}, {0, 0, 0}},
      {{-150}, {0, 1}, {-160, -150}},
      // The invalid bin's count is left out of the quantiles.
      {{1, kNaN, kNaN, kNaN}, {0, 1}, {1, 1.1}},
      {{}, {}, {}},
      {{5}, {}, {}},
  };
  for (const Case& c : cases) {
    Histogram h;
    for (double v : c.values) ASSERT_TRUE(h.RecordValue(v));
    const auto got = h.ApproxQuantile(c.q);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_DOUBLE_EQ((*got)[i], c.want[i]) << i;
  }
}

TEST(Quantiles, Errors) {
  struct Case {
    std::vector<double> values;
    std::vector<double> q;
    std::string_view want;
  };
  const Case cases[] = {
      {{}, {0.5}, kErrEmptyHistogram},
      {{kNaN, kInf}, {0.5}, kErrEmptyHistogram},
      {{}, {0.9, 0.1}, kErrOutOfOrder},  // order is checked first
      {{1}, {0.9, 0.1}, kErrOutOfOrder},
      {{1}, {-0.1}, kErrOutOfBoundQuantile},
      {{1}, {0.5, 1.5}, kErrOutOfBoundQuantile},
  };
  for (const Case& c : cases) {
    Histogram h;
    for (double v : c.values) ASSERT_TRUE(h.RecordValue(v));
    const auto got = h.ApproxQuantile(c.q);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }
  Histogram one;
  Record(one, {1});
  // ValueAtQuantile signals a bad quantile with NaN instead of an error.
  EXPECT_TRUE(std::isnan(one.ValueAtQuantile(-0.1)));
  EXPECT_TRUE(std::isnan(one.ValueAtQuantile(1.5)));
  Histogram empty;
  EXPECT_TRUE(std::isnan(empty.Min()));
  EXPECT_TRUE(std::isnan(empty.Max()));
}

TEST(Statistics, MinMaxMeanSum) {
  Histogram h;
  Record(h, {150});
  // Min and Max are the outer edges of the extreme bins, and the mean uses bin midpoints: 150
  // gives 150, 160 and 155, and 10 and 20 give (10.5+20.5)/2 = 15.5.
  EXPECT_DOUBLE_EQ(h.Min(), 150);
  EXPECT_DOUBLE_EQ(h.Max(), 160);
  EXPECT_DOUBLE_EQ(h.ApproxMean(), 155);
  EXPECT_DOUBLE_EQ(h.Mean(), 155);
  EXPECT_DOUBLE_EQ(h.ApproxSum(), 155);
  Histogram two;
  Record(two, {10, 20});
  EXPECT_DOUBLE_EQ(two.ApproxMean(), 15.5);
  EXPECT_DOUBLE_EQ(two.ApproxSum(), 31);
  Histogram empty;
  EXPECT_TRUE(std::isnan(empty.ApproxMean()));
  EXPECT_EQ(empty.ApproxSum(), 0);
  Histogram with_nan;
  Record(with_nan, {1, kNaN});
  // Unlike quantiles, the mean and sum take in the invalid bin, which turns them into NaN.
  EXPECT_TRUE(std::isnan(with_nan.ApproxMean()));
  EXPECT_TRUE(std::isnan(with_nan.ApproxSum()));
  EXPECT_EQ(Histogram::SignificantFigures(), 2);
}

TEST(Copies, CopyEqualsAndSharesNothing) {
  Histogram h = Histogram::NewNoLocks();
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(h.RecordValue(Nth(i)));
  Histogram copy = h.Copy();
  EXPECT_TRUE(copy.Equals(h));
  EXPECT_TRUE(h.Equals(copy));
  EXPECT_TRUE(h.Equals(h));
  // The copy gets the same capacity and keeps the source's lock setting.
  EXPECT_EQ(copy.allocd(), h.allocd());
  EXPECT_FALSE(copy.useLocks());
  Record(copy, {1e6});
  EXPECT_FALSE(copy.Equals(h));
  Record(h, {-1e6});
  // Both now have 121 bins but a different one each, so Equals must compare bins, not only their
  // number.
  EXPECT_EQ(copy.used(), 121u);
  EXPECT_EQ(h.used(), 121u);
  EXPECT_FALSE(copy.Equals(h));  // same number of bins, different bins
}

TEST(Copies, CopyAndResetHandsOverTheContent) {
  Histogram h;
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(h.RecordValue(Nth(i)));
  const Histogram before = h.Copy();
  Histogram taken = h.CopyAndReset();
  EXPECT_TRUE(taken.Equals(before));
  // The snapshot takes over the grown storage and the locking, while the source starts again with
  // 100 slots.
  EXPECT_EQ(taken.allocd(), 200u);
  EXPECT_TRUE(taken.useLocks());
  EXPECT_EQ(h.used(), 0u);
  EXPECT_EQ(h.allocd(), 100u);
  Record(h, {3});
  EXPECT_THAT(h.Bins(), ElementsAre(BinCount{Bin(30, 0), 1}));
  // Later recording into the source must not change the snapshot.
  EXPECT_TRUE(taken.Equals(before));
}

// Random histograms: every quantile lies in the bin where the cumulative count first
// reaches its target, and quantiles never decrease.
TEST(Quantiles, PropertyEachQuantileLiesInItsBin) {
  std::mt19937_64 rng(20240611);
  std::uniform_real_distribution<double> mantissa(-10, 10);
  // Exponents past ±128 add zero and invalid bins to the mix.
  std::uniform_int_distribution<int> exponent(-130, 130);
  std::uniform_real_distribution<double> unit(0, 1);
  for (int round = 0; round < 300; ++round) {
    Histogram h;
    const int n = 1 + static_cast<int>(rng() % 200);
    for (int i = 0; i < n; ++i) {
      const double v = rng() % 50 == 0 ? kNaN : mantissa(rng) * std::pow(10.0, exponent(rng));
      ASSERT_TRUE(h.RecordValues(v, 1 + static_cast<int64_t>(rng() % 5)));
    }
    std::vector<double> q(7);
    for (double& x : q) x = unit(rng);
    // Each round includes both ends, 0 and 1, and sorting makes the list ascend as ApproxQuantile
    // requires.
    q.front() = 0;
    q.back() = 1;
    std::sort(q.begin(), q.end());
    const auto bins = h.Bins();
    double total = 0;
    // The invalid bin is left out of the total, as the quantiles leave it out.
    for (const BinCount& bc : bins) {
      if (!bc.bin.isNaN()) total += static_cast<double>(bc.count);
    }
    const auto got = h.ApproxQuantile(q);
    // When every value is invalid, ApproxQuantile must fail instead of returning values.
    if (total == 0) {
      ASSERT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    for (size_t k = 0; k < q.size(); ++k) {
      const double target = q[k] * total;
      double cumulative = 0;
      size_t i = 0;
      // Finds the first non-invalid bin whose running count reaches q times the total; for q = 0
      // that is the first such bin.
      for (; i < bins.size(); ++i) {
        if (bins[i].bin.isNaN()) continue;
        cumulative += static_cast<double>(bins[i].count);
        if (cumulative >= target) break;
      }
      ASSERT_LT(i, bins.size());
      const Bin b = bins[i].bin;
      // For a negative bin, left() is the lower edge too (-160 for (-15,2)), so [left, left +
      // width] holds both signs.
      EXPECT_GE((*got)[k], b.left()) << "q " << q[k];
      EXPECT_LE((*got)[k], b.left() + b.binWidth()) << "q " << q[k];
      if (k > 0) {
        EXPECT_GE((*got)[k], (*got)[k - 1]);
      }
    }
  }
}

}  // namespace
}  // namespace llhist
