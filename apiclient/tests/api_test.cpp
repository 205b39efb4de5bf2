/*
 * Exercises the API client end to end against a fake HTTP server: construction and base URL rules,
 * the headers and targets of requests, the default retry policy, the exponential backoff mode and
 * its switch, TLS trust, and calls from several threads. Harness joins an API to a FakeHttpServer
 * and a recording Sleep, so retries take no real time and their waits can be compared exactly.
 * Answers are scripted per test through Enqueue, SetDefault or SetHandler, and the recorded
 * requests show what the client sent.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "apiclient/apiclient.h"
#include "apiclient/tests/test_support.h"
#include "testing/test_pki.h"

namespace {

using namespace std::chrono_literals;
using apiclient_test::Harness;
using apiclient_test::kToken;
using testing_http::ScriptedResponse;

TEST(APINew, ConfigurationAndBaseURL) {
  // A null configuration and a Config without TokenKey are rejected, each with its own message.
  EXPECT_EQ(apiclient::New(nullptr).error().Message(), "invalid Tarvisol API configuration (nil)");
  EXPECT_EQ(apiclient::New(apiclient::Config{}).error().Message(), "Tarvisol API Token is required");

  const struct {
    const char* url;
    std::string want;
  } cases[] = {
      {"", std::string("https://") + apiclient::kDefaultAPIHost + "/v2"},
      {"api.example.net", "https://api.example.net/v2"},
      {"https://api.example.net/v2/", "https://api.example.net/v2"},
      {"http://h:8080/v2//", "http://h:8080/v2/"},
      {"http://h:8080", "http://h:8080"},
  };
  for (const auto& c : cases) {
    apiclient::Config cfg;
    cfg.URL = c.url;
    cfg.TokenKey = "k";
    auto api = apiclient::New(cfg);
    ASSERT_TRUE(api.ok()) << c.url << ": " << api.error().Message();
    EXPECT_EQ((*api)->URL(), c.want) << c.url;
    EXPECT_FALSE((*api)->Debug());
  }

  // A port above 65535, a control byte in the path and a missing scheme each fail; the message
  // starts with the parsing context and the parser's error is kept as the cause.
  for (const char* bad : {"http://h:99999/v2", "http://h/\x01v2", "://nohost/"}) {
    apiclient::Config cfg;
    cfg.URL = bad;
    cfg.TokenKey = "k";
    auto api = apiclient::New(cfg);
    ASSERT_FALSE(api.ok()) << bad;
    EXPECT_EQ(api.error().Message().rfind("parsing Tarvisol API URL: ", 0), 0u) << api.error().Message();
    ASSERT_NE(api.error().Cause(), nullptr);
  }
}

TEST(APIRequest, HeadersSent) {
  Harness h;
  // POST and PUT send their body without a Content-Type header, and the account header appears
  // only when TokenAccountID is set.
  ASSERT_TRUE(h.api->Post("/check_bundle", R"({"a":1})").ok());
  {
    const auto r = h.server.requests().at(0);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, R"({"a":1})");
    EXPECT_EQ(r.Header("Accept"), "application/json");
    EXPECT_EQ(r.Header("X-Tarvisol-Auth-Token"), kToken);
    EXPECT_EQ(r.Header("X-Tarvisol-App-Name"), "tarvisol-orvexclient");
    EXPECT_FALSE(r.HasHeader("X-Tarvisol-Account-ID"));
    EXPECT_FALSE(r.HasHeader("Content-Type"));
  }

  testing_http::FakeHttpServer server;
  apiclient::Config cfg;
  cfg.URL = server.url() + "/v2";
  cfg.TokenKey = "key";
  cfg.TokenApp = "myapp";
  cfg.TokenAccountID = "42";
  auto api = apiclient::New(cfg);
  ASSERT_TRUE(api.ok());
  // The app name, account id and token from Config go on every method; DELETE sends an empty body.
  ASSERT_TRUE((*api)->Put("/check_bundle/1", "{}").ok());
  ASSERT_TRUE((*api)->Delete("/check_bundle/1").ok());
  const auto got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "PUT");
  EXPECT_FALSE(got[0].HasHeader("Content-Type"));
  EXPECT_EQ(got[1].method, "DELETE");
  EXPECT_EQ(got[1].body, "");
  for (const auto& r : got) {
    EXPECT_EQ(r.Header("X-Tarvisol-App-Name"), "myapp");
    EXPECT_EQ(r.Header("X-Tarvisol-Account-ID"), "42");
    EXPECT_EQ(r.Header("X-Tarvisol-Auth-Token"), "key");
  }
}

TEST(APIRequest, PathFormsReachOneURL) {
  Harness h;
  // Relative, absolute and "/v2"-prefixed paths all reach one target, so the base path is never
  // doubled; a query string passes through without re-encoding.
  for (const char* path : {"check_bundle/1", "/check_bundle/1", "/v2/check_bundle/1"}) {
    ASSERT_TRUE(h.api->Get(path).ok()) << path;
  }
  ASSERT_TRUE(h.api->Get("/check_bundle?search=%28a%29&f=1").ok());
  const auto got = h.server.requests();
  ASSERT_EQ(got.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i].target, "/v2/check_bundle/1");
  EXPECT_EQ(got[3].target, "/v2/check_bundle?search=%28a%29&f=1");

  // An empty path and a path with a newline fail before any request, so the server count stays at
  // 4.
  auto empty = h.api->Get("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "invalid Tarvisol API URL path (empty)");
  auto bad = h.api->Get("/check_bundle/\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("creating Tarvisol API request: " + h.server.url() + "/v2/check_bundle/\n parse ", 0),
            0u)
      << bad.error().Message();
  EXPECT_EQ(h.server.request_count(), 4u);
}

TEST(APIDefaultMode, ClientErrorsReturnAtOnce) {
  Harness h(/*debug=*/true);
  // A 404 ends the call after one request and no wait; with debug on, the error text is logged
  // once.
  h.server.SetDefault({404, R"({"code":404,"message":"not found"})"});
  auto r = h.api->Get("/check_bundle/9");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), R"(API response code 404: {"code":404,"message":"not found"})");
  EXPECT_EQ(h.server.request_count(), 1u);
  EXPECT_TRUE(h.waits.get().empty());
  // Debug logs the error text.
  const auto lines = h.log->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"(API response code 404: {"code":404,"message":"not found"})" "\n");
}

TEST(APIDefaultMode, ServerErrorsAreTriedFiveTimes) {
  Harness h;
  // A 5xx gets five attempts with waits doubling from 1 s (1, 2, 4, 8); the body is resent each
  // time, and the final message trims the body's outer whitespace but keeps the inner newline.
  h.server.SetDefault({500, "  internal\nfailure \n"});
  auto r = h.api->Post("/check_bundle", "{}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "- response: 500 internal\nfailure");
  EXPECT_EQ(h.server.request_count(), 5u);
  EXPECT_EQ(h.waits.get(), (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 8s}));
  for (const auto& req : h.server.requests()) EXPECT_EQ(req.body, "{}");
  EXPECT_TRUE(h.log->lines().empty());
}

TEST(APIDefaultMode, TooManyRequestsIsRetriedLikeServerErrors) {
  Harness h;
  // 429 and 503 are both retried; the third answer succeeds after waits of 1 s and 2 s.
  h.server.Enqueue({429, "slow"});
  h.server.Enqueue({503, "busy"});
  h.server.Enqueue({200, "[]"});
  auto r = h.api->Get("/broker");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, "[]");
  EXPECT_EQ(h.server.request_count(), 3u);
  EXPECT_EQ(h.waits.get(), (std::vector<std::chrono::nanoseconds>{1s, 2s}));
}

TEST(APIDefaultMode, TransportFailureReportsTheTransportError) {
  std::string url;
  {
    // The server is destroyed at the end of this block, so its URL refuses connections; the error
    // starts with the method and quoted URL, and four waits show five tries.
    testing_http::FakeHttpServer gone;
    url = gone.url();
  }
  apiclient_test::Waits waits;
  apiclient::Config cfg;
  cfg.URL = url + "/v2";
  cfg.TokenKey = "k";
  cfg.Sleep = waits.sleep();
  auto api = apiclient::New(cfg);
  ASSERT_TRUE(api.ok());
  auto r = (*api)->Get("/broker");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("GET \"" + url + "/v2/broker\": ", 0), 0u) << r.error().Message();
  EXPECT_EQ(waits.get().size(), 4u);
}

// Waits of the outer loop lie between half the interval and the interval.
void ExpectOuterWaits(const std::vector<std::chrono::nanoseconds>& waits, size_t n) {
  // The cap doubles from 2 s and stops at 32 s, so e.g. the sixth wait must lie in [16, 32] s.
  const int intervals[] = {2, 4, 8, 16, 32, 32, 32, 32};
  ASSERT_EQ(waits.size(), n);
  for (size_t i = 0; i < n; ++i) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(waits[i]).count();
    EXPECT_GE(secs, intervals[i] / 2) << i;
    EXPECT_LE(secs, intervals[i]) << i;
    EXPECT_EQ(waits[i], std::chrono::seconds(secs)) << "whole seconds";
  }
}

TEST(APIBackoffMode, RetriesUntilSuccessWithGrowingWaits) {
  Harness h;
  // Backoff mode retries even 404s with one request per pass: 3 × 404 + 4 × 500 + 1 × 200 gives 8
  // requests and 7 waits.
  h.api->EnableExponentialBackoff();
  for (int i = 0; i < 3; ++i) h.server.Enqueue({404, "nope"});
  for (int i = 0; i < 4; ++i) h.server.Enqueue({500, "down"});
  h.server.Enqueue({200, R"({"ok":1})"});
  auto r = h.api->Get("/check_bundle/1");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, R"({"ok":1})");
  EXPECT_EQ(h.server.request_count(), 8u);  // one attempt per pass: no inner retries
  const auto waits = h.waits.get();
  ExpectOuterWaits(waits, 7);

  const auto lines = h.log->lines();
  ASSERT_EQ(lines.size(), 7u);
  const auto secs = [&](size_t i) { return std::chrono::duration_cast<std::chrono::seconds>(waits[i]).count(); };
  // Each wait logs the error and its seconds; the 500 text already begins with "- response", hence
  // "failed - response".
  EXPECT_EQ(lines[0], base::Sprintf("Tarvisol API call failed API response code 404: nope, retrying in %d seconds.\n",
                                    secs(0)));
  EXPECT_EQ(lines[3],
            base::Sprintf("Tarvisol API call failed - response: 500 down, retrying in %d seconds.\n", secs(3)));
}

TEST(APIBackoffMode, ForbiddenStopsAtOnceAndDisablingRestoresDefaults) {
  Harness h;
  h.api->EnableExponentialBackoff();
  // A 403 stops backoff mode at once: one request, no wait.
  h.server.SetDefault({403, "forbidden"});
  auto r = h.api->Get("/check_bundle/1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "API response code 403: forbidden");
  EXPECT_EQ(h.server.request_count(), 1u);
  EXPECT_TRUE(h.waits.get().empty());

  // After disabling, a 404 again costs one request, raising the count from 1 to 2.
  h.api->DisableExponentialBackoff();
  h.server.SetDefault({404, "gone"});
  ASSERT_FALSE(h.api->Get("/check_bundle/1").ok());
  EXPECT_EQ(h.server.request_count(), 2u);
}

TEST(APIBackoffMode, DisablingEndsTheLoopAfterTheCurrentWait) {
  Harness h;
  h.server.SetDefault({404, "gone"});
  // The loop reads the flag on every pass; a sleep that turns it off stands in for
  // the owner switching it off while a call waits.
  apiclient::Config cfg;
  cfg.URL = h.server.url() + "/v2";
  cfg.TokenKey = "k";
  apiclient::API* api = nullptr;
  int waits = 0;
  // The third wait disables backoff; the attempt after it is the last, so 3 waits and 4 requests.
  // This API has its own config; the Harness API stays unused.
  cfg.Sleep = [&](std::chrono::nanoseconds, const std::stop_token&) {
    if (++waits == 3) api->DisableExponentialBackoff();
  };
  auto made = apiclient::New(cfg);
  ASSERT_TRUE(made.ok());
  api = made->get();
  api->EnableExponentialBackoff();
  auto r = api->Get("/x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(waits, 3);
  EXPECT_EQ(h.server.request_count(), 4u);
}

}  // namespace

namespace {

TEST(APIRequest, HttpsTrustFromTLSConfigOrCACert) {
  // Two unrelated PKIs: the server presents pki's certificate, so only pki's CA can verify it.
  const auto pki = testing_pki::MakeTestPki({"localhost"}, /*loopback_ip=*/true);
  const auto other = testing_pki::MakeTestPki({"localhost"}, true);
  testing_http::FakeHttpServer server(pki.cert_pem, pki.key_pem);
  apiclient_test::Waits waits;
  auto get = [&](std::optional<std::string> ca, std::optional<retryhttp::TLSSettings> tls) {
    apiclient::Config cfg;
    cfg.URL = server.url() + "/v2";
    cfg.TokenKey = "k";
    cfg.CACert = std::move(ca);
    cfg.TLSConfig = std::move(tls);
    cfg.Sleep = waits.sleep();
    auto api = apiclient::New(cfg);
    EXPECT_TRUE(api.ok());
    return (*api)->Get("/broker").ok();
  };
  retryhttp::TLSSettings right;
  right.ca_pem = pki.ca_pem;
  EXPECT_TRUE(get(pki.ca_pem, std::nullopt));
  // TLSConfig with the right CA succeeds even though CACert names the wrong one.
  EXPECT_TRUE(get(other.ca_pem, right)) << "TLSConfig wins over CACert";
  EXPECT_FALSE(get(std::nullopt, std::nullopt)) << "system roots do not know the test CA";
  EXPECT_FALSE(get(other.ca_pem, std::nullopt));
}

}  // namespace

namespace {

TEST(APIConcurrency, CallsFromSeveralThreadsWhileTheBackoffFlagChanges) {
  Harness h;
  h.server.SetHandler(
      [](const testing_http::RecordedRequest& r) { return ScriptedResponse{200, R"({"_cid":")" + r.path + "\"}"}; });
  constexpr int kThreads = 4, kEach = 5;
  std::atomic<int> ok{0};
  std::atomic<bool> done{false};
  // The flag flips continuously while calls run; every answer is 200, so no retries happen in
  // either mode and all 4 × 5 = 20 pairs of calls must succeed.
  std::thread toggler([&] {
    while (!done.load()) {
      h.api->EnableExponentialBackoff();
      h.api->DisableExponentialBackoff();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Paths such as "/check_bundle/13" (t = 0, i = 3) are all digits after the prefix, so they
        // match the CID pattern.
        const std::string path = base::Sprintf("/check_bundle/%d%d", t + 1, i);
        auto r = h.api->FetchCheckBundle(apiclient::CIDType(path));
        auto raw = h.api->Get(path);
        if (r.ok() && r->CID == "/v2" + path && raw.ok() && *raw == R"({"_cid":"/v2)" + path + "\"}") ok.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  done = true;
  toggler.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
}

}  // namespace
