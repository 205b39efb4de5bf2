// UTF-8 decoding of one code point, for the encoders that escape text (Go-style
// quoting, JSON writing).
#pragma once

#include <cstddef>
#include <string_view>

namespace base {

// Length of the valid UTF-8 sequence at s[i] and its code point in r; 0 when the bytes
// there are not valid UTF-8 (overlong forms, surrogates and values past U+10FFFF
// included).
inline size_t DecodeRune(std::string_view s, size_t i, char32_t& r) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    r = c;
    return 1;
  }
  const size_t n = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  char32_t v = c & (0x7f >> n);
  for (size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return 0;
    v = (v << 6) | (cc & 0x3f);
  }
  if ((n == 2 && v < 0x80) || (n == 3 && v < 0x800) || (n == 4 && v < 0x10000) || v > 0x10ffff ||
      (v >= 0xd800 && v <= 0xdfff)) {
    return 0;
  }
  r = v;
  return n;
}

}  // namespace base
