/*
 * Checks the JSON codec of the apiclient records against exact expected text: the order of keys,
 * which keys are written as null and which vanish when empty, how the float timeout is printed,
 * and how decoding handles unknown keys, null, wrong types, out-of-range numbers, escapes and
 * lists. Enc and Dec record a test failure with the error message but still return an empty string
 * or a default record, so one bad case lets the rest of a test run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "apiclient/records.h"

namespace {

using namespace apiclient;

// On failure the empty string returned makes any following comparison against wanted text fail as
// well.
template <class R>
std::string Enc(const R& r) {
  auto j = EncodeJSON(r);
  EXPECT_TRUE(j.ok()) << (j.ok() ? "" : j.error().Message());
  return j.ok() ? *j : std::string();
}

// The failure message carries the input text; a default-constructed R comes back so the caller can
// keep comparing.
template <class R>
R Dec(const std::string& text) {
  auto r = DecodeJSON<R>(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().Message());
  return r.ok() ? *r : R{};
}

// Each record has keys that are written even when empty, with null for an unset list or map, while
// every other key is left out; Metric{} therefore encodes to "{}".
TEST(Records, EmptyRecordsWriteNullsAndOmitEmptyKeys) {
  EXPECT_EQ(Enc(CheckBundle{}),
            R"({"brokers":null,"config":null,"display_name":"","metrics":null,"target":"","type":""})");
  EXPECT_EQ(Enc(CheckBundleMetric{}), R"({"name":"","tags":null,"type":""})");
  EXPECT_EQ(Enc(CheckBundleMetrics{}), R"({"metrics":null})");
  EXPECT_EQ(Enc(Check{}),
            R"({"_active":false,"_broker":"","_check_bundle":"","_check_uuid":"","_cid":"","_details":null})");
  EXPECT_EQ(Enc(Broker{}),
            R"({"_cid":"","_details":null,"_latitude":null,"_longitude":null,"_name":"","_tags":null,"_type":""})");
  EXPECT_EQ(Enc(BrokerDetail{}),
            R"({"cn":"","external_host":null,"external_port":0,"ipaddress":null,"minimum_version_required":0,)"
            R"("modules":null,"port":null,"skew":null,"status":"","version":null})");
  EXPECT_EQ(Enc(Metric{}), "{}");
}

// The expected text pins a key order that is not alphabetical (brokers before _checks,
// display_name before _last_modifed_by), and Dec(want) == b proves the full record round-trips.
TEST(Records, CheckBundleKeyOrderAndValues) {
  CheckBundle b;
  b.Brokers = std::vector<std::string>{"/broker/1"};
  b.Checks = {"/check/2"};
  b.CheckUUIDs = {"u-1"};
  b.CID = "/check_bundle/3";
  // Given out of order, yet written as "Z", "asynch_metrics", "secret": config keys come out
  // sorted by byte, and uppercase "Z" sorts before lowercase letters.
  b.Config = CheckBundleConfig{{"secret", "s"}, {"asynch_metrics", "true"}, {"Z", "upper first"}};
  b.Created = 1600000000;
  b.DisplayName = "host <a&b>";
  b.LastModifedBy = "/user/1";
  b.LastModified = 1600000001;
  b.MetricFilters = {{"allow", "^.+$", "all"}};
  // A negative limit is written as -1 rather than being dropped as empty.
  b.MetricLimit = -1;
  CheckBundleMetric m;
  m.Name = "cpu";
  m.Status = "active";
  m.Tags = std::vector<std::string>{"a:b"};
  m.Type = "n";
  m.Units = "%";
  b.Metrics = std::vector<CheckBundleMetric>{m};
  b.Notes = "";
  b.Period = 60;
  b.ReverseConnectURLs = {"mtev_reverse://h:43191/check/x"};
  b.Status = "active";
  b.Tags = {"t:1"};
  b.Target = "host";
  // Written as 10.1, the shortest text that reads back to this float, not the longer digits of its
  // double widening.
  b.Timeout = 10.1f;
  b.Type = "httptrap";
  const std::string want =
      R"({"brokers":["/broker/1"],"_checks":["/check/2"],"_check_uuids":["u-1"],"_cid":"/check_bundle/3",)"
      R"("config":{"Z":"upper first","asynch_metrics":"true","secret":"s"},"_created":1600000000,)"
      R"("display_name":"host \u003ca\u0026b\u003e","_last_modifed_by":"/user/1","_last_modified":1600000001,)"
      R"("metric_filters":[["allow","^.+$","all"]],"metric_limit":-1,)"
      R"("metrics":[{"name":"cpu","status":"active","tags":["a:b"],"type":"n","units":"%"}],"notes":"",)"
      R"("period":60,"_reverse_connection_urls":["mtev_reverse://h:43191/check/x"],"status":"active",)"
      R"("tags":["t:1"],"target":"host","timeout":10.1,"type":"httptrap"})";
  EXPECT_EQ(Enc(b), want);
  EXPECT_EQ(Dec<CheckBundle>(want), b);
}

// Covers small, large, negative and exponent-form timeouts; each must print as listed and decode
// back to exactly the same float.
TEST(Records, Float32Timeout) {
  const struct {
    float v;
    const char* want;
  } cases[] = {{0.1f, "0.1"}, {10.f, "10"}, {-2.5f, "-2.5"}, {1e-7f, "1e-7"}, {1e21f, "1e+21"},
               {123456.79f, "123456.79"}, {3.4028235e38f, "3.4028235e+38"}};
  for (const auto& c : cases) {
    CheckBundle b;
    b.Timeout = c.v;
    const std::string j = Enc(b);
    // The trailing comma in the search stops a longer number from matching; it works because
    // "type" always follows "timeout".
    EXPECT_NE(j.find(std::string("\"timeout\":") + c.want + ","), std::string::npos) << j;
    EXPECT_EQ(Dec<CheckBundle>(j).Timeout, c.v);
  }
  CheckBundle nan;
  nan.Timeout = std::numeric_limits<float>::quiet_NaN();
  auto bad = EncodeJSON(nan);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "json: unsupported value: NaN");
  // 1e39 is above the largest float (about 3.4e38), so decoding refuses it instead of storing a
  // value out of range.
  EXPECT_FALSE(DecodeJSON<CheckBundle>(R"({"timeout":1e39})").ok());
}

// Null on an optional field leaves it absent, null on a plain string leaves it empty, the unknown
// "extra" key with nested content is skipped, and a top-level null gives a default record.
TEST(Records, DecodingIgnoresUnknownKeysAndReadsNullAsAbsent) {
  const auto b = Dec<CheckBundle>(
      R"({"brokers":null,"notes":null,"metrics":null,"display_name":null,"extra":{"x":[1,2]},"_cid":"/check_bundle/1",)"
      R"("config":{"submission_url":"https://t/x"},"timeout":5})");
  EXPECT_FALSE(b.Brokers);
  EXPECT_FALSE(b.Notes);
  EXPECT_FALSE(b.Metrics);
  EXPECT_EQ(b.DisplayName, "");
  EXPECT_EQ(b.CID, "/check_bundle/1");
  ASSERT_TRUE(b.Config);
  EXPECT_EQ(b.Config->at("submission_url"), "https://t/x");
  EXPECT_EQ(b.Timeout, 5.f);
  EXPECT_EQ(Dec<CheckBundle>("null"), CheckBundle{});

  // _latitude arrives as a JSON string and stays a string; a null ipaddress and a missing skew
  // both read as absent.
  const auto br = Dec<Broker>(
      R"({"_cid":"/broker/1","_name":"b","_type":"enterprise","_tags":["x"],"_latitude":"1.5",)"
      R"("_details":[{"cn":"b1","external_host":"h","external_port":43191,"ipaddress":null,"minimum_version_required":1,)"
      R"("modules":["httptrap"],"port":443,"status":"active","version":7}]})");
  EXPECT_EQ(br.Latitude, "1.5");
  EXPECT_FALSE(br.Longitude);
  ASSERT_TRUE(br.Details);
  ASSERT_EQ(br.Details->size(), 1u);
  const BrokerDetail& d = br.Details->front();
  EXPECT_EQ(d.ExternalPort, 43191);
  EXPECT_FALSE(d.IP);
  EXPECT_EQ(d.Port, 443);
  EXPECT_FALSE(d.Skew);
  EXPECT_EQ(d.Version, 7u);
  EXPECT_EQ(Dec<Broker>(Enc(br)), br);

  const auto c = Dec<Check>(R"({"_active":true,"_cid":"/check/5","_details":{"submission_url":"u"}})");
  EXPECT_TRUE(c.Active);
  EXPECT_EQ(c.Details->at("submission_url"), "u");
  EXPECT_EQ(Dec<Check>(Enc(c)), c);
}

// Refused: a top-level array, a number for a string, a fraction for an integer, -1 for an unsigned
// period, 2^64 and 2^63 beyond their ranges, a non-string config value or tag, a cut-off object,
// and empty text.
TEST(Records, DecodingRejectsWrongTypesAndRanges) {
  const char* bad[] = {
      R"([])",
      R"({"_cid":5})",
      R"({"brokers":"x"})",
      R"({"metric_limit":1.5})",
      R"({"period":-1})",
      R"({"period":18446744073709551616})",
      R"({"metric_limit":9223372036854775808})",
      R"({"config":{"a":1}})",
      R"({"metrics":[{"tags":[1]}]})",
      R"({"_cid":"x")",
      "",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(DecodeJSON<CheckBundle>(text).ok()) << text;
  }
  // 65536 is one past the 16-bit range of the port.
  EXPECT_FALSE(DecodeJSON<BrokerDetail>(R"({"external_port":65536})").ok());
  // The error message is prefixed with the offending key.
  EXPECT_EQ(DecodeJSON<CheckBundle>(R"({"_cid":5})").error().Message(),
            "_cid: json: cannot unmarshal number into a value of type string");
}

TEST(Records, MetricAndMetricListRoundTrip) {
  Metric m;
  m.Active = true;
  m.CheckCID = "/check/1";
  m.CID = "/metric/1_cpu";
  m.Link = "";
  m.MetricName = "cpu";
  m.Tags = {"a:b"};
  EXPECT_EQ(Enc(m), R"({"_active":true,"_check":"/check/1","_cid":"/metric/1_cpu","link":"","_metric_name":"cpu",)"
                    R"("tags":["a:b"]})");
  EXPECT_EQ(Dec<Metric>(Enc(m)), m);

  CheckBundleMetrics l;
  l.CID = "/check_bundle_metrics/1";
  l.Metrics = std::vector<CheckBundleMetric>{};
  // An empty but present vector is written as [], while an absent one is written as null.
  EXPECT_EQ(Enc(l), R"({"_cid":"/check_bundle_metrics/1","metrics":[]})");
  EXPECT_EQ(Dec<CheckBundleMetrics>(Enc(l)), l);
}

TEST(Records, TextsAreEscapedAsJSON) {
  CheckBundleMetric m;
  m.Name = std::string("q\"\\\n\t\x01 \xff end \xe2\x80\xa8");
  EXPECT_EQ(Enc(m), R"({"name":"q\"\\\n\t\u0001 \ufffd end \u2028","tags":null,"type":""})");
  EXPECT_EQ(Dec<CheckBundleMetric>(R"({"name":"\u00e9\ud83d\ude00"})").Name, "\xc3\xa9\xf0\x9f\x98\x80");
}

// Element keys that are unknown are ignored, null decodes to an empty list, and an object or a
// non-object element is refused.
TEST(Records, Lists) {
  auto list = DecodeJSONList<Broker>(R"([{"_cid":"/broker/1"},{"_cid":"/broker/2","unknown":1}])");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].CID, "/broker/2");
  auto none = DecodeJSONList<Broker>("null");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(DecodeJSONList<Broker>(R"({"_cid":"/broker/1"})").ok());
  EXPECT_FALSE(DecodeJSONList<Broker>(R"([1])").ok());
}

}  // namespace
