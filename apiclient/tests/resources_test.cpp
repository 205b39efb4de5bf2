/*
 * Drives apiclient::API against a fake HTTP server through Harness, then checks the returned error
 * text and the requests the server recorded. The cases cover completing and validating CIDs before
 * anything is sent, building search query strings, the context prefixes that errors carry, the
 * methods and bodies of create, update and delete, and debug log lines that mask secret config
 * values and never show the token. Most tests build a fresh Harness for each case, so the recorded
 * request list holds only that case's traffic.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "apiclient/apiclient.h"
#include "apiclient/tests/test_support.h"

namespace {

using apiclient::CIDType;
using apiclient_test::Harness;
using apiclient_test::kToken;

// The operation under test as (api) -> error text or "" on success.
using Call = std::function<std::string(const apiclient::API&)>;

// Reduces a Result to one string, empty on success, so table cases compare a single value.
template <class T>
std::string ErrorOf(const apiclient::Result<T>& r) {
  return r.ok() ? std::string() : r.error().Message();
}

// Fetch and delete-by-CID accept bare text and prefix it with the resource path, so "1234" becomes
// /check_bundle/1234 and "7x" becomes /broker/7x before validation; an absent or empty CID reports
// "(none)". A metric CID needs an underscore and a name after the digits, with no blank, and a
// backtick is percent-encoded in the target. Null record pointers report "(nil)" and send nothing.
TEST(Resources, CIDCompletionAndValidation) {
  const struct {
    const char* name;
    Call call;
    const char* want_error;   // "" when the request goes out
    const char* want_target;  // the request's target when it goes out
  } cases[] = {
      {"bundle digits", [](auto& a) { return ErrorOf(a.FetchCheckBundle(CIDType("1234"))); }, "", "/v2/check_bundle/1234"},
      {"bundle full", [](auto& a) { return ErrorOf(a.FetchCheckBundle(CIDType("/check_bundle/1234"))); }, "",
       "/v2/check_bundle/1234"},
      {"bundle absent", [](auto& a) { return ErrorOf(a.FetchCheckBundle(std::nullopt)); },
       "invalid check bundle CID (none)", nullptr},
      {"bundle empty", [](auto& a) { return ErrorOf(a.FetchCheckBundle(CIDType(""))); },
       "invalid check bundle CID (none)", nullptr},
      {"bundle letters", [](auto& a) { return ErrorOf(a.FetchCheckBundle(CIDType("abc"))); },
       "invalid check bundle CID (/check_bundle/abc)", nullptr},
      {"check given a bundle CID", [](auto& a) { return ErrorOf(a.FetchCheck(CIDType("/check_bundle/12"))); },
       "invalid check CID (/check_bundle/12)", nullptr},
      {"check", [](auto& a) { return ErrorOf(a.FetchCheck(CIDType("77"))); }, "", "/v2/check/77"},
      {"check absent", [](auto& a) { return ErrorOf(a.FetchCheck(std::nullopt)); }, "invalid check CID (none)", nullptr},
      {"broker", [](auto& a) { return ErrorOf(a.FetchBroker(CIDType("/broker/7"))); }, "", "/v2/broker/7"},
      {"broker bad", [](auto& a) { return ErrorOf(a.FetchBroker(CIDType("7x"))); }, "invalid broker CID (/broker/7x)",
       nullptr},
      {"bundle metrics", [](auto& a) { return ErrorOf(a.FetchCheckBundleMetrics(CIDType("5"))); }, "",
       "/v2/check_bundle_metrics/5"},
      {"bundle metrics absent", [](auto& a) { return ErrorOf(a.FetchCheckBundleMetrics(std::nullopt)); },
       "invalid check bundle metrics CID (none)", nullptr},
      {"metric", [](auto& a) { return ErrorOf(a.FetchMetric(CIDType("12_cpu`idle"))); }, "", "/v2/metric/12_cpu%60idle"},
      {"metric digits only", [](auto& a) { return ErrorOf(a.FetchMetric(CIDType("12"))); },
       "invalid metric CID (/metric/12)", nullptr},
      {"metric with blank", [](auto& a) { return ErrorOf(a.FetchMetric(CIDType("12_a b"))); },
       "invalid metric CID (/metric/12_a b)", nullptr},
      {"metric absent", [](auto& a) { return ErrorOf(a.FetchMetric(std::nullopt)); }, "invalid metric CID (none)",
       nullptr},
      {"update keeps digits", [](auto& a) {
         apiclient::CheckBundle b;
         // Updates take the record's CID as it stands with no prefix added, so digits that a fetch
         // would accept fail here.
         b.CID = "1234";
         return ErrorOf(a.UpdateCheckBundle(&b));
       },
       "invalid check bundle CID (1234)", nullptr},
      {"update metric bad", [](auto& a) {
         apiclient::Metric m;
         // A metric CID without the underscore and name part is refused.
         m.CID = "/metric/1";
         return ErrorOf(a.UpdateMetric(&m));
       },
       "invalid metric CID (/metric/1)", nullptr},
      {"update bundle metrics bad", [](auto& a) {
         apiclient::CheckBundleMetrics m;
         // A check bundle path is refused where a check bundle metrics CID is required.
         m.CID = "/check_bundle/1";
         return ErrorOf(a.UpdateCheckBundleMetrics(&m));
       },
       "invalid check bundle metrics CID (/check_bundle/1)", nullptr},
      {"absent records", [](auto& a) { return ErrorOf(a.CreateCheckBundle(nullptr)); },
       "invalid check bundle config (nil)", nullptr},
      {"absent update", [](auto& a) { return ErrorOf(a.UpdateCheckBundle(nullptr)); },
       "invalid check bundle config (nil)", nullptr},
      {"absent delete", [](auto& a) { return ErrorOf(a.DeleteCheckBundle(nullptr)); },
       "invalid check bundle config (nil)", nullptr},
      {"absent metric", [](auto& a) { return ErrorOf(a.UpdateMetric(nullptr)); }, "invalid metric config (nil)", nullptr},
      {"absent metric list", [](auto& a) { return ErrorOf(a.UpdateCheckBundleMetrics(nullptr)); },
       "invalid check bundle metrics config (nil)", nullptr},
      {"delete by cid", [](auto& a) { return ErrorOf(a.DeleteCheckBundleByCID(CIDType("12"))); }, "",
       "/v2/check_bundle/12"},
      {"delete by cid bad", [](auto& a) { return ErrorOf(a.DeleteCheckBundleByCID(CIDType("x"))); },
       "invalid check bundle CID (/check_bundle/x)", nullptr},
  };
  for (const auto& c : cases) {
    Harness h;
    // The default reply of 200 with "{}" lets every valid call succeed, so a failing case shows
    // only validation errors.
    h.server.SetDefault({200, "{}"});
    EXPECT_EQ(c.call(*h.api), c.want_error) << c.name;
    const auto got = h.server.requests();
    // A null want_target marks a case expected to fail validation.
    if (c.want_target) {
      ASSERT_EQ(got.size(), 1u) << c.name;
      EXPECT_EQ(got[0].target, c.want_target) << c.name;
    } else {
      EXPECT_TRUE(got.empty()) << c.name << ": validation failures send nothing";
    }
  }
}

// Keys come out sorted by byte ("Z", "f__tags_has", "search", "t"), while a key's values keep
// their given order; an empty query and keys with no values drop out. A space becomes "+",
// reserved characters and the UTF-8 bytes of é are percent-encoded, and -_.~ stay literal.
TEST(Resources, SearchQueryEncoding) {
  using F = apiclient::SearchFilterType;
  const struct {
    std::optional<std::string> query;
    std::optional<F> filter;
    const char* want;
  } cases[] = {
      {"(active:1)", std::nullopt, "search=%28active%3A1%29"},
      {"", std::nullopt, ""},
      {std::nullopt, F{{"f__tags_has", {}}, {"f_type", {}}}, ""},
      {std::nullopt, F{{"f__tags_has", {"b:2", "a:1"}}}, "f__tags_has=b%3A2&f__tags_has=a%3A1"},
      {"x y", F{{"f__tags_has", {"c"}}, {"Z", {"1"}}, {"t", {"2"}}}, "Z=1&f__tags_has=c&search=x+y&t=2"},
      {"-_.~/é&=+", std::nullopt, "search=-_.~%2F%C3%A9%26%3D%2B"},
      {std::nullopt, F{{"a b", {"%"}}}, "a+b=%25"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apiclient::EncodeSearchQuery(c.query, c.filter), c.want) << c.want;
  }
}

// A filter with no values and no query gives the bare collection path with no "?", and any other
// filter or query is appended after "?".
TEST(Resources, SearchSendsTheQueryOrFetchesAll) {
  Harness h;
  h.server.SetDefault({200, R"([{"_cid":"/broker/1","_name":"b"}])"});
  auto all = h.api->SearchBrokers(std::nullopt, apiclient::SearchFilterType{{"f__tags_has", {}}});
  ASSERT_TRUE(all.ok()) << all.error().Message();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Name, "b");
  auto some = h.api->SearchCheckBundles(std::string("(active:1)"),
                                        apiclient::SearchFilterType{{"f__tags_has", {"x:1", "y:2"}}});
  ASSERT_TRUE(some.ok()) << some.error().Message();
  ASSERT_TRUE(h.api->SearchChecks(std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(h.api->SearchMetrics(std::string("cpu"), std::nullopt).ok());
  const auto got = h.server.requests();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].target, "/v2/broker");
  EXPECT_EQ(got[1].target, "/v2/check_bundle?f__tags_has=x%3A1&f__tags_has=y%3A2&search=%28active%3A1%29");
  EXPECT_EQ(got[2].target, "/v2/check");
  EXPECT_EQ(got[3].target, "/v2/metric?search=cpu");
}

// Each error begins with a gerund naming the operation and resource; a non-2xx status adds "API
// response code N: " and the body, while a 200 whose body does not decode as the expected record
// or list gives a "parsing ..." prefix instead.
TEST(Resources, FailuresCarryTheOperationsContext) {
  const struct {
    const char* name;
    int status;
    const char* body;
    Call call;
    std::string want_prefix;
  } cases[] = {
      {"fetch 404", 404, "no such", [](auto& a) { return ErrorOf(a.FetchCheckBundle(CIDType("1"))); },
       "fetching check bundle: API response code 404: no such"},
      {"fetch bad json", 200, "{", [](auto& a) { return ErrorOf(a.FetchCheckBundle(CIDType("1"))); },
       "parsing check bundle: "},
      {"fetch all", 404, "x", [](auto& a) { return ErrorOf(a.FetchCheckBundles()); },
       "fetching check bundles: API response code 404: x"},
      {"fetch all bad json", 200, "{}", [](auto& a) { return ErrorOf(a.FetchBrokers()); }, "parsing brokers: "},
      {"search", 400, "bad", [](auto& a) { return ErrorOf(a.SearchChecks(std::string("q"), std::nullopt)); },
       "searching checks: API response code 400: bad"},
      {"search bad json", 200, "[1]", [](auto& a) { return ErrorOf(a.SearchMetrics(std::string("q"), std::nullopt)); },
       "parsing metrics: "},
      {"create", 409, "dup", [](auto& a) {
         // An empty bundle needs no CID for create, so the request goes out and the 409 answer is
         // what fails.
         apiclient::CheckBundle b;
         return ErrorOf(a.CreateCheckBundle(&b));
       },
       "creating check bundle: API response code 409: dup"},
      {"update", 404, "gone", [](auto& a) {
         apiclient::CheckBundleMetrics m;
         m.CID = "/check_bundle_metrics/4";
         return ErrorOf(a.UpdateCheckBundleMetrics(&m));
       },
       "updating check bundle metrics: API response code 404: gone"},
      {"update parse", 200, "[]", [](auto& a) {
         // "[]" is valid JSON but not a metric object, so the update fails while parsing.
         apiclient::Metric m;
         m.CID = "/metric/4_x";
         return ErrorOf(a.UpdateMetric(&m));
       },
       "parsing metric: "},
      {"delete", 404, "gone", [](auto& a) {
         apiclient::CheckBundle b;
         b.CID = "/check_bundle/5";
         return ErrorOf(a.DeleteCheckBundle(&b));
       },
       "deleting check bundle: API response code 404: gone"},
      {"fetch check", 403, "no", [](auto& a) { return ErrorOf(a.FetchCheck(CIDType("1"))); },
       "fetching check: API response code 403: no"},
      {"fetch checks", 200, "nope", [](auto& a) { return ErrorOf(a.FetchChecks()); }, "parsing checks: "},
      {"fetch metrics", 401, "who", [](auto& a) { return ErrorOf(a.FetchMetrics()); },
       "fetching metrics: API response code 401: who"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.server.SetDefault({c.status, c.body});
    const std::string got = c.call(*h.api);
    // rfind with position 0 equals 0 only when got starts with the prefix.
    EXPECT_EQ(got.rfind(c.want_prefix, 0), 0u) << c.name << ": " << got;
  }
}

// Create POSTs the record to the collection and returns the server's answer, unknown key ignored,
// as a record with its new CID; update PUTs and delete DELETEs at that CID, and delete reports
// true. The same default reply serves all three requests.
TEST(Resources, CreateUpdateAndDeleteSendTheRecord) {
  Harness h;
  apiclient::CheckBundle b;
  b.Brokers = std::vector<std::string>{"/broker/1"};
  b.Config = apiclient::CheckBundleConfig{{"asynch_metrics", "true"}};
  b.DisplayName = "d";
  b.MetricLimit = -1;
  b.Target = "t";
  b.Type = "httptrap";
  h.server.SetDefault({200, R"({"_cid":"/check_bundle/9","brokers":["/broker/1"],"unknown":true})"});
  auto created = h.api->CreateCheckBundle(&b);
  ASSERT_TRUE(created.ok()) << created.error().Message();
  EXPECT_EQ(created->CID, "/check_bundle/9");

  created->DisplayName = "renamed";
  auto updated = h.api->UpdateCheckBundle(&*created);
  ASSERT_TRUE(updated.ok()) << updated.error().Message();
  auto deleted = h.api->DeleteCheckBundle(&*created);
  ASSERT_TRUE(deleted.ok());
  EXPECT_TRUE(*deleted);

  const auto got = h.server.requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/v2/check_bundle");
  // Only the keys always written and those holding values appear; the CID and server-side fields
  // are left out because they are unset.
  EXPECT_EQ(got[0].body,
            R"({"brokers":["/broker/1"],"config":{"asynch_metrics":"true"},"display_name":"d","metric_limit":-1,)"
            R"("metrics":null,"target":"t","type":"httptrap"})");
  EXPECT_EQ(got[1].method, "PUT");
  EXPECT_EQ(got[1].target, "/v2/check_bundle/9");
  // The PUT body carries the CID taken from the create answer along with the renamed display name.
  EXPECT_NE(got[1].body.find(R"("_cid":"/check_bundle/9")"), std::string::npos);
  EXPECT_NE(got[1].body.find(R"("display_name":"renamed")"), std::string::npos);
  EXPECT_EQ(got[2].method, "DELETE");
  EXPECT_EQ(got[2].target, "/v2/check_bundle/9");
}

// In debug mode, create, update and fetch each log the JSON sent or received with values under
// "secret" and "reverse:secret_key" replaced by "****", and a failed fetch still logs. No log line
// or captured stdout may contain a secret value or the token.
TEST(Resources, DebugLinesMaskSecretsAndNeverShowTheToken) {
  Harness h(/*debug=*/true);
  const std::string answer =
      R"({"_cid":"/check_bundle/9","config":{"reverse:secret_key":"rev-S3CR3T","secret":"trap-S3CR3T",)"
      R"("submission_url":"https://t/x"},"type":"httptrap"})";
  h.server.SetDefault({200, answer});
  apiclient::CheckBundle b;
  b.CID = "/check_bundle/9";
  b.Config = apiclient::CheckBundleConfig{{"secret", "trap-S3CR3T"}, {"asynch_metrics", "true"}};

  testing::internal::CaptureStdout();  // the retrying client's own lines go there in debug
  ASSERT_TRUE(h.api->CreateCheckBundle(&b).ok());
  ASSERT_TRUE(h.api->UpdateCheckBundle(&b).ok());
  auto fetched = h.api->FetchCheckBundle(CIDType("9"));
  h.server.SetDefault({500, "boom"});
  ASSERT_FALSE(h.api->FetchCheckBundle(CIDType("9")).ok());
  const std::string out = testing::internal::GetCapturedStdout();

  ASSERT_TRUE(fetched.ok());
  // Masking touches only the log line; the returned record keeps the real secret.
  EXPECT_EQ(fetched->Config->at("secret"), "trap-S3CR3T");  // the caller gets the real values

  const auto lines = h.log->lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"(create check bundle, sending JSON: {"brokers":null,"_cid":"/check_bundle/9",)"
                      R"("config":{"asynch_metrics":"true","secret":"****"},"display_name":"","metrics":null,)"
                      R"("target":"","type":""})");
  // Only the prefix is checked because the update body follows the same masking as the create
  // line.
  EXPECT_EQ(lines[1].rfind("update check bundle, sending JSON: {", 0), 0u);
  EXPECT_EQ(lines[2], R"(fetch check bundle, received JSON: {"_cid":"/check_bundle/9","config":{)"
                      R"("reverse:secret_key":"****","secret":"****","submission_url":"https://t/x"},"type":"httptrap"})");
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("S3CR3T"), std::string::npos) << line;
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
  }
  EXPECT_FALSE(out.empty());
  EXPECT_EQ(out.find(kToken), std::string::npos) << out;
  EXPECT_EQ(out.find("S3CR3T"), std::string::npos) << out;
}

// A body that does not parse is logged only as its byte count, so a secret inside broken JSON
// never reaches the log.
TEST(Resources, DebugLineOfAnAnswerThatIsNotJSONShowsNoBody) {
  Harness h(/*debug=*/true);
  const std::string broken = R"({"config":{"secret":"S3CR3T")";
  h.server.SetDefault({200, broken});
  testing::internal::CaptureStdout();
  auto r = h.api->FetchCheckBundle(CIDType("1"));
  // The stdout of the retrying client is captured only to keep it out of the test output.
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.ok());
  const auto lines = h.log->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], base::Sprintf("fetch check bundle, received JSON: (%d bytes that are not JSON, not shown)",
                                    broken.size()));
}

}  // namespace
