// Histogram benchmarks: recording (existing bin, new bin, two threads), quantiles,
// binary round trip and decimal texts over 1,000 bins.
//
//   build/bin/llhist_bench
//
// Each recording benchmark also reports allocs/op, counted by the replaced global
// operator new: the hot path must show 0.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "llhist/histogram.h"

namespace {

std::atomic<uint64_t> g_allocations{0};

}  // namespace

[[gnu::noinline]] void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Out of line, so that the compiler does not pair the builtin new with free.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using llhist::Histogram;
using llhist::Locking;

// 1,000 values in 1,000 distinct bins (two digits, exponents 0..11), shuffled.
std::vector<double> ThousandBinValues() {
  std::vector<double> values;
  for (int i = 0; i < 1000; ++i) {
    values.push_back(llhist::Bin(static_cast<int8_t>(10 + i % 90), static_cast<int8_t>(i / 90)).midpoint());
  }
  std::shuffle(values.begin(), values.end(), std::mt19937_64(1));
  return values;
}

Histogram ThousandBins() {
  Histogram h;
  for (double v : ThousandBinValues()) (void)h.RecordValues(v, 1 + static_cast<int64_t>(v) % 7);
  return h;
}

void ReportAllocations(benchmark::State& state, uint64_t before) {
  state.counters["allocs/op"] = benchmark::Counter(
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
}

// Recording into bins that exist: the common case of a metric that has seen its
// values before. Sixteen values cycle so that the bin computation is not constant.
void BM_RecordExistingBin(benchmark::State& state) {
  Histogram h(state.range(0) != 0 ? Locking::kOn : Locking::kOff);
  double values[16];
  for (int i = 0; i < 16; ++i) values[i] = 0.001 * (i + 1) * 37;
  for (double v : values) (void)h.RecordValue(v);
  size_t i = 0;
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(h.RecordValue(values[i++ & 15]));
  }
  ReportAllocations(state, before);
  state.SetLabel(state.range(0) != 0 ? "locking on" : "locking off");
}
BENCHMARK(BM_RecordExistingBin)->Arg(1)->Arg(0);

// Every recording creates a bin among up to 1,000 (random order: on average half the
// bins shift); the histogram is emptied (Reset, storage kept) every 1,000 recordings.
void BM_RecordNewBin(benchmark::State& state) {
  const std::vector<double> values = ThousandBinValues();
  Histogram h;
  size_t i = 0;
  for (auto _ : state) {
    if (i == values.size()) {
      state.PauseTiming();
      h.Reset();
      i = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(h.RecordValue(values[i++]));
  }
}
BENCHMARK(BM_RecordNewBin);

// Two threads recording into one histogram (locking on), existing bins. Time is per
// recording of one thread; the threads start and stop together.
void BM_RecordTwoThreads(benchmark::State& state) {
  static Histogram shared;
  double values[16];
  for (int i = 0; i < 16; ++i) values[i] = 0.001 * (i + 1) * 37;
  size_t i = static_cast<size_t>(state.thread_index()) * 5;
  for (auto _ : state) {
    benchmark::DoNotOptimize(shared.RecordValue(values[i++ & 15]));
  }
}
BENCHMARK(BM_RecordTwoThreads)->Threads(2)->UseRealTime();

void BM_ApproxQuantile5Of1000Bins(benchmark::State& state) {
  const Histogram h = ThousandBins();
  const double q[] = {0.5, 0.9, 0.95, 0.99, 0.999};
  for (auto _ : state) {
    benchmark::DoNotOptimize(h.ApproxQuantile(q));
  }
}
BENCHMARK(BM_ApproxQuantile5Of1000Bins);

void BM_ValueAtQuantileOf1000Bins(benchmark::State& state) {
  const Histogram h = ThousandBins();
  for (auto _ : state) {
    benchmark::DoNotOptimize(h.ValueAtQuantile(0.99));
  }
}
BENCHMARK(BM_ValueAtQuantileOf1000Bins);

void BM_SerializeDeserialize1000Bins(benchmark::State& state) {
  const Histogram h = ThousandBins();
  std::string buf;
  for (auto _ : state) {
    buf.clear();
    (void)h.Serialize(buf);
    benchmark::DoNotOptimize(Histogram::Deserialize(buf));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(BM_SerializeDeserialize1000Bins);

void BM_DecStrings1000Bins(benchmark::State& state) {
  const Histogram h = ThousandBins();
  for (auto _ : state) {
    benchmark::DoNotOptimize(h.DecStrings());
  }
}
BENCHMARK(BM_DecStrings1000Bins);

}  // namespace

BENCHMARK_MAIN();
