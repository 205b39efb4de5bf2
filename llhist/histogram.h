// llhist: the log-linear histogram. It counts values in bins of two significant decimal
// digits (1.0-1.1, 1.1-1.2, ..., 9.9-10, 10-11, ...) for magnitudes from 10^-128 to just
// below 10^128 of either sign, so every bin is within 10 % of the values it holds and no
// range needs configuring. It answers approximate quantiles, mean and sum, and travels
// as a compact binary form (also as base64 and as a JSON string) and as decimal bin
// texts such as "H[1.5e+02]=3".
//
//   llhist::Histogram h;                 // locking on: safe to share between threads
//   (void)h.RecordValue(0.153);
//   double p99 = h.ValueAtQuantile(0.99);
//   std::vector<std::string> bins = h.DecStrings();
//
// Recording into a bin that exists costs two table look-ups and an addition and
// allocates nothing; only a new bin searches, shifts the bins after it and may grow the
// bin array (by 100 slots at a time).
//
// Choices made here:
//   - A value's decimal exponent is found exactly, from its binary exponent and one
//     comparison with a power of ten, not through log10: log10 rounds values a hair
//     below a large power of ten up to it, which would send such finite values to the
//     invalid bin. A value a hair below 10^128 goes to the invalid bin, never to the
//     zero bin.
//   - Bin order is ascending value: negative bins (largest magnitude first), then the
//     zero bin, then positive bins, then the invalid bin (NaN, infinities, magnitudes
//     from 10^128) after everything. A negative bin is never merged with the positive
//     bin of the same magnitude.
//   - A negative count is refused with the error "negative count" and records
//     nothing. A count of 0 creates the bin with count 0, as a decoded binary form may
//     hold such bins. Counts saturate at 2^64 - 1.
//   - Writing the binary form (and so the base64 and JSON forms) of a histogram with
//     more than 32,767 bins in use fails with the error "too many bins" and writes
//     nothing: the form's bin count is a signed 16-bit number, and a truncated form
//     would be read back as a different histogram.
//   - Copy takes the source's lock for reading, so concurrent readers are not held up.
//   - Deserialize reads from the start of its input and ignores bytes after the last
//     bin record. A record whose (val, exp) is not a bin that recording can produce is
//     folded into the zero bin (val 0) or the invalid bin (anything else).
//   - On failure Deserialize returns only the error, not the bins read before it.
//   - Recording a stalled sampler's value (RecordCorrectedValue) records each run of
//     missing values that fall in one bin with one addition, so a huge ratio of value
//     to interval does not turn into billions of single recordings.
//
// Locking: a histogram made with Locking::kOn (the default) may be used from any
// thread: recording, Reset, FullReset, CopyAndReset, UnmarshalJSON and DecStrings hold
// its lock exclusively, the other read operations hold it shared, each for the whole
// operation. With Locking::kOff nothing locks and the histogram must be used by one
// thread at a time. Moving a histogram is not synchronised: move only one that no other
// thread can reach.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "llhist/bin.h"
#include "llhist/rw_lock.h"

namespace llhist {

// Errors are the shared error value of the metrics libraries: a short message.
using Error = base::Error;

// Texts of the errors this module returns. End of input reads like a byte stream's:
// "EOF" when a field has no byte at all, "unexpected EOF" when it is cut short.
inline constexpr std::string_view kErrOutOfOrder = "out of order";
inline constexpr std::string_view kErrEmptyHistogram = "empty_histogram";
inline constexpr std::string_view kErrOutOfBoundQuantile = "out of bound quantile";
inline constexpr std::string_view kErrNegativeCount = "negative count";
inline constexpr std::string_view kErrTooManyBins = "too many bins";
inline constexpr std::string_view kErrBvl = "encoding error: bvl value is greater than max allowable";
inline constexpr std::string_view kErrEOF = "EOF";
inline constexpr std::string_view kErrUnexpectedEOF = "unexpected EOF";
inline constexpr std::string_view kErrWrite = "write error";

enum class Locking : uint8_t { kOn, kOff };

class Histogram {
 public:
  static constexpr uint16_t kDefaultHistSize = 100;     // slots added at a time
  static constexpr size_t kMaxSerializedBins = 32767;  // bins the binary form can hold

  // New(): empty, 100 slots, locking on.
  Histogram() : Histogram(Locking::kOn) {}
  explicit Histogram(Locking locking);
  static Histogram New() { return Histogram(Locking::kOn); }
  static Histogram NewNoLocks() { return Histogram(Locking::kOff); }

  Histogram(Histogram&& other) noexcept;
  Histogram& operator=(Histogram&& other) noexcept;
  Histogram(const Histogram&) = delete;  // use Copy()
  Histogram& operator=(const Histogram&) = delete;
  ~Histogram();

  // Recording. Each records into the bin of the value; only a negative count fails.
  base::Result<void, Error> RecordValue(double v) { return RecordValues(v, 1); }
  base::Result<void, Error> RecordValues(double v, int64_t n);
  // val * 10^scale, binned from the integer's first two digits.
  base::Result<void, Error> RecordIntScale(int64_t val, int scale) { return RecordIntScales(val, scale, 1); }
  base::Result<void, Error> RecordIntScales(int64_t val, int scale, int64_t n);
  // In seconds.
  base::Result<void, Error> RecordDuration(std::chrono::nanoseconds v) {
    return RecordIntScale(v.count(), -9);
  }
  // v, and for a sampler that stalled, the values it missed: v - expectedInterval,
  // v - 2 * expectedInterval, ... while they are at least expectedInterval.
  base::Result<void, Error> RecordCorrectedValue(int64_t v, int64_t expectedInterval);

  // Empties the histogram, keeping its storage.
  void Reset();
  // Empties the histogram and returns it to 100 slots; the locking mode stays.
  void FullReset();
  // A separate histogram with the same bins, slots and locking mode.
  Histogram Copy() const;
  // Copy and FullReset under one hold of the lock: a value recorded meanwhile lands in
  // exactly one of the two.
  Histogram CopyAndReset();
  // Same bins with the same counts (slots and locking mode are not compared).
  bool Equals(const Histogram& other) const;

  // Quantiles (fractions 0..1, ascending) by linear interpolation inside bins.
  // Errors: kErrOutOfOrder, kErrEmptyHistogram, kErrOutOfBoundQuantile, checked in
  // that order. An empty list gives an empty list.
  base::Result<std::vector<double>, Error> ApproxQuantile(std::span<const double> q_in) const;
  base::Result<std::vector<double>, Error> ApproxQuantile(std::initializer_list<double> q_in) const {
    return ApproxQuantile(std::span<const double>(q_in.begin(), q_in.size()));
  }
  // One quantile; NaN on any failure.
  double ValueAtQuantile(double q) const;
  double Min() const { return ValueAtQuantile(0); }
  double Max() const { return ValueAtQuantile(1); }
  // From bin midpoints; NaN when empty or when the invalid bin has a count.
  double ApproxMean() const;
  double Mean() const { return ApproxMean(); }
  double ApproxSum() const;
  static constexpr int SignificantFigures() { return 2; }

  // Binary form: a signed 16-bit big-endian bin count, then per bin `val`, `exp`, the
  // number of count bytes minus one, and the count in that many bytes, least
  // significant first. Serialize appends it to `out`; the stream form fails with
  // kErrWrite when the stream does.
  base::Result<void, Error> Serialize(std::string& out) const;
  base::Result<void, Error> Serialize(std::ostream& w) const;
  // The binary form in standard base64 with padding.
  base::Result<void, Error> SerializeB64(std::string& out) const;
  base::Result<void, Error> SerializeB64(std::ostream& w) const;
  // A histogram (locking on) from a binary form; records of one bin are added up.
  static base::Result<Histogram, Error> Deserialize(std::string_view in);
  static base::Result<Histogram, Error> Deserialize(std::istream& in);
  // The base64 form as a JSON string.
  base::Result<std::string, Error> MarshalJSON() const;
  // Replaces this histogram's bins by those of a JSON string holding the base64 form;
  // on any error this histogram is left as it was. JSON null reads as an empty binary
  // form and so fails with kErrEOF.
  base::Result<void, Error> UnmarshalJSON(std::string_view b);

  // One text per bin in use, in bin order: "H[" + the bin's edge nearer to zero as
  // "%3.1e" + "]=" + the count, e.g. "H[1.5e+02]=3", "H[1.0e-128]=1", "H[NaN]=2".
  std::vector<std::string> DecStrings() const;

  // Introspection: the bins in use with their counts, in order; their number; the
  // number of slots; the locking mode.
  std::vector<BinCount> Bins() const;
  size_t used() const;
  size_t allocd() const;
  bool useLocks() const { return use_locks_; }

 private:
  using LookupTable = std::array<uint16_t, 256>;

  // Holds the lock for a scope (nothing when locking is off).
  class WriteHold {
   public:
    explicit WriteHold(const Histogram& h) : h_(h) { if (h_.use_locks_) h_.mutex_.lock(); }
    ~WriteHold() { if (h_.use_locks_) h_.mutex_.unlock(); }
    WriteHold(const WriteHold&) = delete;
    WriteHold& operator=(const WriteHold&) = delete;
   private:
    const Histogram& h_;
  };
  class ReadHold {
   public:
    explicit ReadHold(const Histogram& h) : h_(h) { if (h_.use_locks_) h_.mutex_.lock_shared(); }
    ~ReadHold() { if (h_.use_locks_) h_.mutex_.unlock_shared(); }
    ReadHold(const ReadHold&) = delete;
    ReadHold& operator=(const ReadHold&) = delete;
   private:
    const Histogram& h_;
  };

  static base::Unexpected<Error> NegativeCount();

  // Finds hb: (found, position), the position being where it belongs when absent.
  std::pair<bool, size_t> internalFind(Bin hb) const;
  // Adds count to hb's bin, creating it when absent (takes the lock).
  void insertBin(Bin hb, uint64_t count);
  void insertNewBin(Bin hb, uint64_t count);  // the lock is held
  void copyLocked(Histogram& into) const;
  base::Result<void, Error> approxQuantileLocked(std::span<const double> q_in,
                                                 std::span<double> q_out) const;
  base::Result<void, Error> serializeLocked(std::string& out) const;
  // Replaces the bins by `bins` (any order; bins met twice are added up).
  void buildFrom(std::vector<BinCount>& bins);

  std::vector<BinCount> bvs_;  // size() is allocd; the first used_ are in order
  uint16_t used_ = 0;
  std::array<std::unique_ptr<LookupTable>, 256> lookup_;  // [exp byte][val byte]: 1 + position
  bool use_locks_ = true;
  mutable RwLock mutex_;
};

// The recording hot path, inline so that recording into an existing bin is a bin
// computation, two table look-ups and an addition.
inline base::Result<void, Error> Histogram::RecordValues(double v, int64_t n) {
  if (n < 0) [[unlikely]] {
    return NegativeCount();
  }
  insertBin(Bin::FromFloat64(v), static_cast<uint64_t>(n));
  return {};
}

inline base::Result<void, Error> Histogram::RecordIntScales(int64_t val, int scale, int64_t n) {
  if (n < 0) [[unlikely]] {
    return NegativeCount();
  }
  insertBin(Bin::FromIntScale(val, scale), static_cast<uint64_t>(n));
  return {};
}

inline void Histogram::insertBin(Bin hb, uint64_t count) {
  WriteHold hold(*this);
  if (const LookupTable* t = lookup_[static_cast<uint8_t>(hb.exp())].get()) {
    if (const uint16_t pos = (*t)[static_cast<uint8_t>(hb.val())]; pos != 0) {
      uint64_t& c = bvs_[pos - 1].count;
      if (__builtin_add_overflow(c, count, &c)) c = UINT64_MAX;
      return;
    }
  }
  insertNewBin(hb, count);
}

}  // namespace llhist
