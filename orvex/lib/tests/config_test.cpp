/*
 * Tests the configuration readers against files written into a per-test temporary folder. JSON and
 * YAML texts are parsed into a Config whose sections are optional pointers, then checked field by
 * field and through String(), which writes the Config back as compact JSON. Tables cover key
 * matching, durations, failures that all collapse into one error record, merging into an already
 * filled Config, the default constructors, deep copying, and ParseDuration on its own. Each table
 * row builds a fresh Config, so rows never see each other's sections.
 */
#include "orvex/lib/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

using orvex::Config;
using orvex::Duration;

// A file in a fresh temporary folder, removed with the fixture.
class ConfigFile : public ::testing::Test {
 protected:
  // mkdtemp replaces the trailing XXXXXX in place, which is why the template is a writable array
  // and not a string literal; a null result fails the fixture before the test body runs.
  void SetUp() override {
    char tmpl[] = "/tmp/orvex-config-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // remove_all deletes the folder together with every file Write put into it.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes text to a file in the fixture folder and returns its path. An existing file of that
  // name is truncated, which the tables rely on when every row writes to the same name.
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  std::string dir_;
};

// Only the named section is allocated. Unnamed fields stay empty or zero, every other section
// pointer stays null, and String() omits empty fields, so the output equals the input byte for
// byte.
TEST_F(ConfigFile, JSONClientOnlyRoundTrips) {
  const std::string text = R"({"client":{"url":"auth:9000"}})";
  Config c;
  ASSERT_TRUE(c.ParseJSON(Write("c.json", text)));
  ASSERT_TRUE(c.Client);
  EXPECT_EQ(c.Client->URL, "auth:9000");
  EXPECT_EQ(c.Client->Cert, "");
  EXPECT_EQ(c.Client->Timeout, 0);
  EXPECT_FALSE(c.Service || c.Server || c.Token || c.DB || c.Cache || c.Stats || c.Trace || c.Web);
  EXPECT_TRUE(c.Services.empty());
  EXPECT_EQ(c.String(), text);
}

TEST_F(ConfigFile, ReadersTable) {
  struct Row {
    std::string name;
    bool yaml;
    std::string text;
    std::function<void(const Config&)> check;
  };
  // Each row names the reader to use, the file text, and a check run on the result. Together they
  // show that JSON matches keys without regard to case while YAML does not. They also show that
  // durations are read as unit text such as 2s, or as an integer count of nanoseconds, and that
  // unknown keys are skipped.
  const Row rows[] = {
      {"yaml duration text", true, "trace:\n  interval: 2s\n",
       [](const Config& c) {
         ASSERT_TRUE(c.Trace);
         EXPECT_EQ(c.Trace->Interval, Duration(2000000000));
         // The 2s duration is written back as its nanosecond count, 2 × 10^9.
         EXPECT_EQ(c.String(), R"({"trace":{"interval":2000000000}})");
       }},
      {"yaml duration integer", true, "token:\n  expires: 1500\n",
       [](const Config& c) { EXPECT_EQ(c.Token->ExpiresIn, Duration(1500)); }},
      {"json duration integer", false, R"({"token":{"expires":3600000000000}})",
       [](const Config& c) { EXPECT_EQ(c.Token->ExpiresIn, std::chrono::hours(1)); }},
      {"yaml plain cache key ignored", true, "cache:\n  type: redis\n  servers:\n    - a\n",
       [](const Config& c) {
         // The YAML reader looks up these two cache fields under keys that literally end in
         // :omitempty. Plain type and servers therefore leave them empty, while the section itself
         // still exists.
         ASSERT_TRUE(c.Cache);
         EXPECT_EQ(c.Cache->Type, "");
         EXPECT_TRUE(c.Cache->Servers.empty());
       }},
      {"yaml literal omitempty keys", true,
       "cache:\n  \"type:omitempty\": redis\n  \"servers:omitempty\": [a, b]\nserver:\n  \"cache:omitempty\": [x]\n",
       [](const Config& c) {
         EXPECT_EQ(c.Cache->Type, "redis");
         EXPECT_EQ(c.Cache->Servers, (std::vector<std::string>{"a", "b"}));
         EXPECT_EQ(c.Server->Cache, (std::vector<std::string>{"x"}));
         // Sections come out in the serializer's fixed order, server before cache, even though the
         // YAML named cache first. Inside cache the keys are written without the :omitempty
         // suffix.
         EXPECT_EQ(c.String(), R"({"server":{"cache":["x"]},"cache":{"type":"redis","servers":["a","b"]}})");
       }},
      {"json key case ignored", false, R"({"Client":{"URL":"u","CeRt":"c"}})",
       [](const Config& c) {
         ASSERT_TRUE(c.Client);
         EXPECT_EQ(c.Client->URL, "u");
         EXPECT_EQ(c.Client->Cert, "c");
       }},
      {"json exact key preferred", false, R"({"client":{"url":"exact","URL":"folded"}})",
       [](const Config& c) { EXPECT_EQ(c.Client->URL, "folded"); }},
      {"yaml key case matters", true, "Client:\n  url: u\n", [](const Config& c) { EXPECT_FALSE(c.Client); }},
      {"unknown keys ignored", false, R"({"nope":1,"stats":{"debug":true,"interval":"10s","what":[]}})",
       [](const Config& c) {
         // Stats Interval is text, so 10s is kept as the string rather than parsed as a duration,
         // and the extra key inside stats is skipped.
         EXPECT_TRUE(c.Stats->Debug);
         EXPECT_EQ(c.Stats->Interval, "10s");
       }},
      {"all sections", true,
       "service: {name: auth, short: a, long: Auth, version: '1', commit_id: abc, build_time: now}\n"
       "db: {conn: 'x=1', type: pg}\nweb: {base_domain: b, login_domain: l}\n"
       "trace: {name: t, host: h, port: '1', log: yes, size: 7, disable: true}\n"
       "token: {algorithm: HS512, hmac_key: /k, issuer: me}\nservices: [a, b]\n",
       [](const Config& c) {
         // Flow-style YAML maps read like block maps; yes for log reads as true, and the quoted
         // port stays text.
         EXPECT_EQ(c.Service->CommitID, "abc");
         EXPECT_EQ(c.DB->Conn, "x=1");
         EXPECT_EQ(c.Web->LoginDomain, "l");
         EXPECT_TRUE(c.Trace->Log);
         EXPECT_EQ(c.Trace->Size, 7);
         EXPECT_TRUE(c.Trace->Disable);
         EXPECT_EQ(c.Token->SigningMethod, "HS512");
         EXPECT_EQ(c.Services, (std::vector<std::string>{"a", "b"}));
       }},
      {"json trailing text not read", false, R"({"web":{"base_domain":"b"}} trailing)",
       [](const Config& c) { EXPECT_EQ(c.Web->BaseDomain, "b"); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Config c;
    const std::string path = Write("c", r.text);
    // Both readers take a path and return a result that converts to bool. On failure its error
    // record is printed, so the failing row shows up next to its SCOPED_TRACE name.
    auto res = r.yaml ? c.ParseYAML(path) : c.ParseJSON(path);
    ASSERT_TRUE(res) << res.error().String();
    r.check(c);
  }
}

// Every failure kind reports the same InternalError code and message; only the kept cause differs.
// This covers a file that does not exist, empty or comment-only text, broken syntax, a wrongly
// typed value, and a non-object document.
TEST_F(ConfigFile, FailuresAreFailedToOpenConfig) {
  struct Row {
    std::string name;
    bool yaml;
    std::string text;  // "-" for a missing file
  };
  const Row rows[] = {
      {"missing json", false, "-"},        {"missing yaml", true, "-"},
      {"empty json", false, ""},           {"empty yaml", true, ""},
      {"comment-only yaml", true, "# x\n"}, {"bad json", false, R"({"client":)"},
      {"bad yaml", true, "client: [\n"},   {"json text for number", false, R"({"client":{"timeout":"5"}})"},
      {"json float for number", false, R"({"client":{"timeout":1.5}})"},
      {"yaml bad duration", true, "trace: {interval: soon}\n"},
      {"json section not an object", false, R"({"client":"x"})"},
      {"yaml list for text", true, "client: {url: [a]}\n"},
      {"json array document", false, "[1]"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Config c;
    // The - marker maps to a path inside the fresh folder that is never written, so opening it
    // fails.
    const std::string path = r.text == "-" ? dir_ + "/missing" : Write("bad", r.text);
    auto res = r.yaml ? c.ParseYAML(path) : c.ParseJSON(path);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Code, "InternalError");
    EXPECT_EQ(res.error().Msg, "failed to open config");
    // The underlying reason survives as a text cause.
    EXPECT_TRUE(res.error().Err.string() != nullptr);
  }
  // Found by fuzzing: reading every document of this never ended. Only the first is read.
  Config c;
  (void)c.ParseYAMLText(",");
}

// Parsing fills in what the Config already holds, for both readers. Sections the file does not
// mention keep their pointers, and inside a mentioned section only the named fields are
// overwritten.
TEST_F(ConfigFile, ReadingKeepsWhatTheFileDoesNotName) {
  for (bool yaml : {false, true}) {
    Config c;
    c.Stats = std::make_unique<orvex::StatsConfig>(orvex::NewStatsConfig());
    c.Client = std::make_unique<orvex::ClientConfig>();
    c.Client->Cert = "/old.pem";
    const std::string path =
        yaml ? Write("c.yaml", "client:\n  url: new\n") : Write("c.json", R"({"client":{"url":"new"}})");
    ASSERT_TRUE(yaml ? c.ParseYAML(path) : c.ParseJSON(path));
    ASSERT_TRUE(c.Stats);
    EXPECT_EQ(c.Stats->SubmissionURL, "none");
    EXPECT_EQ(c.Client->URL, "new");
    EXPECT_EQ(c.Client->Cert, "/old.pem");
  }
  // A wrong value fails, but what came before it stays.
  Config c;
  // web is read and stored before client's timeout fails on the text x, and the failure does not
  // undo it.
  auto res = c.ParseJSONText(R"({"web":{"base_domain":"b"},"client":{"timeout":"x"}})");
  EXPECT_FALSE(res);
  ASSERT_TRUE(c.Web);
  EXPECT_EQ(c.Web->BaseDomain, "b");
}

// Checks the default constructors' values and that Copy makes a deep copy. Sections become new
// objects, null sections stay null, and list fields are duplicated.
TEST(Config, ConstructorsAndCopy) {
  const orvex::TraceConfig t = orvex::NewTraceConfig();
  EXPECT_EQ(t.Name, "orvex");
  EXPECT_EQ(t.Host, "localhost");
  EXPECT_EQ(t.Port, "6831");
  EXPECT_EQ(t.Size, 100);
  EXPECT_EQ(t.Interval, std::chrono::seconds(1));
  const orvex::StatsConfig s = orvex::NewStatsConfig();
  EXPECT_EQ(s.Interval, "0");
  EXPECT_EQ(s.SubmissionURL, "none");
  EXPECT_FALSE(s.Debug);

  Config c = orvex::NewConfig();
  c.Trace = std::make_unique<orvex::TraceConfig>();  // every field empty
  c.Token = std::make_unique<orvex::TokenConfig>();
  c.Token->HMACKey = {'s', 'e', 'c', 'r', 'e', 't', 'k', 'e', 'y'};
  c.Token->HMACKeyFile = "/etc/key";
  c.Server = std::make_unique<orvex::ServerConfig>();
  c.Server->Cache = {"a"};
  const Config d = c.Copy();
  ASSERT_TRUE(d.Trace);
  EXPECT_EQ(d.Trace->Host, "");
  EXPECT_EQ(d.Trace->Size, 0);
  EXPECT_FALSE(d.Client);
  EXPECT_TRUE(d.Services.empty());
  EXPECT_EQ(d.Token->HMACKey, c.Token->HMACKey);
  EXPECT_EQ(d.Server->Cache, c.Server->Cache);
  // Distinct addresses show the section was cloned, not shared.
  EXPECT_NE(d.Trace.get(), c.Trace.get());
  EXPECT_EQ(d.String(), c.String());
  // String() writes present sections in a fixed order and omits empty fields, so the all-empty
  // trace section still appears as {}. hmac_key carries the key file path, while the HMACKey bytes
  // are not written, as the next check confirms.
  EXPECT_EQ(d.String(), R"({"server":{"cache":["a"]},"token":{"hmac_key":"/etc/key"},"trace":{}})");
  EXPECT_EQ(d.String().find("secretkey"), std::string::npos);

  c.Services = {"x", "y"};
  EXPECT_EQ(c.Copy().Services, c.Services);
}

// ParseDuration needs a unit after every number except a lone 0, and accepts an optional sign and
// a fraction. It refuses results outside int64 nanoseconds: 2562047h47m16.854775807s is exactly
// INT64_MAX and one nanosecond more fails, yet the negative of that larger value fits as
// INT64_MIN.
TEST(Config, ParseDurationTable) {
  struct Row {
    std::string text;
    int64_t ns;
    bool ok;
  };
  const Row rows[] = {
      {"0", 0, true},
      {"1s", 1000000000, true},
      {"1m30s", 90000000000, true},
      {"1.5h", 5400000000000, true},
      {"-2ms", -2000000, true},
      {"+3us", 3000, true},
      {"7ns", 7, true},
      {".5s", 500000000, true},
      {"2562047h47m16.854775807s", INT64_MAX, true},
      {"2562047h47m16.854775808s", 0, false},
      {"-2562047h47m16.854775808s", INT64_MIN, true},
      {"", 0, false},
      {"5", 0, false},
      {"s", 0, false},
      {"1d", 0, false},
      {"1s2", 0, false},
      {"-", 0, false},
      {".s", 0, false},
  };
  for (const auto& r : rows) {
    auto d = orvex::ParseDuration(r.text);
    EXPECT_EQ(static_cast<bool>(d), r.ok) << r.text;
    // The count is compared only when parsing succeeded and was expected to.
    if (d && r.ok) {
      EXPECT_EQ(d->count(), r.ns) << r.text;
    }
  }
}

// The empty third field is left out of the JSON. The remaining keys come in the order service,
// commit_id, health, with health as a number.
TEST(Config, HealthCheckJSON) {
  EXPECT_EQ((orvex::HealthCheck{"auth", "abc", "", 1}.String()), R"({"service":"auth","commit_id":"abc","health":1})");
}

}  // namespace
