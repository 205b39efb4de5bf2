/*
 * Tests that MetricsJSON writes each metric as an object with "_type" and "_value" keys, ordered
 * by the bytes of their names, and that ParseMetrics accepts or rejects sample texts and
 * round-trips the largest 64-bit value.
 */
#include "trapmetrics/metrics.h"

#include <gtest/gtest.h>

namespace {

TEST(Metrics, JSONInByteOrderOfNames) {
  trapmetrics::Metrics m;
  m["version"] = {"s", "1.4.2"};
  m["requests"] = {"L", uint64_t{1523}};
  m["latency"] = {"h", nlohmann::json::array({"H[1.2e-01]=4", "H[2.5e-01]=1"})};
  m["inflight"] = {"i", 3};
  // Uppercase 'Z' (0x5A) sorts below every lowercase letter, so "Zeta" comes first.
  m["Zeta"] = {"n", 0.1};
  // This name's lead byte 0xC3 exceeds every ASCII byte, so it sorts last.
  m["\xc3\xa9"] = {"n", nullptr};
  EXPECT_EQ(trapmetrics::MetricsJSON(m),
            R"({"Zeta":{"_type":"n","_value":0.1},"inflight":{"_type":"i","_value":3},)"
            R"("latency":{"_type":"h","_value":["H[1.2e-01]=4","H[2.5e-01]=1"]},)"
            R"("requests":{"_type":"L","_value":1523},"version":{"_type":"s","_value":"1.4.2"},)"
            "\"\xc3\xa9\":{\"_type\":\"n\",\"_value\":null}}");
  EXPECT_EQ(trapmetrics::MetricsJSON({}), "{}");
}

TEST(Metrics, ParseTable) {
  struct Row {
    std::string text;
    bool ok;
    size_t size;
  };
  // Expected outcomes include that "null" parses as an empty map, that a null entry still counts
  // toward size, and that extra keys or trailing text do not cause a parse failure.
  const Row rows[] = {
      {"{}", true, 0},
      {"null", true, 0},
      {"", false, 0},
      {"[]", false, 0},
      {R"({"a":1})", false, 0},
      {R"({"a":{"_type":5}})", false, 0},
      {R"({"a":{"_type":"L","_value":2,"extra":1},"b":null})", true, 2},
      {R"({"a":{"_TYPE":"L"}} {"b":)", true, 1},
  };
  for (const auto& r : rows) {
    auto m = trapmetrics::ParseMetrics(r.text);
    ASSERT_EQ(static_cast<bool>(m), r.ok) << r.text;
    if (m) {
      EXPECT_EQ(m->size(), r.size) << r.text;
    }
  }
  // 18446744073709551615 is 2^64-1, so it must survive parsing and writing without being turned
  // into a signed or floating-point value.
  auto m = trapmetrics::ParseMetrics(R"({"a":{"_type":"L","_value":18446744073709551615}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("a").Value.get<uint64_t>(), 18446744073709551615ULL);
  EXPECT_EQ(trapmetrics::MetricsJSON(*m), R"({"a":{"_type":"L","_value":18446744073709551615}})");
}

}  // namespace
