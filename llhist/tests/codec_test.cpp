/*
 * Tests the histogram's portable forms: the binary form read from a string or from a stream, its
 * base64 text, the JSON string that wraps that text, and the decimal lines from DecStrings.
 * Helpers build a one-bin histogram straight from binary input, so any count can be tested; list
 * every value bin in ascending order; and serialize while expecting success. Each test checks
 * exact bytes or messages, then reads the output back and compares it with Equals or Bins. Failing
 * reads and writes are also checked to leave their target or output string as it was.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "llhist/histogram.h"

namespace llhist {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The largest count a bin can hold; adding to a bin that already holds it leaves it there.
constexpr uint64_t kMaxCount = std::numeric_limits<uint64_t>::max();

// Lets tests write binary forms as lists of ints; each int is narrowed to one char, so values from
// 0 to 0xFF give one byte each.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// A histogram holding one bin with any count (recording cannot reach every count in
// one call; the binary form's reader can).
Histogram Of(BinCount bc) {
  // Input with a bin count of one, the bin's val and exp as single bytes and the byte 7; the next
  // line appends the count's eight bytes, least significant first, because shifting by 8*i picks
  // byte i.
  std::string in = Bytes({0, 1, static_cast<uint8_t>(bc.bin.val()), static_cast<uint8_t>(bc.bin.exp()), 7});
  for (int i = 0; i < 8; ++i) in.push_back(static_cast<char>(bc.count >> (8 * i)));
  auto h = Histogram::Deserialize(in);
  // EXPECT rather than ASSERT, because an ASSERT cannot be used in a helper that returns a value.
  EXPECT_TRUE(h);
  return std::move(h).value();
}

// Every value bin and the zero bin, in ascending order (recording them in this order
// appends each one, with no shifting).
std::vector<Bin> ValueBinsAscending() {
  // Negative bins come first, from the largest exponent down, because a larger exponent means a
  // more negative value; within one exponent, -99 up to -10 ascends. So (-99,127), which is
  // -9.9e127, leads and (99,127) ends the list.
  std::vector<Bin> bins;
  for (int e = 127; e >= -128; --e) {
    for (int v = -99; v <= -10; ++v) bins.emplace_back(static_cast<int8_t>(v), static_cast<int8_t>(e));
  }
  bins.push_back(Bin::Zero());
  for (int e = -128; e <= 127; ++e) {
    for (int v = 10; v <= 99; ++v) bins.emplace_back(static_cast<int8_t>(v), static_cast<int8_t>(e));
  }
  return bins;
}

// A failed write is recorded as a test failure, and whatever was written is still returned.
std::string Serialized(const Histogram& h) {
  std::string out;
  EXPECT_TRUE(h.Serialize(out));
  return out;
}

TEST(Binary, ExactBytes) {
  struct Case {
    BinCount bin;
    std::string want;
  };
  const Case cases[] = {
      {{Bin::Zero(), 1}, Bytes({0x00, 0x01, 0x00, 0x00, 0x00, 0x01})},
      {{Bin(15, 2), 300}, Bytes({0x00, 0x01, 0x0F, 0x02, 0x01, 0x2C, 0x01})},
      {{Bin(15, 2), 0}, Bytes({0x00, 0x01, 0x0F, 0x02, 0x00, 0x00})},
      {{Bin(15, 2), 255}, Bytes({0x00, 0x01, 0x0F, 0x02, 0x00, 0xFF})},
      {{Bin(15, 2), 256}, Bytes({0x00, 0x01, 0x0F, 0x02, 0x01, 0x00, 0x01})},
      {{Bin(-15, -2), 65536}, Bytes({0x00, 0x01, 0xF1, 0xFE, 0x02, 0x00, 0x00, 0x01})},
      {{Bin(10, -128), 1ull << 56}, Bytes({0x00, 0x01, 0x0A, 0x80, 0x07, 0, 0, 0, 0, 0, 0, 0, 0x01})},
      {{Bin::Invalid(), kMaxCount},
       Bytes({0x00, 0x01, 0xFF, 0x00, 0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
  };
  // Each one-bin histogram must write exactly the expected bytes, and those bytes must read back
  // as the same bin with the same count, for counts from zero up to kMaxCount.
  for (const Case& c : cases) {
    const Histogram h = Of(c.bin);
    EXPECT_EQ(Serialized(h), c.want) << c.bin.count;
    auto back = Histogram::Deserialize(c.want);
    ASSERT_TRUE(back);
    EXPECT_THAT(back->Bins(), ElementsAre(c.bin));
  }
  // A histogram with no bins still has a two-byte form and a base64 text, and that form reads back
  // with no bins used.
  Histogram empty;
  EXPECT_EQ(Serialized(empty), Bytes({0, 0}));
  std::string b64;
  ASSERT_TRUE(empty.SerializeB64(b64));
  EXPECT_EQ(b64, "AAA=");
  auto back = Histogram::Deserialize(Bytes({0, 0}));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->used(), 0u);
}

TEST(Binary, SeveralBinsInOrder) {
  Histogram h;
  // 150 is recorded twice and the other values in descending order, yet the form must list bins by
  // ascending value, with the repeated bin written once with count 2.
  for (double v : {150.0, 150.0, 0.5, -2.0}) ASSERT_TRUE(h.RecordValue(v));
  EXPECT_EQ(Serialized(h), Bytes({0x00, 0x03, 0xEC, 0x00, 0x00, 0x01, 0x32, 0xFF, 0x00, 0x01,
                                  0x0F, 0x02, 0x00, 0x02}));
}

TEST(Binary, ReadingMergesSortsAndFolds) {
  // (15,2)x2, (10,0)x1, (15,2)x3, (5,1)x4 (not a bin: folds into the invalid one),
  // (0,9)x5 (folds into the zero bin), (-1,0)x6 (the invalid bin).
  const std::string in = Bytes({0x00, 0x06, 0x0F, 0x02, 0x00, 0x02, 0x0A, 0x00, 0x00, 0x01, 0x0F, 0x02,
                                0x00, 0x03, 0x05, 0x01, 0x00, 0x04, 0x00, 0x09, 0x00, 0x05, 0xFF, 0x00,
                                0x00, 0x06, 0xAA, 0xBB});  // trailing bytes are not read
  // Entries for the same bin are added up: (15,2) gets 2+3=5, and the invalid bin gets 6 from its
  // own entry plus 4 from the folded (5,1), giving 10.
  auto h = Histogram::Deserialize(in);
  ASSERT_TRUE(h) << h.error().Message();
  // The zero bin sorts first and the invalid bin last, whatever the input order.
  EXPECT_THAT(h->Bins(), ElementsAre(BinCount{Bin::Zero(), 5}, BinCount{Bin(10, 0), 1},
                                     BinCount{Bin(15, 2), 5}, BinCount{Bin::Invalid(), 10}));
  // Counts of one bin saturate when added up.
  auto big = Histogram::Deserialize(Bytes({0x00, 0x02, 0x0F, 0x02, 0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                           0xFF, 0xFF, 0xFF, 0x0F, 0x02, 0x00, 0x01}));
  ASSERT_TRUE(big);
  // kMaxCount plus 1 stays at kMaxCount instead of wrapping to a small number.
  EXPECT_THAT(big->Bins(), ElementsAre(BinCount{Bin(15, 2), kMaxCount}));
  // Recording one more value into a full bin succeeds and the count stays at the ceiling.
  ASSERT_TRUE(big->RecordValue(150));
  EXPECT_THAT(big->Bins(), ElementsAre(BinCount{Bin(15, 2), kMaxCount}));
  // A negative bin count reads as an empty histogram.
  auto negative = Histogram::Deserialize(Bytes({0xFF, 0xFF, 0x0F}));
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->used(), 0u);
}

// Each input is cut short or carries a bad field. The string reader and the stream reader must
// fail with the same message, so both agree on where input ends.
TEST(Binary, ReadErrors) {
  struct Case {
    std::string in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", kErrEOF},
      {Bytes({0x00}), kErrUnexpectedEOF},
      {Bytes({0x00, 0x01}), kErrEOF},
      {Bytes({0x00, 0x01, 0x0F}), kErrEOF},
      {Bytes({0x00, 0x01, 0x0F, 0x02}), kErrEOF},
      {Bytes({0x00, 0x01, 0x0F, 0x02, 0x01}), kErrEOF},
      {Bytes({0x00, 0x01, 0x0F, 0x02, 0x01, 0x2C}), kErrUnexpectedEOF},
      {Bytes({0x00, 0x02, 0x0F, 0x02, 0x00, 0x01}), kErrEOF},
      {Bytes({0x00, 0x01, 0x0F, 0x02, 0x08, 1, 2, 3, 4, 5, 6, 7, 8, 9}), kErrBvl},
      {Bytes({0x00, 0x01, 0x0F, 0x02, 0xFF}), kErrBvl},
  };
  for (const Case& c : cases) {
    auto h = Histogram::Deserialize(c.in);
    // The input's size identifies a failing case, since the bytes are not printable.
    ASSERT_FALSE(h) << c.in.size();
    EXPECT_EQ(h.error().Message(), c.want) << c.in.size();
    // The same bytes through an istringstream exercise the stream overload of Deserialize.
    std::istringstream stream(c.in);
    auto from_stream = Histogram::Deserialize(stream);
    ASSERT_FALSE(from_stream);
    EXPECT_EQ(from_stream.error().Message(), c.want);
  }
}

TEST(Binary, MoreBinsThanTheFormHoldsAreRefused) {
  Histogram h = Histogram::NewNoLocks();
  for (const Bin& b : ValueBinsAscending()) {
    // The loop stops as soon as one bin too many is used, so used() ends at exactly
    // kMaxSerializedBins + 1.
    if (h.used() > Histogram::kMaxSerializedBins) break;
    // A two-digit val scaled by 10^(exp-1) falls in bin (val, exp): for (15,2), 15e1 = 150, which
    // is Bin(15,2).
    ASSERT_TRUE(h.RecordIntScale(b.val(), b.exp() - 1));
  }
  ASSERT_EQ(h.used(), Histogram::kMaxSerializedBins + 1);
  // Pre-filled so that the checks below can see a refused write leave the output untouched.
  std::string out = "x";
  const auto r = h.Serialize(out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), kErrTooManyBins);
  EXPECT_EQ(out, "x");
  EXPECT_FALSE(h.SerializeB64(out));
  EXPECT_EQ(out, "x");
  // The JSON form wraps the base64 form, so it is refused too.
  EXPECT_FALSE(h.MarshalJSON());
}

TEST(Binary, StreamSinkErrors) {
  Histogram h;
  ASSERT_TRUE(h.RecordValue(1));
  // Writing to a stream must give the same bytes as writing to a string.
  std::ostringstream ok;
  ASSERT_TRUE(h.Serialize(ok));
  EXPECT_EQ(ok.str(), Serialized(h));
  std::ostringstream broken;
  // A stream with badbit set makes every write fail; both Serialize and SerializeB64 must report
  // it.
  broken.setstate(std::ios::badbit);
  const auto r = h.Serialize(broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), kErrWrite);
  EXPECT_FALSE(h.SerializeB64(broken));
}

TEST(Json, RoundTripAndErrors) {
  Histogram h;
  for (double v : {1.0, 2.0, 3.0, -4.0, 0.0, kNaN}) ASSERT_TRUE(h.RecordValue(v));
  const auto json = h.MarshalJSON();
  ASSERT_TRUE(json);
  std::string b64;
  ASSERT_TRUE(h.SerializeB64(b64));
  // The JSON form is exactly the base64 text in double quotes.
  EXPECT_EQ(*json, "\"" + b64 + "\"");

  // The receiver already holds a value and has locking off; unmarshalling replaces the content but
  // keeps its lock setting.
  Histogram receiver = Histogram::NewNoLocks();
  ASSERT_TRUE(receiver.RecordValue(77));
  ASSERT_TRUE(receiver.UnmarshalJSON(*json));
  EXPECT_TRUE(receiver.Equals(h));
  EXPECT_FALSE(receiver.useLocks());
  // Whitespace around the JSON string is accepted, and an empty form empties the receiver.
  ASSERT_TRUE(receiver.UnmarshalJSON(" \"AAA=\" "));
  EXPECT_EQ(receiver.used(), 0u);

  struct Case {
    std::string in;
    std::string want;  // the error's text, or its start
  };
  // Only the start of each message is compared, because JSON errors go on with detail that is not
  // checked here.
  const Case cases[] = {
      {"null", std::string(kErrEOF)},
      {"\"\"", std::string(kErrEOF)},
      {"\"AAE=\"", std::string(kErrEOF)},  // one bin announced, none there
      {"123", "json: cannot unmarshal number"},
      {"[\"AAA=\"]", "json: cannot unmarshal array"},
      {"", "json: "},
      {"\"AAA=", "json: "},
      {"\"AAA=\" x", "json: "},
      {"\"A@A=\"", "illegal base64 data at input byte 1"},
      {"\"AAA\"", "illegal base64 data at input byte 0"},
      {"\"A===\"", "illegal base64 data at input byte 1"},
      {"\"AA=A\"", "illegal base64 data at input byte 3"},
      {"\"AA==AAAA\"", "illegal base64 data at input byte 2"},
      {"\"AAA=\\n\"", "illegal base64 data at input byte 3"},
  };
  // After every failed unmarshal the target must still equal its earlier copy: a bad input never
  // leaves a half-read histogram.
  Histogram target;
  ASSERT_TRUE(target.RecordValue(5));
  const Histogram before = target.Copy();
  for (const Case& c : cases) {
    const auto r = target.UnmarshalJSON(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message().substr(0, c.want.size()), c.want) << c.in << ": " << r.error().Message();
    EXPECT_TRUE(target.Equals(before)) << c.in;
  }
}

TEST(Base64, PaddingLengths) {
  // Binary forms of every length modulo 3, so every padding case.
  for (int n = 0; n < 40; ++n) {
    Histogram h;
    // Values 10 to 49 each land in their own bin, (10,1) to (49,1), and counts 1+97i pass 255 at
    // i=3 (292), so entries differ in length and the form's length varies with n.
    for (int i = 0; i < n; ++i) ASSERT_TRUE(h.RecordValues(i + 10, 1 + i * 97));
    std::string b64;
    ASSERT_TRUE(h.SerializeB64(b64));
    // Padded base64 always has a length that is a multiple of four, whatever the form's length
    // modulo 3.
    EXPECT_EQ(b64.size() % 4, 0u);
    Histogram back;
    ASSERT_TRUE(back.UnmarshalJSON("\"" + b64 + "\""));
    EXPECT_TRUE(back.Equals(h)) << n;
  }
}

TEST(DecStrings, Texts) {
  struct Case {
    BinCount bin;
    std::string want;
  };
  const Case cases[] = {
      {{Bin(15, 2), 3}, "H[1.5e+02]=3"},
      {{Bin::Zero(), 7}, "H[0.0e+00]=7"},
      {{Bin(12, -2), 1}, "H[1.2e-02]=1"},
      {{Bin(-15, 2), 1}, "H[-1.5e+02]=1"},
      {{Bin(10, -128), 1}, "H[1.0e-128]=1"},
      {{Bin(-99, 127), 1}, "H[-9.9e+127]=1"},
      {{Bin(99, 9), 1}, "H[9.9e+09]=1"},
      {{Bin(20, 100), 0}, "H[2.0e+100]=0"},
      {{Bin::Invalid(), kMaxCount}, "H[NaN]=18446744073709551615"},
  };
  // Of is used so that the count can reach kMaxCount, which recording cannot do in one call.
  for (const Case& c : cases) EXPECT_THAT(Of(c.bin).DecStrings(), ElementsAre(c.want));

  Histogram h;
  for (double v : {150.0, 1.0, 0.5}) ASSERT_TRUE(h.RecordValue(v));
  // Lines follow ascending bin order, not recording order; an empty histogram gives no lines.
  EXPECT_THAT(h.DecStrings(), ElementsAre("H[5.0e-01]=1", "H[1.0e+00]=1", "H[1.5e+02]=1"));
  EXPECT_THAT(Histogram().DecStrings(), IsEmpty());
}

// The texts are written from the bin's digits; they must equal "%3.1e" of value().
TEST(DecStrings, EveryBinMatchesPrintf) {
  // Locking is off, since one thread records 46081 values.
  Histogram h = Histogram::NewNoLocks();
  // Each bin's midpoint falls inside that bin, so every value bin and the zero bin gets count 1.
  for (const Bin& b : ValueBinsAscending()) ASSERT_TRUE(h.RecordValue(b.midpoint()));
  const auto bins = h.Bins();
  const auto texts = h.DecStrings();
  // 256 exponents times 180 signed mantissas, plus the zero bin: 46080 + 1.
  ASSERT_EQ(texts.size(), 46081u);
  for (size_t i = 0; i < bins.size(); ++i) {
    char want[64];
    std::snprintf(want, sizeof want, "H[%3.1e]=1", bins[i].bin.value());
    EXPECT_EQ(texts[i], want);
  }
}

// Random histograms survive every portable form, also after a reset and regrowth.
TEST(RoundTrip, PropertyEveryFormGivesAnEqualHistogram) {
  // A fixed seed makes every failure repeatable.
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> mantissa(-10, 10);
  // Exponents reach past ±128, so some values land in the zero bin and some in the invalid bin.
  std::uniform_int_distribution<int> exponent(-135, 135);
  Histogram h;
  for (int round = 0; round < 60; ++round) {
    // Every tenth round clears the histogram, so regrowth after Reset is covered too.
    if (round % 10 == 9) h.Reset();
    const int n = static_cast<int>(rng() % 400);
    for (int i = 0; i < n; ++i) {
      const double v = rng() % 100 == 0 ? kNaN : mantissa(rng) * std::pow(10.0, exponent(rng));
      // A shift of 1 to 63 bits keeps the count between 0 and 2^63-1, so it is never negative as
      // an int64 and ranges from tiny to huge.
      const int64_t count = static_cast<int64_t>(rng() >> (1 + rng() % 63));
      ASSERT_TRUE(h.RecordValues(v, count));
    }
    const std::string bin = Serialized(h);
    auto from_bin = Histogram::Deserialize(bin);
    ASSERT_TRUE(from_bin) << from_bin.error().Message();
    EXPECT_TRUE(from_bin->Equals(h));

    // A stringstream can be written and then read from the same buffer.
    std::stringstream stream;
    ASSERT_TRUE(h.Serialize(stream));
    auto from_stream = Histogram::Deserialize(stream);
    ASSERT_TRUE(from_stream);
    EXPECT_TRUE(from_stream->Equals(h));

    Histogram from_json;
    ASSERT_TRUE(from_json.UnmarshalJSON(*h.MarshalJSON()));
    EXPECT_TRUE(from_json.Equals(h));
    EXPECT_EQ(from_json.DecStrings(), h.DecStrings());
  }
  // More than the initial 100 slots shows that the histogram grew at some point and that Reset
  // kept the grown storage.
  EXPECT_GT(h.allocd(), 100u);
}

}  // namespace
}  // namespace llhist
