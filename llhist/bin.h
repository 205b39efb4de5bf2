// One bin of the log-linear histogram: two significant decimal digits and a decimal
// exponent. A bin is always one of three kinds:
//   - a value bin: `val` 10..99 (or -99..-10 for negative values) and `exp` -128..127,
//     holding magnitudes from |val|/10 * 10^exp (included) to (|val|+1)/10 * 10^exp
//     (excluded);
//   - the zero bin (val 0, exp 0): 0 and every magnitude below 10^-128;
//   - the invalid bin (val -1, exp 0): NaN, the infinities and magnitudes from 10^128.
// Any other (val, exp) pair, as a decoded binary form may carry, is folded on
// construction: val 0 into the zero bin, every other pair outside the value bins into
// the invalid bin. So equal bins always have equal fields.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "llhist/power_of_ten.h"

namespace llhist {

class Bin {
 public:
  static constexpr Bin Zero() { return Bin(0, 0, Raw{}); }
  static constexpr Bin Invalid() { return Bin(-1, 0, Raw{}); }

  // The invalid bin, as setFromFloat64 starts.
  constexpr Bin() = default;
  // The bin (val, exp), folded as described above.
  constexpr Bin(int8_t val, int8_t exp) {
    const int a = val < 0 ? -val : val;
    if (a >= 10 && a <= 99) {
      val_ = val;
      exp_ = exp;
    } else if (val == 0) {
      val_ = 0;
    }
  }

  static Bin FromFloat64(double d) {
    Bin b;
    b.setFromFloat64(d);
    return b;
  }
  // The bin of val * 10^scale.
  static Bin FromIntScale(int64_t val, int64_t scale) {
    Bin b;
    b.setFromIntScale(val, scale);
    return b;
  }

  // The bin holding d. A value within 1e-13 of a mantissa step below a bin's lower
  // edge (10^-14 relative at mantissa 10, 10^-15 at 99) counts into that bin, so that
  // decimal values that binary doubles cannot hold exactly (0.3, 1e-5, ...) land in the
  // bin their decimal text names.
  void setFromFloat64(double d) {
    const double a = std::fabs(d);
    if (!(a >= powerOfTen(-129) && a < powerOfTen(128))) [[unlikely]] {
      // 0 and tiny magnitudes; NaN, infinities and magnitudes from 10^128.
      *this = a < powerOfTen(-129) ? Zero() : Invalid();
      return;
    }
    // floor(log10(a)) from the binary exponent: floor(e2 * log10(2)) is exact for these
    // exponents with this fixed-point factor, and the decimal exponent is it or one
    // more. Cheaper than log10, and never off by one near a power of ten.
    const uint64_t bits = std::bit_cast<uint64_t>(a);
    const int e2 = static_cast<int>(bits >> 52) - 1023;  // a is normal: no subnormal reaches here
    int e = (e2 * 78913) >> 18;
    if (a >= powerOfTen(e + 1)) ++e;
    int m = static_cast<int>(a / powerOfTen(e) * 10 + 1e-13);  // 10..100
    if (m == 100) {
      m = 10;
      ++e;
    }
    if (e > 127 || e < -128) [[unlikely]] {
      // A hair below 10^128 is still out of range; below 10^-128 is the zero bin.
      *this = e > 127 ? Invalid() : Zero();
      return;
    }
    val_ = static_cast<int8_t>(std::signbit(d) ? -m : m);
    exp_ = static_cast<int8_t>(e);
  }

  // The bin of val * 10^scale, keeping two digits of the integer and dropping the rest.
  void setFromIntScale(int64_t val, int64_t scale) {
    if (val == 0) {
      *this = Zero();
      return;
    }
    const bool negative = val < 0;
    uint64_t mag = negative ? 0 - static_cast<uint64_t>(val) : static_cast<uint64_t>(val);
    scale += 1;
    if (mag < 10) {
      mag *= 10;
      scale -= 1;
    }
    while (mag >= 100) {
      mag /= 10;
      scale += 1;
    }
    if (scale < -128) {
      *this = Zero();
    } else if (scale > 127) {
      *this = Invalid();
    } else {
      const int m = static_cast<int>(mag);
      val_ = static_cast<int8_t>(negative ? -m : m);
      exp_ = static_cast<int8_t>(scale);
    }
  }

  constexpr int8_t val() const { return val_; }
  constexpr int8_t exp() const { return exp_; }

  constexpr bool isNaN() const {
    const int a = val_ < 0 ? -val_ : val_;
    return a > 99 || (a >= 1 && a <= 9);
  }
  constexpr bool isZero() const { return val_ == 0; }

  // The edge nearer to zero.
  double value() const {
    if (isNaN()) return std::numeric_limits<double>::quiet_NaN();
    return val_ / 10.0 * powerOfTen(exp_);
  }
  double binWidth() const {
    if (isNaN()) return std::numeric_limits<double>::quiet_NaN();
    if (isZero()) return 0;
    return powerOfTen(exp_) / 10;
  }
  double midpoint() const {
    if (isNaN()) return std::numeric_limits<double>::quiet_NaN();
    if (isZero()) return 0;
    return val_ < 0 ? value() - binWidth() / 2 : value() + binWidth() / 2;
  }
  // The lower end of the bin's interval.
  double left() const {
    if (isNaN()) return std::numeric_limits<double>::quiet_NaN();
    if (isZero()) return 0;
    return val_ < 0 ? value() - binWidth() : value();
  }

  // Ascending value: negative bins (largest magnitude first), the zero bin, positive
  // bins, and the invalid bin last of all. A negative bin and the positive bin of the
  // same magnitude have distinct keys.
  constexpr int32_t sortKey() const {
    if (val_ == 0) return 0;
    if (isNaN()) return kInvalidKey;
    const int32_t magnitude_key = (exp_ + 256) * 256 + (val_ < 0 ? -val_ : val_);
    return val_ < 0 ? -magnitude_key : magnitude_key;
  }
  // key(other) - key(this): negative when `other` sorts first, 0 for the same bin.
  constexpr int32_t compare(const Bin& other) const { return other.sortKey() - sortKey(); }

  friend constexpr bool operator==(const Bin& a, const Bin& b) {
    return a.val_ == b.val_ && a.exp_ == b.exp_;
  }

 private:
  static constexpr int32_t kInvalidKey = 1 << 20;  // above every value bin's key
  struct Raw {};
  constexpr Bin(int8_t val, int8_t exp, Raw) : val_(val), exp_(exp) {}

  int8_t val_ = -1;
  int8_t exp_ = 0;
};

// A bin in use with its count.
struct BinCount {
  Bin bin;
  uint64_t count = 0;
  friend constexpr bool operator==(const BinCount&, const BinCount&) = default;
};

}  // namespace llhist
