/*
 * Tests AuthClient against a demo auth service that each test starts on a loopback port. The tests
 * cover cookie, token and password checks, health and stats, and the error codes, messages and
 * wrapped causes each refusal carries. They also cover asynchronous calls: that every callback
 * runs exactly once, whether the call completes, is cancelled, or is ended by closing or
 * destroying the client. Secrets are checked never to appear in error strings.
 */
#include "orvex/services/auth/client/auth_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "demo/authsvc/authsvc.h"

namespace {

using orvex::auth::AuthClient;
using orvex::auth::AuthResponse;
using Outcome = base::Result<AuthResponse, orvex::Error>;

// Only the client section is filled in. The last test shows that a Config without it is refused
// when the client is created.
orvex::Config ClientOnly(const std::string& url) {
  orvex::Config c;
  c.Client = std::make_unique<orvex::ClientConfig>();
  c.Client->URL = url;
  return c;
}

class AuthClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port; target() then gives the address the client must
    // use.
    auto svc = demo::AuthService::Start("127.0.0.1:0");
    ASSERT_TRUE(svc) << svc.error();
    svc_ = std::move(*svc);
    auto c = orvex::auth::NewAuthClient(ClientOnly(svc_->target()), nullptr);
    // An ASSERT failing in SetUp ends the test before its body runs, so the tests can rely on svc_
    // and client_ being set.
    ASSERT_TRUE(c) << c.error().String();
    client_ = std::move(*c);
  }

  // Runs AuthCookieAsync and waits for its one callback.
  Outcome Async(const std::string& cookie, bool cancel = false) {
    // The promise lives on this frame and the callback captures it by reference. f.get() therefore
    // blocks until the callback runs. A second run would throw from set_value, so this helper also
    // checks the one-callback rule.
    std::promise<Outcome> p;
    auto f = p.get_future();
    auto call = client_->AuthCookieAsync(cookie, [&p](Outcome r) { p.set_value(std::move(r)); });
    // Cancelling right after the start lets a slow call end early instead of waiting for the
    // service.
    if (cancel) call->Cancel();
    Outcome r = f.get();
    call->Cancel();  // harmless after completion
    return r;
  }

  const orvex::Context ctx_;
  std::unique_ptr<demo::AuthService> svc_;
  std::shared_ptr<AuthClient> client_;
};

TEST_F(AuthClientTest, CookieAcceptedAndRefused) {
  auto ok = client_->AuthCookie(ctx_, "demo-42");
  ASSERT_TRUE(ok) << ok.error().String();
  EXPECT_EQ(ok->UserID, 42);
  EXPECT_EQ(ok->AccountID, 1);
  EXPECT_EQ(ok->JWT, "demo.42");

  // Both a malformed cookie and an empty one are refused with the same code. The wrapped cause is
  // the service's rpc status.
  for (const std::string cookie : {"bad", ""}) {
    auto r = client_->AuthCookie(ctx_, cookie);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code, "Forbidden.BadCookie");
    EXPECT_EQ(r.error().Msg, "invalid authentication cookie");
    // Checked before the next line dereferences it.
    ASSERT_NE(r.error().Err.string(), nullptr);
    // The service saw a cookie member, even an empty one.
    EXPECT_EQ(r.error().Err.string()->Msg, "rpc error: code = PermissionDenied desc = invalid cookie") << cookie;
  }
}

TEST_F(AuthClientTest, TokenRefusalsTable) {
  struct Row {
    std::string app, token, code, msg;
    bool wrapped;
  };
  // Unapproved and unknown apps are refused with no wrapped cause. A bad token carries one, and in
  // no row does the token text appear in the error string.
  const Row rows[] = {
      {"pending-app", "s3cr3t-a", "Forbidden.BadApp.Unapproved", "app 'pending-app' still pending approval", false},
      {"other-app", "s3cr3t-b", "Forbidden.BadApp", "invalid api application other-app", false},
      {"demo-app", "s3cr3t-c", "Forbidden.BadToken", "invalid authentication token", true},
  };
  for (const auto& r : rows) {
    auto res = client_->AuthToken(ctx_, r.app, r.token);
    ASSERT_FALSE(res) << r.app;
    EXPECT_EQ(res.error().Code, r.code);
    EXPECT_EQ(res.error().Msg, r.msg);
    EXPECT_EQ(static_cast<bool>(res.error().Err), r.wrapped) << r.app;
    EXPECT_EQ(res.error().String().find(r.token), std::string::npos);
  }
  auto ok = client_->AuthToken(ctx_, "demo-app", "demo-token");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->UserID, 1);
}

TEST_F(AuthClientTest, PasswordHealthAndStats) {
  auto pw = client_->AuthPassword(ctx_, "demo", "nope");
  ASSERT_FALSE(pw);
  EXPECT_EQ(pw.error().Code, "Forbidden.BadToken");
  EXPECT_EQ(pw.error().Msg, "invalid authentication credentials");
  // The password must not leak into the error text.
  EXPECT_EQ(pw.error().String().find("nope"), std::string::npos);
  EXPECT_TRUE(client_->AuthPassword(ctx_, "demo", "demo"));

  auto h = client_->Health(ctx_);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Service, "demo-authsvc");
  EXPECT_EQ(h->CommitID, "demo");
  EXPECT_EQ(h->Health, 1u);

  struct Row {
    std::string text;
    bool ok;
    size_t size;
  };
  // An empty body and plain text fail to decode. A JSON object followed by extra text still
  // decodes, here to its two members.
  const Row rows[] = {
      {"{}", true, 0},
      {"", false, 0},
      {"not json", false, 0},
      {R"({"b":{"_type":"L","_value":3},"a":{"_type":"s","_value":"x"}} and more)", true, 2},
  };
  for (const auto& r : rows) {
    // Each row changes what the service reports; the last row's text is what the final Stats call
    // reads.
    svc_->SetStats(r.text);
    auto m = client_->Stats(ctx_, true);
    ASSERT_EQ(static_cast<bool>(m), r.ok) << r.text;
    if (m) {
      EXPECT_EQ(m->size(), r.size);
    } else {
      EXPECT_EQ(m.error().Code, "InternalError");
      EXPECT_EQ(m.error().Msg, "unable to decode telemetry JSON data");
    }
  }
  auto m = client_->Stats(ctx_, false);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("b").Type, "L");
  EXPECT_EQ(m->at("b").Value, 3);
}

TEST_F(AuthClientTest, UnreachableServiceFailsTheCallsNotTheClient) {
  // With the service gone, creating a client still succeeds; only the calls fail.
  svc_->Shutdown();
  auto c = orvex::auth::NewAuthClient(ClientOnly(svc_->target()), nullptr);
  ASSERT_TRUE(c);
  auto r = (*c)->AuthCookie(ctx_, "demo-1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, "Forbidden.BadCookie");
  EXPECT_NE(r.error().Err.Text().find("Unavailable"), std::string::npos) << r.error().String();
  auto h = (*c)->Health(ctx_);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Code, "InternalError");
  EXPECT_EQ(h.error().Msg, "unable to get health check");
  auto s = (*c)->Stats(ctx_, false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Msg, "unable to get telemetry information");

  // An empty Config has no client section, so creation itself fails with a recorded cause.
  auto none = orvex::auth::NewAuthClient(orvex::Config(), nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Code, "InternalError");
  EXPECT_EQ(none.error().Msg, "unable to create client");
  ASSERT_NE(none.error().Err.record(), nullptr);
  EXPECT_EQ(none.error().Err.record()->Msg, "invalid client configuration");
}

TEST_F(AuthClientTest, AsyncCompletesAndMapsErrors) {
  auto ok = Async("demo-7");
  ASSERT_TRUE(ok) << ok.error().String();
  EXPECT_EQ(ok->UserID, 7);
  // Following the slow-<ms>-<user> pattern of the cancel test, this answers after a short delay as
  // user 3.
  auto slow = Async("slow-1-3");
  ASSERT_TRUE(slow) << slow.error().String();
  EXPECT_EQ(slow->UserID, 3);
  auto bad = Async("nope");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Code, "Forbidden.BadCookie");
  EXPECT_EQ(bad.error().Msg, "invalid authentication cookie");
}

TEST_F(AuthClientTest, AsyncCancelEndsASlowCallOnce) {
  // The service would answer after a minute; the cancelled call ends now.
  auto r = Async("slow-60000-1", /*cancel=*/true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, "Forbidden.BadCookie");
  EXPECT_NE(r.error().Err.Text().find("code = Canceled"), std::string::npos) << r.error().String();
}

TEST_F(AuthClientTest, AsyncManyAtOnceEachCallbackOnce) {
  // Every fourth index (4, 8, …, 64) sends "bad". That is 16 refusals out of 64, so 48 are
  // granted.
  constexpr int kCalls = 64;
  std::atomic<int> done{0}, granted{0};
  std::promise<void> all;
  std::vector<std::shared_ptr<orvex::auth::AsyncCall>> calls;
  for (int i = 1; i <= kCalls; ++i) {
    calls.push_back(client_->AuthCookieAsync(i % 4 == 0 ? "bad" : "demo-" + std::to_string(i), [&](Outcome r) {
      if (r) granted.fetch_add(1);
      // fetch_add returns the previous count, so only the callback that brings the count to 64
      // fulfils the promise.
      if (done.fetch_add(1) + 1 == kCalls) all.set_value();
    }));
  }
  all.get_future().get();
  EXPECT_EQ(done.load(), kCalls);
  EXPECT_EQ(granted.load(), kCalls - kCalls / 4);
}

TEST_F(AuthClientTest, EndingTheClientEndsEveryCallOnce) {
  // Slow calls, some still waiting to be started when the client ends, the others in
  // flight: each callback runs once, with a failure, before the client is gone.
  constexpr int kCalls = 64;
  std::atomic<int> done{0}, granted{0};
  for (int i = 1; i <= kCalls; ++i) {
    // The returned handles are dropped, so only ending the client can end these minute-long calls.
    client_->AuthCookieAsync("slow-60000-" + std::to_string(i), [&](Outcome r) {
      if (r) granted.fetch_add(1);
      done.fetch_add(1);
    });
  }
  // Dropping the test's reference ends the client. The counts are read right after, with no wait,
  // so every callback must already have run.
  client_.reset();
  EXPECT_EQ(done.load(), kCalls);
  EXPECT_EQ(granted.load(), 0);
}

TEST_F(AuthClientTest, AfterCloseCallsFailAtOnce) {
  // After Close, a synchronous call fails with the usual cookie code.
  client_->Close();
  EXPECT_EQ(client_->AuthCookie(ctx_, "demo-1").error().Code, "Forbidden.BadCookie");
  bool inline_done = false;
  // The asynchronous failure must be reported inline, before AuthCookieAsync returns, since no
  // wait follows.
  client_->AuthCookieAsync("demo-1", [&](Outcome r) { inline_done = !r; });
  EXPECT_TRUE(inline_done);
}

}  // namespace
