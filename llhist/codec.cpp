// The histogram's portable forms: binary, base64, JSON string and decimal bin texts.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <istream>
#include <ostream>

#include <nlohmann/json.hpp>

#include "llhist/base64.h"
#include "llhist/histogram.h"

namespace llhist {
namespace {

base::Unexpected<Error> Fail(std::string_view text) { return base::Err(Error(std::string(text))); }

// Number of count bytes minus one: the position of the most significant non-zero byte.
int getBytesRequired(uint64_t count) {
  // Tracing 0x1234: shifted by 8 it is 0x12, not zero, so code becomes 1; shifted by 16 it is 0,
  // so the loop stops. A count of 0 keeps code 0, so every count takes at least one byte. The cap
  // at 7 keeps each shift below 64 bits.
  int code = 0;
  while (code < 7 && (count >> (8 * (code + 1))) != 0) ++code;
  return code;
}

// Each record is val, exp, code, then code + 1 count bytes, least significant first, so it is 4 to
// 11 bytes long. For example, a count of 300 gives code 1 and the bytes 0x2C 0x01.
void writeBin(std::string& out, const BinCount& bc) {
  const int code = getBytesRequired(bc.count);
  out.push_back(static_cast<char>(bc.bin.val()));
  out.push_back(static_cast<char>(bc.bin.exp()));
  out.push_back(static_cast<char>(code));
  for (int i = 0; i <= code; ++i) out.push_back(static_cast<char>(bc.count >> (8 * i)));
}

// Byte sources with the semantics of a stream read: Read gives what is there, up to n.
class ViewSource {
 public:
  // Read copies whatever is left, up to n bytes, and drops it from the view. At the end of the
  // input it returns a short count or 0, as a stream read would.
  explicit ViewSource(std::string_view in) : in_(in) {}
  size_t Read(uint8_t* dst, size_t n) {
    n = std::min(n, in_.size());
    std::memcpy(dst, in_.data(), n);
    in_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view in_;
};

class StreamSource {
 public:
  explicit StreamSource(std::istream& in) : in_(in) {}
  // gcount gives the bytes actually extracted even when the read hits end of file and fails. A
  // stream that has already failed extracts nothing, so the result is 0.
  size_t Read(uint8_t* dst, size_t n) {
    in_.read(reinterpret_cast<char*>(dst), static_cast<std::streamsize>(n));
    return static_cast<size_t>(in_.gcount());
  }

 private:
  std::istream& in_;
};

// Reads exactly n bytes: "EOF" when none is there, "unexpected EOF" when some are.
template <class Source>
base::Result<void, Error> ReadFull(Source& src, uint8_t* dst, size_t n) {
  // There is one Read call and a short result is not retried. Because each field is read on its
  // own, input that ends between fields reports EOF, and only a field cut partway reports
  // unexpected EOF.
  const size_t got = src.Read(dst, n);
  if (got == n) return {};
  return Fail(got == 0 ? kErrEOF : kErrUnexpectedEOF);
}

template <class Source>
base::Result<BinCount, Error> readBin(Source& src) {
  uint8_t val, exp, code;
  if (auto r = ReadFull(src, &val, 1); !r) return base::Err(std::move(r).error());
  if (auto r = ReadFull(src, &exp, 1); !r) return base::Err(std::move(r).error());
  if (auto r = ReadFull(src, &code, 1); !r) return base::Err(std::move(r).error());
  // A code above 7 would need more than the eight count bytes the buffer and a uint64_t can hold.
  if (code > 7) return Fail(kErrBvl);
  uint8_t bytes[8];
  if (auto r = ReadFull(src, bytes, code + 1u); !r) return base::Err(std::move(r).error());
  uint64_t count = 0;
  // Rebuilds the little-endian count that writeBin wrote.
  for (int i = 0; i <= code; ++i) count |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return BinCount{Bin(static_cast<int8_t>(val), static_cast<int8_t>(exp)), count};
}

template <class Source>
base::Result<std::vector<BinCount>, Error> ReadBins(Source& src) {
  uint8_t head[2];
  if (auto r = ReadFull(src, head, 2); !r) return base::Err(std::move(r).error());
  // The header is a big-endian signed 16-bit count. For example, 0x00 0x03 reads as 3, while 0x80
  // 0x00 reads as -32768, which is negative, so the loop runs zero times and no bins are read.
  const auto n = static_cast<int16_t>(static_cast<uint16_t>(head[0] << 8 | head[1]));
  std::vector<BinCount> bins;
  // The clamp to 0..4096 bounds the allocation made before any record arrives. Past 4096 records
  // the vector grows as records are pushed.
  bins.reserve(static_cast<size_t>(std::clamp<int>(n, 0, 4096)));  // n is not trusted
  for (int i = 0; i < n; ++i) {
    auto bin = readBin(src);
    if (!bin) return base::Err(std::move(bin).error());
    bins.push_back(*bin);
  }
  return bins;
}

// "%3.1e" of the bin's value(), written from its digits: one digit, a point, one
// digit, "e", the exponent's sign and at least two exponent digits.
void AppendDecString(std::string& out, const BinCount& bc) {
  // For val 15 and exp 2 this writes 1, '.', 5, "e+", then 0 and 2, giving "H[1.5e+02]". A val of
  // -15 adds a leading '-'. For exp -128, ae is 128, so the hundreds digit is written as well,
  // giving "e-128".
  out += "H[";
  const Bin b = bc.bin;
  if (b.isNaN()) {
    out += "NaN";
  } else if (b.isZero()) {
    out += "0.0e+00";
  } else {
    int v = b.val();
    if (v < 0) {
      out.push_back('-');
      v = -v;
    }
    const int e = b.exp();
    const int ae = e < 0 ? -e : e;
    const char text[] = {static_cast<char>('0' + v / 10), '.', static_cast<char>('0' + v % 10), 'e',
                         e < 0 ? '-' : '+'};
    out.append(text, sizeof text);
    if (ae >= 100) out.push_back(static_cast<char>('0' + ae / 100));
    out.push_back(static_cast<char>('0' + ae / 10 % 10));
    out.push_back(static_cast<char>('0' + ae % 10));
  }
  out += "]=";
  char digits[24];
  // 24 characters exceed the 20 decimal digits of the largest uint64_t, so to_chars cannot run out
  // of room.
  const auto end = std::to_chars(digits, digits + sizeof digits, bc.count).ptr;
  out.append(digits, end);
}

}  // namespace

// The caller holds the lock. The bin limit is checked before anything is appended, so a failure
// leaves out unchanged. The reserve counts the 2 header bytes plus the 11-byte worst case for each
// record.
base::Result<void, Error> Histogram::serializeLocked(std::string& out) const {
  if (used_ > kMaxSerializedBins) return Fail(kErrTooManyBins);
  out.reserve(out.size() + 2 + used_ * 11u);
  // Since used_ is at most 32767 here, the top bit is clear, and ReadBins reads the header back as
  // a non-negative count.
  out.push_back(static_cast<char>(used_ >> 8));
  out.push_back(static_cast<char>(used_ & 0xff));
  for (size_t i = 0; i < used_; ++i) writeBin(out, bvs_[i]);
  return {};
}

base::Result<void, Error> Histogram::Serialize(std::string& out) const {
  ReadHold hold(*this);
  return serializeLocked(out);
}

// The whole form is built in memory first, so an encoding error writes nothing to the stream.
base::Result<void, Error> Histogram::Serialize(std::ostream& w) const {
  std::string buf;
  if (auto r = Serialize(buf); !r) return r;
  if (!w.write(buf.data(), static_cast<std::streamsize>(buf.size()))) return Fail(kErrWrite);
  return {};
}

// The read lock is taken and released inside Serialize, so the base64 step runs without it.
base::Result<void, Error> Histogram::SerializeB64(std::string& out) const {
  std::string buf;
  if (auto r = Serialize(buf); !r) return r;
  b64::Append(out, buf);
  return {};
}

base::Result<void, Error> Histogram::SerializeB64(std::ostream& w) const {
  std::string text;
  if (auto r = SerializeB64(text); !r) return r;
  if (!w.write(text.data(), static_cast<std::streamsize>(text.size()))) return Fail(kErrWrite);
  return {};
}

// Reading stops after the last record the header announces. buildFrom then sorts the bins and
// merges repeats into a fresh histogram made with locking on.
base::Result<Histogram, Error> Histogram::Deserialize(std::string_view in) {
  ViewSource src(in);
  auto bins = ReadBins(src);
  if (!bins) return base::Err(std::move(bins).error());
  Histogram h;
  h.buildFrom(*bins);
  return h;
}

// After a successful read, the stream is positioned just past the last record.
base::Result<Histogram, Error> Histogram::Deserialize(std::istream& in) {
  StreamSource src(in);
  auto bins = ReadBins(src);
  if (!bins) return base::Err(std::move(bins).error());
  Histogram h;
  h.buildFrom(*bins);
  return h;
}

// The base64 text is appended after the opening quote. Standard base64 characters need no JSON
// escaping.
base::Result<std::string, Error> Histogram::MarshalJSON() const {
  std::string out = "\"";
  if (auto r = SerializeB64(out); !r) return base::Err(std::move(r).error());
  out.push_back('"');
  return out;
}

// Parse errors come back as "json: " errors instead of exceptions. Decoding, reading and building
// all happen in a separate histogram before this one's lock is taken, so on any failure this
// histogram is left unchanged.
base::Result<void, Error> Histogram::UnmarshalJSON(std::string_view b) {
  std::string text;
  try {
    const auto j = nlohmann::json::parse(b);
    if (j.is_string()) {
      text = j.get<std::string>();
    } else if (!j.is_null()) {  // null reads as an empty text
      return Fail("json: cannot unmarshal " + std::string(j.type_name()) + " into a histogram");
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("json: ") + e.what());
  }
  auto bytes = b64::Decode(text);
  if (!bytes) return base::Err(std::move(bytes).error());
  auto decoded = Deserialize(*bytes);
  if (!decoded) return base::Err(std::move(decoded).error());
  WriteHold hold(*this);
  // The swap hands this histogram's old storage to decoded. decoded was declared before hold, so
  // it is destroyed after the lock is released. use_locks_ keeps this histogram's own mode.
  bvs_.swap(decoded->bvs_);
  used_ = decoded->used_;
  lookup_.swap(decoded->lookup_);
  return {};
}

std::vector<std::string> Histogram::DecStrings() const {
  WriteHold hold(*this);
  std::vector<std::string> out(used_);
  // Makes one text per bin in use, in stored bin order.
  for (size_t i = 0; i < used_; ++i) AppendDecString(out[i], bvs_[i]);
  return out;
}

}  // namespace llhist
