// Concurrent use of one histogram with locking on (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "llhist/histogram.h"
#include "llhist/rw_lock.h"

namespace llhist {
namespace {

uint64_t Total(const Histogram& h) {
  uint64_t total = 0;
  for (const BinCount& bc : h.Bins()) total += bc.count;
  return total;
}

// Writers record while readers query and one thread keeps taking snapshots with
// CopyAndReset: every value lands in exactly one snapshot or in what is left.
TEST(Concurrency, EveryRecordingLandsOnceWhileReadersAndSnapshotsRun) {
  Histogram h;
  constexpr int kWriters = 3;
  constexpr int kPerWriter = 20000;
  std::atomic<int> writers_left{kWriters};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&h, &writers_left, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        // New bins now and then, so that insertion and growth race with the readers.
        const double v = (i % 97 == 0) ? (w + 1) * 1e3 * i : (i % 13) * 0.25 - 1;
        ASSERT_TRUE(h.RecordValue(v));
      }
      writers_left.fetch_sub(1);
    });
  }
  std::atomic<bool> stop{false};
  threads.emplace_back([&h, &stop] {
    while (!stop.load()) {
      (void)h.ValueAtQuantile(0.5);
      (void)h.ApproxMean();
      (void)h.DecStrings();
      std::string out;
      EXPECT_TRUE(h.Serialize(out));
      // Two queries of the live histogram may straddle a snapshot that empties it, so
      // consistency is checked on one copy.
      const Histogram copy = h.Copy();
      EXPECT_TRUE(copy.Equals(copy));
      const double q = copy.ValueAtQuantile(0.5);
      if (!std::isnan(q)) {
        EXPECT_LE(copy.Min(), q);
      }
    }
  });
  uint64_t snapshots = 0;
  while (writers_left.load() > 0) {
    Histogram taken = h.CopyAndReset();
    snapshots += Total(taken);
  }
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  stop.store(true);
  threads.back().join();
  EXPECT_EQ(snapshots + Total(h), uint64_t{kWriters} * kPerWriter);
}

TEST(Concurrency, EqualsAcrossTwoHistogramsBothWays) {
  Histogram a, b;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        (void)(t == 0 ? a.Equals(b) : b.Equals(a));
        ASSERT_TRUE((t == 0 ? a : b).RecordValue(i % 50));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(a.Equals(b));
}

// Writers keep two plain counters equal under the lock; readers must never see them
// differ. More threads than cores, so that waiters go to sleep and are woken.
TEST(RwLock, ExcludesWritersAndWakesSleepers) {
  RwLock lock;
  uint64_t a = 0, b = 0;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        lock.lock();
        ++a;
        if (i % 64 == 0) std::this_thread::yield();  // hold the lock across a reschedule
        ++b;
        lock.unlock();
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        lock.lock_shared();
        EXPECT_EQ(a, b);
        lock.unlock_shared();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(a, 3u * kRounds);
  EXPECT_EQ(b, 3u * kRounds);
}

}  // namespace
}  // namespace llhist
