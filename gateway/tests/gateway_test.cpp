// The gateway in process: real server, real proxy, demo backends on loopback, and an
// authentication client that the tests steer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "demo/backend/backend.h"
#include "gateway/gateway.h"
#include "gateway/tests/test_client.h"
#include "testing/test_pki.h"

namespace {

using gateway_test::Client;
using gateway_test::Get;
using gateway_test::Reply;
using nlohmann::json;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Keeps every entry; tests wait for the ones they expect.
class RecordingLogger : public orvex::Logger {
 public:
  // One log call: its level, message, and fields turned into strings.
  struct Entry {
    orvex::Level level;
    std::string msg;
    std::map<std::string, std::string> fields;
  };

  bool IsEnabled(orvex::Level level) const override { return level <= orvex::Level::Info; }
  void Write(orvex::Level level, std::string_view msg, std::span<const orvex::Field> fields) override {
    Entry e{level, std::string(msg), {}};
    for (const auto& f : fields) {
      // Field values are a variant. Strings are copied, booleans become "true" or "false", and
      // anything else goes through std::to_string, so uid 42 is stored as "42" and tests compare
      // strings.
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string_view>) {
              e.fields[std::string(f.key)] = std::string(v);
            } else if constexpr (std::is_same_v<T, bool>) {
              e.fields[std::string(f.key)] = v ? "true" : "false";
            } else {
              e.fields[std::string(f.key)] = std::to_string(v);
            }
          },
          f.value.get());
    }
    // Holds the lock only to append and print; the entry is built from the caller's data
    // beforehand.
    std::lock_guard lock(mu_);
    // Setting GATEWAY_TEST_LOG echoes each entry to standard error as it arrives.
    if (std::getenv("GATEWAY_TEST_LOG")) std::fprintf(stderr, "  log: %s\n", Line(e).c_str());
    entries_.push_back(std::move(e));
    // Wakes WaitFor, which rescans every entry.
    cv_.notify_all();
  }
  std::shared_ptr<orvex::Logger> WithFields(std::span<const orvex::Field>) const override {
    // Each child logger is this same object, so a caller that binds fields still writes into
    // entries_. An unset self gives a null pointer.
    return self.lock();
  }

  // The first entry with `msg` whose fields include `match`, waiting for it to come.
  Entry WaitFor(const std::string& msg, const std::map<std::string, std::string>& match = {}) {
    std::unique_lock lock(mu_);
    Entry found;
    // Scans from the start on each wake-up, so an entry logged before the call matches too, and
    // one entry can satisfy several waits.
    const bool ok = cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const auto& e : entries_) {
        if (e.msg != msg) continue;
        bool all = true;
        // Each pair must be present with exactly that value. An empty match accepts the first
        // entry with msg.
        for (const auto& [k, v] : match) all = all && e.fields.count(k) && e.fields.at(k) == v;
        if (all) {
          found = e;
          return true;
        }
      }
      return false;
    });
    // On timeout the test fails and a default Entry is returned, with empty fields.
    EXPECT_TRUE(ok) << "no entry " << msg;
    return found;
  }
  std::vector<Entry> All(const std::string& msg) {
    std::lock_guard lock(mu_);
    std::vector<Entry> out;
    for (const auto& e : entries_) {
      if (e.msg == msg) out.push_back(e);
    }
    return out;
  }
  static std::string Line(const Entry& e) {
    std::string line = e.msg;
    for (const auto& [k, v] : e.fields) line += " " + k + "=" + v;
    return line;
  }
  void Dump() {
    std::lock_guard lock(mu_);
    for (const auto& e : entries_) std::fprintf(stderr, "  log: %s\n", Line(e).c_str());
  }
  std::vector<Entry> Starting(const std::string& prefix) {
    std::lock_guard lock(mu_);
    std::vector<Entry> out;
    for (const auto& e : entries_) {
      // rfind starting at position 0 can only match there, so this is a prefix test.
      if (e.msg.rfind(prefix, 0) != std::string::npos) out.push_back(e);
    }
    return out;
  }
  std::weak_ptr<RecordingLogger> self;  // what WithFields hands out: fields are not kept

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
};

// Cookies "user<N>" are user N; anything else is refused. In hold mode calls wait
// until Release or until they are cancelled.
class FakeAuth : public gateway::AuthClient {
 public:
  // One outstanding authentication, held both by the gateway as an AuthCall and, in hold mode, by
  // held_.
  struct Call : gateway::AuthCall {
    FakeAuth* owner;
    std::string cookie;
    gateway::AuthDone done;
    std::mutex mu;
    bool finished = false;
    // The cancel is counted even when the call had already finished. Finish then makes sure done
    // runs at most once.
    void Cancel() override {
      {
        std::lock_guard lock(owner->mu_);
        ++owner->cancels_;
      }
      Finish(base::Err(std::string("{\"code\":\"Forbidden.BadCookie\",\"message\":\"context canceled\"}")));
    }
    // done is moved out under the lock and called outside it. Each call therefore answers once
    // even when Cancel and ReleaseAll race, and the callback can re-enter without deadlock.
    void Finish(gateway::AuthResult r) {
      gateway::AuthDone d;
      {
        std::lock_guard lock(mu);
        if (finished) return;
        finished = true;
        d = std::move(done);
      }
      d(std::move(r));
    }
  };

  gateway::AuthResult Decide(const std::string& cookie) {
    // For example, "user42" gives id 42, and "user1%2F" gives 1, because stoll stops at the first
    // non-digit.
    if (cookie.rfind("user", 0) == 0) return gateway::AuthResponse{"jwt", 1, std::stoll(cookie.substr(4))};
    return base::Err(std::string("{\"code\":\"Forbidden.BadCookie\",\"message\":\"invalid authentication cookie\"}"));
  }

  std::shared_ptr<gateway::AuthCall> AuthCookieAsync(std::string cookie, gateway::AuthDone done) override {
    auto c = std::make_shared<Call>();
    c->owner = this;
    c->cookie = cookie;
    c->done = std::move(done);
    {
      std::lock_guard lock(mu_);
      // Every cookie is recorded in arrival order, held or not. CookieRules reads this list.
      cookies_.push_back(cookie);
      if (hold_) {
        // A held call waits for ReleaseAll or Cancel, and the wake-up lets WaitHeld count it.
        held_.push_back(c);
        cv_.notify_all();
        return c;
      }
    }
    // Answered before returning, outside mu_, on the caller's thread.
    c->Finish(Decide(cookie));
    return c;
  }
  gateway::AuthResult AuthCookie(const orvex::Context&, std::string_view c) override { return Decide(std::string(c)); }
  gateway::AuthResult AuthPassword(const orvex::Context&, std::string_view, std::string_view) override {
    return base::Err(std::string("unused"));
  }
  gateway::AuthResult AuthToken(const orvex::Context&, std::string_view, std::string_view) override {
    return base::Err(std::string("unused"));
  }

  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void WaitHeld(size_t n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(20), [&] { return held_.size() >= n; }));
  }
  // Answers the held calls; later calls are answered at once again.
  void ReleaseAll() {
    std::vector<std::shared_ptr<Call>> held;
    {
      std::lock_guard lock(mu_);
      hold_ = false;
      // Swapped out under the lock and answered after it, so calls arriving meanwhile are answered
      // at once.
      held.swap(held_);
    }
    // Finish does nothing for a call that was already cancelled.
    for (auto& c : held) c->Finish(Decide(c->cookie));
  }
  int cancels() {
    std::lock_guard lock(mu_);
    return cancels_;
  }
  std::vector<std::string> cookies() {
    std::lock_guard lock(mu_);
    return cookies_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  int cancels_ = 0;
  std::vector<std::string> cookies_;
  std::vector<std::shared_ptr<Call>> held_;
};

class GatewayTest : public testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<RecordingLogger>();
    // Must be set before the logger reaches the gateway, or WithFields hands out null.
    log_->self = log_;
    auth_ = std::make_shared<FakeAuth>();
    for (const char* name : {"b1", "b2"}) {
      demo::BackendOptions o;
      o.name = name;
      auto b = demo::Backend::Start(o);
      ASSERT_TRUE(b) << b.error();
      backends_.push_back(std::move(*b));
    }
  }
  void TearDown() override {
    // On failure, every recorded entry is printed.
    if (HasFailure()) log_->Dump();
    // Stops the server while the backends and the fake are still alive.
    if (server_) server_->Shutdown();
  }

  std::string Member(size_t i) { return "127.0.0.1:" + std::to_string(backends_[i]->port()); }

  void Start(const std::string& grafanas, gateway::ProxyOptions popts = {}) {
    // Listens on loopback port 0 with two server threads.
    server_ = gateway::ServeWith("127.0.0.1:0", auth_, grafanas, log_, std::move(popts), {.threads = 2});
    // Blocks until the server listens, and its endpoint gives the chosen port.
    auto ep = server_->WaitListening();
    ASSERT_TRUE(ep);
    port_ = ep->port();
  }

  std::shared_ptr<RecordingLogger> log_;
  std::shared_ptr<FakeAuth> auth_;
  std::vector<std::unique_ptr<demo::Backend>> backends_;
  std::shared_ptr<gateway::HttpServer> server_;
  uint16_t port_ = 0;
};

TEST_F(GatewayTest, RefusalsAreBareAndLogged) {
  Start(Member(0));
  Client c(port_);
  struct Case {
    std::string request;
    unsigned status;
    std::string msg, to, err;
  };
  // Each case pairs a request with the log message and fields it should leave. For example,
  // "/%47rafana" is logged as "/Grafana" after decoding and still fails the case-sensitive prefix
  // check.
  const Case cases[] = {
      {Get("/grafana/x"), 403, "unable to access session cookie", "/grafana/x", "http: named cookie not present"},
      {Get("/grafana/x", "Cookie: tarvisol%5fsession=ab%zz\r\n"), 403, "unable to decode session cookie", "/grafana/x",
       "invalid URL escape \"%zz\""},
      {Get("/grafana/x", "Cookie: tarvisol%5fsession=ab%\r\n"), 403, "unable to decode session cookie", "/grafana/x",
       "invalid URL escape \"%\""},
      {Get("/grafana/y", "Cookie: tarvisol_session=stranger\r\n"), 403, "access denied", "/grafana/y",
       "{\"code\":\"Forbidden.BadCookie\",\"message\":\"invalid authentication cookie\"}"},
      {Get("/Grafana/", "Cookie: tarvisol_session=user7\r\n"), 404, "not found", "/Grafana/",
       "url does not start with /grafana"},
      {Get("/", "Cookie: tarvisol_session=user7\r\n"), 404, "not found", "/", "url does not start with /grafana"},
      {Get("/%47rafana", "Cookie: tarvisol_session=user7\r\n"), 404, "not found", "/Grafana",
       "url does not start with /grafana"},
  };
  for (const auto& tc : cases) {
    const Reply r = c.Do(tc.request);
    EXPECT_EQ(r.status, tc.status) << tc.request;
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.headers, (std::map<std::string, std::string>{{"Content-Length", "0"}}));
    // Matching on to and err picks this case's entry, even though earlier entries share the
    // message.
    auto e = log_->WaitFor(tc.msg, {{"to", tc.to}, {"err", tc.err}});
    EXPECT_EQ(e.level, orvex::Level::Info);
    // Every refusal entry carries a request id in version 4 form.
    EXPECT_TRUE(std::regex_match(e.fields["id"], std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << e.fields["id"];
  }
  // None of the refusals reached the backend.
  EXPECT_EQ(backends_[0]->requests(), 0u);
}

TEST_F(GatewayTest, CookieRules) {
  Start(Member(0));
  Client c(port_);
  const std::string cookies[] = {
      "Cookie: tarvisol_session=user1%2F\r\n",                                   // used as written
      "Cookie: tarvisol%5fsession=user2%2F\r\n",                                 // decoded
      "Cookie: tarvisol%5fsession=user3x; tarvisol_session=user4\r\n",           // plain name wins
      "Cookie: a=b\r\nCookie: tarvisol_session=user5; tarvisol_session=user6\r\n",  // first of the name
      "Cookie: tarvisol_session=\r\n",                                           // empty is passed on
  };
  // Path "/" is answered 404 only after authentication, so each cookie still reaches the fake, in
  // order.
  for (const auto& h : cookies) c.Do(Get("/", h));
  EXPECT_THAT(auth_->cookies(), testing::ElementsAre("user1%2F", "user2/", "user4", "user5", ""));
}

// What the backend receives: the gate's identity header, whatever the client sent or
// named in Connection; no Authorization; hop-by-hop headers gone; Host, path and query
// as sent; the client's address appended to X-Forwarded-For.
TEST_F(GatewayTest, ForwardedRequest) {
  Start(Member(0));
  Client c(port_);
  const Reply r = c.Do(
      "GET /grafana/api/x%2Fy?a=1&b=%20 HTTP/1.1\r\n"
      "Host: grafana.example:8443\r\n"
      "Cookie: tarvisol_session=user42\r\n"
      "Authorization: Bearer one\r\n"
      "Authorization: Basic two\r\n"
      "X-Tarvisol-Grafana-User: tarvuser1\r\n"
      "Connection: keep-alive, X-Tarvisol-Grafana-User, Authorization, X-Drop-Me\r\n"
      "X-Drop-Me: 1\r\n"
      "Keep-Alive: timeout=5\r\n"
      "Te: trailers\r\n"
      "Upgrade: websocket\r\n"
      "Proxy-Authorization: secret\r\n"
      "X-Forwarded-For: 10.1.1.1\r\n"
      "X-Keep: yes\r\n"
      "\r\n");
  ASSERT_EQ(r.status, 200u);
  const json got = r.Json();
  EXPECT_EQ(got["method"], "GET");
  EXPECT_EQ(got["target"], "/grafana/api/x%2Fy?a=1&b=%20");
  const auto h = r.EchoedHeaders();
  EXPECT_EQ(h.count("Authorization"), 0u);
  ASSERT_EQ(h.count("X-Tarvisol-Grafana-User"), 1u);
  EXPECT_EQ(h.find("X-Tarvisol-Grafana-User")->second, "tarvuser42");
  EXPECT_EQ(h.find("Host")->second, "grafana.example:8443");
  EXPECT_EQ(h.find("X-Forwarded-For")->second, "10.1.1.1, 127.0.0.1");
  EXPECT_EQ(h.find("X-Keep")->second, "yes");
  EXPECT_EQ(h.find("Cookie")->second, "tarvisol_session=user42");
  for (const char* gone : {"X-Drop-Me", "Keep-Alive", "Te", "Upgrade", "Proxy-Authorization", "Connection"}) {
    EXPECT_EQ(h.count(gone), 0u) << gone;
  }

  // The logged to is the decoded path x/y, while the forwarded target keeps %2F.
  const auto accepted = log_->WaitFor("accepted", {{"to", "/grafana/api/x/y"}, {"uid", "42"}});
  const std::string id = accepted.fields.at("id");
  // The rewrite target is the member as an http URL followed by the target exactly as sent.
  const std::string to = "http://" + Member(0) + "/grafana/api/x%2Fy?a=1&b=%20";
  log_->WaitFor("grafana rewrite", {{"id", id}, {"from", "/grafana/api/x/y"}, {"to", to}});
  log_->WaitFor("servicing via", {{"id", id}, {"host", Member(0)}, {"to", Member(0)}});
  log_->WaitFor("finished", {{"id", id}, {"to", "/grafana/api/x/y"}, {"uid", "42"}});
}

TEST_F(GatewayTest, BothMembersServeAndConnectionsAreKept) {
  Start(Member(0) + " " + Member(1));
  // Requests in flight together need connections of their own: several dials, and the
  // dial function's random picks reach both members.
  auth_->Hold();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<Client>(port_));
    clients.back()->Send(Get("/grafana/", "Cookie: tarvisol_session=user1\r\n"));
  }
  // Released only once all eight are held, so no request finishes before the last one arrives.
  auth_->WaitHeld(8);
  auth_->ReleaseAll();
  for (auto& c : clients) EXPECT_EQ(c->Read().status, 200u);
  EXPECT_GT(backends_[0]->requests(), 0u);
  EXPECT_GT(backends_[1]->requests(), 0u);

  // One request at a time: kept connections carry them, at most one new one per
  // director choice.
  const size_t dials = log_->All("servicing via").size();
  Client c(port_);
  for (int i = 0; i < 20; ++i) {
    const Reply r = c.Do(Get("/grafana/", "Cookie: tarvisol_session=user1\r\n"));
    ASSERT_EQ(r.status, 200u);
    // The client's connection stays open across all twenty requests.
    EXPECT_FALSE(r.closed);
  }
  EXPECT_LE(log_->All("servicing via").size(), dials + 2);
}

TEST_F(GatewayTest, UnusableMembersGive502) {
  // A port nobody listens on, and a member without a port.
  const std::string dead = "127.0.0.1:" + std::to_string(gateway_test::UnusedPort());
  struct Case {
    std::string pool, host, err_part;
  };
  const Case cases[] = {
      {dead, dead, "connection refused"},
      {"grafana1", "grafana1", "missing port in address"},
  };
  for (const auto& tc : cases) {
    Start(tc.pool);
    Client c(port_);
    const Reply r = c.Do(Get("/grafana/", "Cookie: tarvisol_session=user1\r\n"));
    EXPECT_EQ(r.status, 502u) << tc.pool;
    EXPECT_EQ(r.body, "");
    // host is logged as the pool entry was written, in both cases.
    auto e = log_->WaitFor("error dialing", {{"host", tc.host}});
    EXPECT_EQ(e.level, orvex::Level::Warn);
    EXPECT_THAT(e.fields["err"], testing::HasSubstr(tc.err_part));
    log_->WaitFor("not servicing", {{"id", e.fields["id"]}, {"err", "service down"}});
    log_->WaitFor("finished", {{"id", e.fields["id"]}});
    // Each case gets a fresh server, while the logger and its entries carry over, which the count
    // below relies on.
    server_->Shutdown();
    server_.reset();
  }
  const auto lines = log_->Starting("20");  // the proxy's own date-stamped lines
  // One date-stamped proxy error line per case.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0].msg,
                               std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: proxy error: services down)")))
      << lines[0].msg;
}

// Framing that two parsers could read differently is refused, never forwarded, and the
// connection is closed. So is anything malformed.
TEST_F(GatewayTest, MalformedAndAmbiguousRequestsAreRefused) {
  Start(Member(0));
  const std::string cookie = "Cookie: tarvisol_session=user1\r\n";
  struct Case {
    std::string raw;
    unsigned status;
  };
  // Covers Content-Length together with Transfer-Encoding in either order, two different lengths,
  // codings without a final chunked, a negative length, bad request lines, a bad path escape, a
  // relative target, a missing or doubled Host, a header name with a space, and versions 2.0 and
  // 1.2. An oversized header gets 431.
  const Case cases[] = {
      {"POST /grafana/ HTTP/1.1\r\nHost: x\r\n" + cookie + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"POST /grafana/ HTTP/1.1\r\nHost: x\r\n" + cookie + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", 400},
      {"POST /grafana/ HTTP/1.1\r\nHost: x\r\n" + cookie + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"POST /grafana/ HTTP/1.1\r\nHost: x\r\n" + cookie + "Transfer-Encoding: gzip\r\n\r\n", 400},
      {"POST /grafana/ HTTP/1.1\r\nHost: x\r\n" + cookie + "Transfer-Encoding: gzip, chunked\r\n\r\n", 400},
      {"POST /grafana/ HTTP/1.1\r\nHost: x\r\n" + cookie + "Content-Length: -1\r\n\r\n", 400},
      {"GET /grafana/ HTTP/1.1 extra\r\nHost: x\r\n\r\n", 400},
      {"GET\r\n\r\n", 400},
      {"GET /grafana/%zz HTTP/1.1\r\nHost: x\r\n" + cookie + "\r\n", 400},
      {"GET grafana HTTP/1.1\r\nHost: x\r\n" + cookie + "\r\n", 400},
      {"GET /grafana/ HTTP/1.1\r\n" + cookie + "\r\n", 400},
      {"GET /grafana/ HTTP/1.1\r\nHost: a\r\nHost: b\r\n" + cookie + "\r\n", 400},
      {"GET /grafana/ HTTP/1.1\r\nHost: x\r\nBad Header: y\r\n\r\n", 400},
      {"GET /grafana/ HTTP/2.0\r\nHost: x\r\n\r\n", 400},
      {"GET /grafana/ HTTP/1.2\r\nHost: x\r\n\r\n", 400},
      {"GET /grafana/ HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& tc : cases) {
    Client c(port_);
    Reply r = c.Do(tc.raw);
    EXPECT_EQ(r.status, tc.status) << tc.raw.substr(0, 120);
    // Every refusal both announces a close and performs it.
    EXPECT_EQ(r.headers["Connection"], "close");
    EXPECT_TRUE(r.closed) << tc.raw.substr(0, 120);
  }
  EXPECT_EQ(backends_[0]->requests(), 0u);
  // Refused before authentication, since no cookie reached the fake.
  EXPECT_TRUE(auth_->cookies().empty());
}

TEST_F(GatewayTest, BodiesStreamBothWays) {
  Start(Member(0));
  Client c(port_);
  const std::string cookie = "Cookie: tarvisol_session=user1\r\n";
  // Content-Length upload, a few MB.
  std::string body(3 * 1024 * 1024 + 17, '\0');
  // Computes 64-bit FNV-1a over the body (offset basis, then xor and multiply by the prime for
  // each byte); the backend's body_fnv must equal it.
  uint64_t fnv = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < body.size(); ++i) {
    // Bytes cycle through the 23 letters 'a' to 'w'.
    body[i] = static_cast<char>('a' + i % 23);
    fnv = (fnv ^ static_cast<unsigned char>(body[i])) * 0x100000001b3ull;
  }
  char hex[17];
  // 16 lowercase hex digits plus the terminating zero fill hex.
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv));
  Reply r = c.Do("PUT /grafana/up HTTP/1.1\r\nHost: x\r\n" + cookie + "Content-Length: " + std::to_string(body.size()) +
                 "\r\n\r\n" + body);
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.Json()["body_bytes"], body.size());
  EXPECT_EQ(r.Json()["body_fnv"], hex);

  // The same body chunked, in uneven pieces, announced with 100-continue.
  std::string chunked;
  for (size_t off = 0; off < body.size();) {
    // Chunk sizes follow the offset: 1000 at offset 0, then 2000, 4000, 8000, and so on, wrapping
    // once the offset passes 70000 (127000 gives 58000), so the pieces are uneven.
    const size_t n = std::min<size_t>(body.size() - off, 1000 + off % 70000);
    char len[32];
    // %zx writes the size in hex, as chunk sizes must be.
    std::snprintf(len, sizeof len, "%zx\r\n", n);
    chunked += len + body.substr(off, n) + "\r\n";
    off += n;
  }
  chunked += "0\r\n\r\n";
  c.Send("POST /grafana/up HTTP/1.1\r\nHost: x\r\n" + cookie + "Transfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n");
  // The interim 100 Continue answer must arrive before the body is sent.
  const Reply cont = c.Read();
  EXPECT_EQ(cont.status, 100u);
  c.Send(chunked);
  r = c.Read();
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.Json()["body_bytes"], body.size());
  EXPECT_EQ(r.Json()["body_fnv"], hex);
  std::string te;
  const json forwarded = r.Json();
  for (const auto& kv : forwarded["headers"]) {
    if (kv[0] == "Transfer-Encoding") te = kv[1].get<std::string>();
  }
  // The backend also saw chunked framing, so the upload went on chunked rather than being given a
  // Content-Length.
  EXPECT_EQ(te, "chunked") << r.body;

  // A chunked download of unknown length comes back chunked.
  r = c.Do(Get("/grafana/down?stream=5000000", cookie));
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.headers["Transfer-Encoding"], "chunked");
  EXPECT_EQ(r.body.size(), 5000000u);
  EXPECT_EQ(r.body.find_first_not_of('x'), std::string::npos);

  // HEAD: headers only.
  r = c.Do("HEAD /grafana/ HTTP/1.1\r\nHost: x\r\n" + cookie + "\r\n", /*head=*/true);
  EXPECT_EQ(r.status, 200u);
  EXPECT_FALSE(r.closed);
  // A follow-up on the same connection shows that the HEAD reply left no stray bytes.
  r = c.Do(Get("/grafana/after-head", cookie));
  EXPECT_EQ(r.Json()["path"], "/grafana/after-head");
}

TEST_F(GatewayTest, Http10Client) {
  Start(Member(0));
  Client c(port_);
  // An HTTP/1.0 request without Host is accepted, whereas 1.1 without it is refused above.
  Reply r = c.Do("GET /grafana/a HTTP/1.0\r\nCookie: tarvisol_session=user1\r\nConnection: keep-alive\r\n\r\n");
  ASSERT_EQ(r.status, 200u);
  // The keep-alive that was asked for is echoed back.
  EXPECT_EQ(r.headers["Connection"], "keep-alive");
  r = c.Do("GET /grafana/b?stream=10 HTTP/1.0\r\nCookie: tarvisol_session=user1\r\n\r\n");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "xxxxxxxxxx");
  // A 1.0 client without keep-alive gets the body ended by a close.
  EXPECT_TRUE(r.closed);
}

// "https" members: TLS named and verified after the pool entry's host.
TEST_F(GatewayTest, HttpsMembers) {
  testing_pki::TestCa ca;
  std::vector<std::unique_ptr<demo::Backend>> tls;
  // The first certificate names localhost and the loopback address, and the second names only
  // other.example.
  for (const auto& pki : {ca.Issue({"localhost"}, /*loopback_ip=*/true), ca.Issue({"other.example"}, false)}) {
    demo::BackendOptions o;
    o.name = "tls";
    o.cert_pem = pki.cert_pem;
    o.key_pem = pki.key_pem;
    auto b = demo::Backend::Start(o);
    ASSERT_TRUE(b) << b.error();
    tls.push_back(std::move(*b));
  }
  // Accepts and never speaks: the handshake runs into its time limit.
  net::io_context ioc;
  tcp::acceptor mute(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  const auto port = [](uint16_t p) { return std::to_string(p); };
  struct Case {
    std::string member;
    unsigned status;
    std::string proxy_error;  // part of the proxy's error line, for 502
  };
  const Case cases[] = {
      {"https://localhost:" + port(tls[0]->port()), 200, ""},
      {"https://127.0.0.1:" + port(tls[0]->port()), 200, ""},
      {"https://localhost:" + port(tls[1]->port()), 502, "http: proxy error: tls: certificate verify failed"},
      {"https://127.0.0.1:" + port(mute.local_endpoint().port()), 502, "http: proxy error: net/http: TLS handshake timeout"},
  };
  for (const auto& tc : cases) {
    // extra_ca_pem adds the test CA to the roots used for members.
    Start(tc.member, {.extra_ca_pem = ca.pem()});
    Client c(port_);
    const Reply r = c.Do(Get("/grafana/tls", "Cookie: tarvisol_session=user1\r\n"));
    EXPECT_EQ(r.status, tc.status) << tc.member;
    if (tc.status == 200) {
      EXPECT_EQ(r.Json()["backend"], "tls");
    }
    if (!tc.proxy_error.empty()) {
      bool found = false;
      // Searches every date-stamped line so far, not only this case's lines.
      for (const auto& e : log_->Starting("20")) found = found || e.msg.find(tc.proxy_error) != std::string::npos;
      EXPECT_TRUE(found) << tc.member;
    }
    server_->Shutdown();
    server_.reset();
  }
  // The system's roots alone do not know the test CA.
  Start("https://localhost:" + port(tls[0]->port()));
  Client c(port_);
  EXPECT_EQ(c.Do(Get("/grafana/tls", "Cookie: tarvisol_session=user1\r\n")).status, 502u);
}

TEST_F(GatewayTest, ClientThatLeavesCancelsItsAuthentication) {
  Start(Member(0));
  auth_->Hold();
  {
    Client c(port_);
    c.Send(Get("/grafana/", "Cookie: tarvisol_session=user1\r\n"));
    auth_->WaitHeld(1);
    // Leaving while the call is held makes the gateway cancel it. Cancel answers with a refusal,
    // which is logged as access denied.
    c.Close();
  }
  log_->WaitFor("access denied");
  // Exactly one cancel, for the one held call.
  EXPECT_EQ(auth_->cancels(), 1);
  EXPECT_EQ(backends_[0]->requests(), 0u);
}

TEST_F(GatewayTest, ShutdownWaitsForRequestsInFlight) {
  Start(Member(0));
  Client idle(port_);  // connected, no request: closed by the shutdown
  auth_->Hold();
  Client c(port_);
  c.Send(Get("/grafana/slow", "Cookie: tarvisol_session=user9\r\n"));
  auth_->WaitHeld(1);
  // Shutdown waits for the held request, so it runs on its own thread.
  std::thread stopper([&] { server_->Shutdown(); });
  // The idle connection is closed while the other request is still held.
  EXPECT_TRUE(idle.ClosedByPeer());
  auth_->ReleaseAll();
  Reply r = c.Read();
  EXPECT_EQ(r.status, 200u);
  // A reply given during shutdown announces that the connection will close.
  EXPECT_EQ(r.headers["Connection"], "close");
  EXPECT_EQ(r.Json()["path"], "/grafana/slow");
  stopper.join();
  log_->WaitFor("http: Server closed");
  // Reset here so TearDown does not shut the server down a second time.
  server_.reset();
}

}  // namespace
