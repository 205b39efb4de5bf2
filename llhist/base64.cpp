/*
 * Encodes bytes to padded base64 and decodes it back strictly, using a reverse table built at
 * compile time from the alphabet. Decoding reads groups of four symbols. It reports the byte
 * offset of an illegal symbol, a misplaced "=", or the start of an incomplete group.
 */
#include "llhist/base64.h"

#include <array>

#include "base/gofmt.h"

namespace llhist::b64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte maps to -1 unless it is an alphabet symbol, which maps to its 6-bit index; "=" stays
// -1 and is handled before lookup.
constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kDecode = MakeDecodeTable();

base::Unexpected<Error> Illegal(size_t at) {
  return base::Err(Error(base::Sprintf("illegal base64 data at input byte %d", at)));
}

}  // namespace

void Append(std::string& out, std::string_view bytes) {
  const size_t start = out.size();
  // Four symbols for each started group of three bytes, so 4 bytes take 8 characters, written
  // after the existing content.
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  char* o = out.data() + start;
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One leftover byte gives two symbols and "==", and two leftover bytes give three symbols and
    // "=".
    const uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
}

base::Result<std::string, Error> Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t q = 0; q < text.size(); q += 4) {
    // A group of four symbols, the last one possibly ended by one or two "=".
    uint32_t v = 0;
    size_t symbols = 0;
    for (size_t k = 0; k < 4; ++k) {
      const size_t at = q + k;
      if (at >= text.size()) return Illegal(q);  // an incomplete group
      const char c = text[at];
      if (c == '=') {
        // Padding: only after two or three symbols, only in the last group, and "=" to its end.
        if (k < 2 || q + 4 != text.size()) return Illegal(at);
        if (k == 2 && text[q + 3] != '=') return Illegal(q + 3);
        break;
      }
      const int8_t d = kDecode[static_cast<unsigned char>(c)];
      if (d < 0) return Illegal(at);
      // Symbol k fills the six bits starting at bit 18-6k, so four symbols make one 24-bit word.
      v |= static_cast<uint32_t>(d) << (18 - 6 * k);
      ++symbols;
    }
    // Two symbols give one byte, three give two and four give three; empty text returns an empty
    // string.
    out.push_back(static_cast<char>(v >> 16));
    if (symbols >= 3) out.push_back(static_cast<char>((v >> 8) & 0xff));
    if (symbols == 4) out.push_back(static_cast<char>(v & 0xff));
  }
  return out;
}

}  // namespace llhist::b64
