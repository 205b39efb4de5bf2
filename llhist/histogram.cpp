// Storage, recording, quantiles and statistics of the log-linear histogram.
#include "llhist/histogram.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace llhist {
namespace {

// Clamps instead of wrapping: UINT64_MAX - 1 plus 5 gives UINT64_MAX.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

double NaN() { return std::numeric_limits<double>::quiet_NaN(); }

}  // namespace

// Starts with 100 empty slots, used_ at 0 and every lookup table null, so the first recording of
// each exponent allocates that exponent's table.
Histogram::Histogram(Locking locking)
    : bvs_(kDefaultHistSize), use_locks_(locking == Locking::kOn) {}

// other.used_ is set to 0 so the moved-from histogram reports no bins. The mutex is not moved;
// this object keeps its own.
Histogram::Histogram(Histogram&& other) noexcept
    : bvs_(std::move(other.bvs_)),
      used_(std::exchange(other.used_, 0)),
      lookup_(std::move(other.lookup_)),
      use_locks_(other.use_locks_) {}

Histogram& Histogram::operator=(Histogram&& other) noexcept {
  if (this != &other) {
    bvs_ = std::move(other.bvs_);
    used_ = std::exchange(other.used_, 0);
    lookup_ = std::move(other.lookup_);
    use_locks_ = other.use_locks_;
  }
  return *this;
}

Histogram::~Histogram() = default;

// This is the error result shared by both recording paths when the count is negative.
base::Unexpected<Error> Histogram::NegativeCount() {
  return base::Err(Error(std::string(kErrNegativeCount)));
}

// First looks in the table for hb's exponent, where a non-zero entry is 1 + the bin's position.
// When that misses, a binary search over the used_ sorted bins finds the position. The sign of
// compare decides direction: a negative result means bvs_[mid] sorts after hb.
std::pair<bool, size_t> Histogram::internalFind(Bin hb) const {
  if (used_ == 0) return {false, 0};
  if (const LookupTable* t = lookup_[static_cast<uint8_t>(hb.exp())].get()) {
    if (const uint16_t pos = (*t)[static_cast<uint8_t>(hb.val())]; pos != 0) {
      return {true, pos - 1u};
    }
  }
  int l = 0;
  int r = used_ - 1;
  int32_t rv = -1;
  while (l < r) {
    const int mid = (l + r) / 2;
    rv = bvs_[mid].bin.compare(hb);
    if (rv == 0) {
      l = r = mid;
    } else if (rv < 0) {
      r = mid - 1;
    } else {
      l = mid + 1;
    }
  }
  // When the loop ends without a match, l is compared again because rv may belong to another mid.
  // For example, with bins A, B, C and hb between B and C, the search ends at l = 2. C sorts after
  // hb, so the result is position 2. With used_ == 1 the loop never runs.
  if (rv != 0) rv = bvs_[l].bin.compare(hb);
  if (rv == 0) return {true, static_cast<size_t>(l)};
  if (rv < 0) return {false, static_cast<size_t>(l)};
  return {false, static_cast<size_t>(l) + 1};
}

// The caller holds the lock. A bin already present only has its count added, with saturation.
void Histogram::insertNewBin(Bin hb, uint64_t count) {
  const auto [found, idx] = internalFind(hb);
  if (found) {
    bvs_[idx].count = SaturatingAdd(bvs_[idx].count, count);
    return;
  }
  // When the array is full, it is reallocated 100 slots larger in a single copy that leaves a gap
  // at idx. Otherwise the tail moves right by one slot. copy_backward is needed because the ranges
  // overlap toward the right.
  if (used_ == bvs_.size()) {
    std::vector<BinCount> grown(bvs_.size() + kDefaultHistSize);
    std::copy(bvs_.begin(), bvs_.begin() + idx, grown.begin());
    std::copy(bvs_.begin() + idx, bvs_.begin() + used_, grown.begin() + idx + 1);
    bvs_.swap(grown);
  } else {
    std::copy_backward(bvs_.begin() + idx, bvs_.begin() + used_, bvs_.begin() + used_ + 1);
  }
  bvs_[idx] = BinCount{hb, count};
  ++used_;
  // Every bin from idx onward now sits one place further along, so its table entry is rewritten as
  // 1 + its new position. Entries before idx stay valid.
  for (size_t i = idx; i < used_; ++i) {
    const Bin b = bvs_[i].bin;
    auto& table = lookup_[static_cast<uint8_t>(b.exp())];
    if (!table) table = std::make_unique<LookupTable>();
    (*table)[static_cast<uint8_t>(b.val())] = static_cast<uint16_t>(i + 1);
  }
}

// Consumes bins: sorts them by sortKey if needed, merges equal neighbours with a saturating add,
// and pads to whole blocks of 100 slots. The caller's vector receives the old storage. Every
// lookup table is then dropped and rebuilt from the merged bins.
void Histogram::buildFrom(std::vector<BinCount>& bins) {
  const auto by_key = [](const BinCount& a, const BinCount& b) { return a.bin.sortKey() < b.bin.sortKey(); };
  // A written form is already in order; anything else is sorted once.
  if (!std::is_sorted(bins.begin(), bins.end(), by_key)) std::sort(bins.begin(), bins.end(), by_key);
  size_t n = 0;
  for (const BinCount& bc : bins) {
    if (n > 0 && bins[n - 1].bin == bc.bin) {
      bins[n - 1].count = SaturatingAdd(bins[n - 1].count, bc.count);
    } else {
      bins[n++] = bc;
    }
  }
  bins.resize(n);
  // The slot count that recording these bins one by one would have reached.
  const size_t slots = std::max<size_t>(kDefaultHistSize, (n + kDefaultHistSize - 1) / kDefaultHistSize * kDefaultHistSize);
  bins.resize(slots);
  bvs_.swap(bins);
  used_ = static_cast<uint16_t>(n);
  for (auto& table : lookup_) table.reset();
  for (size_t i = 0; i < n; ++i) {
    const Bin b = bvs_[i].bin;
    auto& table = lookup_[static_cast<uint8_t>(b.exp())];
    if (!table) table = std::make_unique<LookupTable>();
    (*table)[static_cast<uint8_t>(b.val())] = static_cast<uint16_t>(i + 1);
  }
}

// Example: v = 1050 and expectedInterval = 1 give last = 1049, so the missing values run from 1049
// down to 1. The values 1049 to 1000 share the bin 1.0e+03, so k = 1..50 form one run and are
// recorded with a single count of 50.
base::Result<void, Error> Histogram::RecordCorrectedValue(int64_t v, int64_t expectedInterval) {
  if (auto r = RecordValue(static_cast<double>(v)); !r) return r;
  if (expectedInterval <= 0 || v <= expectedInterval) return {};
  // The missing values v - k * expectedInterval, k = 1..last, descend; the values of
  // one bin form one run, since bins are monotone in the value. Each run is found by
  // bisection and recorded with one addition.
  const int64_t last = v / expectedInterval - 1;  // the last k whose value is >= expectedInterval
  int64_t k = 1;
  while (k <= last) {
    // Since k <= v / expectedInterval - 1, k * expectedInterval never exceeds v -
    // expectedInterval, so the product cannot overflow.
    const Bin b = Bin::FromFloat64(static_cast<double>(v - k * expectedInterval));
    int64_t lo = k;  // in the run
    int64_t hi = last + 1;  // beyond the run
    // If the final value is already in b, the whole remaining tail is one run and the bisection is
    // skipped.
    if (Bin::FromFloat64(static_cast<double>(v - last * expectedInterval)) == b) lo = last;
    while (hi - lo > 1) {
      const int64_t mid = lo + (hi - lo) / 2;
      if (Bin::FromFloat64(static_cast<double>(v - mid * expectedInterval)) == b) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    // The run covers k..lo, so the count is lo - k + 1. For example, k = 1 and lo = 50 give 50.
    insertBin(b, static_cast<uint64_t>(lo - k + 1));
    k = lo + 1;
  }
  return {};
}

// The slots and the tables are kept. Zeroing the tables stops stale positions from resolving; old
// slot contents stay until they are overwritten.
void Histogram::Reset() {
  WriteHold hold(*this);
  for (auto& table : lookup_) {
    if (table) table->fill(0);
  }
  used_ = 0;
}

// The new array is allocated before the lock is taken. The old one ends up in fresh, which is
// destroyed after the lock is released.
void Histogram::FullReset() {
  std::vector<BinCount> fresh(kDefaultHistSize);
  WriteHold hold(*this);
  bvs_.swap(fresh);
  used_ = 0;
  for (auto& table : lookup_) table.reset();
}

// Copies every slot, not only the bins in use, so allocd matches, and deep-copies each table. A
// target index whose source has no table is left untouched, which is why Copy passes a freshly
// built histogram.
void Histogram::copyLocked(Histogram& into) const {
  into.bvs_.assign(bvs_.begin(), bvs_.end());
  into.used_ = used_;
  for (size_t i = 0; i < lookup_.size(); ++i) {
    if (lookup_[i]) into.lookup_[i] = std::make_unique<LookupTable>(*lookup_[i]);
  }
}

Histogram Histogram::Copy() const {
  Histogram copy(use_locks_ ? Locking::kOn : Locking::kOff);
  ReadHold hold(*this);
  copyLocked(copy);
  return copy;
}

// Swapping storage moves the bins without copying them. The copy's empty table array becomes this
// histogram's, and the copy's initial 100 slots pass into fresh and are released on return.
Histogram Histogram::CopyAndReset() {
  Histogram copy(use_locks_ ? Locking::kOn : Locking::kOff);
  std::vector<BinCount> fresh(kDefaultHistSize);
  WriteHold hold(*this);
  // The copy takes the storage over; this histogram starts afresh.
  copy.bvs_.swap(bvs_);
  copy.used_ = std::exchange(used_, 0);
  copy.lookup_.swap(lookup_);
  bvs_.swap(fresh);
  return copy;
}

// Compares only the first used_ bins and their counts. A histogram compared with itself returns
// before a second shared hold is taken on the same lock.
bool Histogram::Equals(const Histogram& other) const {
  auto same = [&] {
    if (used_ != other.used_) return false;
    return std::equal(bvs_.begin(), bvs_.begin() + used_, other.bvs_.begin());
  };
  ReadHold hold(*this);
  if (&other == this) return true;
  ReadHold other_hold(other);
  return same();
}

// Invalid bins are left out of the total. Each fraction becomes a target count q * total, and
// because the fractions ascend, the bins are walked once for all of them. Example: bins [1.0,1.1)
// holding 2 and [2.0,2.1) holding 2 give a total of 4. q = 0.5 gives t = 2, which equals the first
// bin's upper count, so the answer is 1.1. q = 0.75 gives t = 3, which lies in the second bin, so
// the answer is 2.0 + 1/2 * 0.1 = 2.05.
base::Result<void, Error> Histogram::approxQuantileLocked(std::span<const double> q_in,
                                                          std::span<double> q_out) const {
  if (q_in.empty()) return {};
  for (size_t i = 1; i < q_in.size(); ++i) {
    if (q_in[i - 1] > q_in[i]) return base::Err(Error(std::string(kErrOutOfOrder)));
  }
  double total_cnt = 0;
  for (size_t i = 0; i < used_; ++i) {
    if (!bvs_[i].bin.isNaN()) total_cnt += static_cast<double>(bvs_[i].count);
  }
  if (total_cnt == 0) return base::Err(Error(std::string(kErrEmptyHistogram)));
  for (size_t i = 0; i < q_in.size(); ++i) {
    if (q_in[i] < 0 || q_in[i] > 1) return base::Err(Error(std::string(kErrOutOfBoundQuantile)));
    q_out[i] = q_in[i] * total_cnt;
  }
  size_t i_b = 0;
  while (bvs_[i_b].bin.isNaN()) ++i_b;  // a valid bin exists: total_cnt > 0
  double bin_width = bvs_[i_b].bin.binWidth();
  double bin_left = bvs_[i_b].bin.left();
  double lower_cnt = 0;
  double upper_cnt = static_cast<double>(bvs_[i_b].count);
  for (double& t_out : q_out) {
    const double t = t_out;
    while (i_b + 1 < used_ && t > upper_cnt) {
      ++i_b;
      bin_width = bvs_[i_b].bin.binWidth();
      bin_left = bvs_[i_b].bin.left();
      lower_cnt = upper_cnt;
      upper_cnt += static_cast<double>(bvs_[i_b].count);
    }
    // For q = 0, t = 0 equals lower_cnt, so the result is the left edge of the first valid bin.
    if (lower_cnt == t) {
      t_out = bin_left;
    } else if (upper_cnt == t) {
      t_out = bin_left + bin_width;
    } else if (bin_width == 0) {
      t_out = bin_left;
    } else {
      t_out = bin_left + (t - lower_cnt) / (upper_cnt - lower_cnt) * bin_width;
    }
  }
  return {};
}

// The output vector is allocated before the read lock is taken.
base::Result<std::vector<double>, Error> Histogram::ApproxQuantile(std::span<const double> q_in) const {
  std::vector<double> q_out(q_in.size());
  ReadHold hold(*this);
  if (auto r = approxQuantileLocked(q_in, q_out); !r) return base::Err(std::move(r).error());
  return q_out;
}

double Histogram::ValueAtQuantile(double q) const {
  double out = 0;
  ReadHold hold(*this);
  // Any error, including an empty histogram or q outside 0..1, becomes NaN.
  if (!approxQuantileLocked(std::span<const double>(&q, 1), std::span<double>(&out, 1))) return NaN();
  return out;
}

double Histogram::ApproxMean() const {
  ReadHold hold(*this);
  double divisor = 0;
  double sum = 0;
  // Unlike the quantiles, this loop does not skip the invalid bin.
  for (size_t i = 0; i < used_; ++i) {
    const double c = static_cast<double>(bvs_[i].count);
    sum += bvs_[i].bin.midpoint() * c;
    divisor += c;
  }
  if (divisor == 0) return NaN();
  return sum / divisor;
}

double Histogram::ApproxSum() const {
  ReadHold hold(*this);
  double sum = 0;
  for (size_t i = 0; i < used_; ++i) {
    // An empty histogram gives 0, not NaN.
    sum += bvs_[i].bin.midpoint() * static_cast<double>(bvs_[i].count);
  }
  return sum;
}

std::vector<BinCount> Histogram::Bins() const {
  ReadHold hold(*this);
  // Copies only the bins in use, not the spare slots.
  return std::vector<BinCount>(bvs_.begin(), bvs_.begin() + used_);
}

size_t Histogram::used() const {
  ReadHold hold(*this);
  return used_;
}

size_t Histogram::allocd() const {
  ReadHold hold(*this);
  return bvs_.size();
}

}  // namespace llhist
