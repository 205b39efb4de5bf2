/*
 * Tests for retryhttp::Client and NewRequest, run against local servers. FakeHttpServer scripts
 * the replies and records what arrived, and a raw unix-socket listener checks the request head.
 * Replacement sleep functions record the backoff waits instead of waiting, so retry schedules can
 * be checked exactly. Test PKI material drives the TLS trust checks. Most tests first send, then
 * compare the server's record with what the caller asked for.
 */
#include "retryhttp/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_http_server.h"
#include "testing/test_pki.h"
#include "testing/recorders.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>

namespace {

using namespace std::chrono_literals;
using testing_http::FakeHttpServer;
using testing_http::ScriptedResponse;
using testing_recorders::Lines;
using testing_recorders::Waits;

// Builds a request through NewRequest. A rejected method or URL counts as a nonfatal test failure
// that carries the error's message.
retryhttp::Request MustRequest(std::string_view method, const std::string& url,
                               std::optional<std::string> body = std::nullopt) {
  auto r = retryhttp::NewRequest(method, url, std::move(body));
  // The conditional only reads error() when the result failed.
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Message());
  return std::move(r).value();
}

// Only the caller's headers may appear. The client must not add Content-Type, Expect or
// Accept-Encoding, even for a JSON body.
TEST(RetryHttp, SendsExactlyTheCallersHeadersAndBody) {
  FakeHttpServer server;
  server.Enqueue({201, R"({"ok":true})", "application/json", {{"X-Reply", "yes"}}});
  retryhttp::Client client;
  auto req = MustRequest("POST", server.url() + "/things?a=1", std::string(R"({"x":1})"));
  req.headers = {{"X-Token", "t"}, {"Accept", "application/json"}};
  auto res = client.Do(req);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, R"({"ok":true})");
  // Response header lookup ignores case: the server sent "X-Reply" and the test asks for
  // "x-reply".
  EXPECT_EQ(res->Header("x-reply"), "yes");
  EXPECT_FALSE(res->body_error);

  const auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/things?a=1");
  EXPECT_EQ(got[0].body, R"({"x":1})");
  EXPECT_EQ(got[0].Header("X-Token"), "t");
  EXPECT_EQ(got[0].Header("Accept"), "application/json");
  EXPECT_FALSE(got[0].HasHeader("Content-Type"));
  EXPECT_FALSE(got[0].HasHeader("Expect"));
  EXPECT_FALSE(got[0].HasHeader("Accept-Encoding"));
}

// Requests go out in the order of cases, so the recorded requests line up with cases by index. A
// missing body arrives as an empty body.
TEST(RetryHttp, MethodsAndBodies) {
  FakeHttpServer server;
  retryhttp::Client client;
  const struct {
    const char* method;
    std::optional<std::string> body;
  } cases[] = {{"GET", std::nullopt}, {"DELETE", std::nullopt}, {"PUT", std::string("p")}, {"PATCH", std::string()}};
  for (const auto& c : cases) {
    auto res = client.Do(MustRequest(c.method, server.url() + "/m", c.body));
    ASSERT_TRUE(res.ok()) << c.method;
  }
  const auto got = server.requests();
  ASSERT_EQ(got.size(), 4u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].method, cases[i].method);
    EXPECT_EQ(got[i].body, cases[i].body.value_or(""));
  }
  // The GET request had no body, so it must carry no Content-Length header either.
  EXPECT_FALSE(got[0].HasHeader("Content-Length"));
}

// Three retryable statuses come before the 200. With min 1s and max 3s the waits double from 1s to
// 2s, and the third would be 4s, so it is capped to 3s. retry_max 4 allows five attempts; four are
// used.
TEST(RetryHttp, RetriesWithExponentialWaitsAndResendsTheBody) {
  FakeHttpServer server;
  server.Enqueue({503, "busy"});
  server.Enqueue({500, "broken"});
  server.Enqueue({429, "slow down"});
  server.Enqueue({200, "done"});
  Waits waits;
  std::vector<int> attempts;
  retryhttp::Options opt;
  opt.retry_max = 4;
  opt.min_wait = 1s;
  opt.max_wait = 3s;
  opt.sleep = waits.sleep();
  opt.attempt_hook = [&](base::PrintLogger*, const retryhttp::Request&, int n) { attempts.push_back(n); };
  retryhttp::Client client(opt);
  auto res = client.Do(MustRequest("PUT", server.url() + "/trap", std::string("payload")));
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->body, "done");
  // The attempt hook receives the zero-based attempt number before each send.
  EXPECT_EQ(attempts, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(waits.asked, (std::vector<std::chrono::nanoseconds>{1s, 2s, 3s}));
  // Every retry sends the full body again, so each recorded request carries it.
  for (const auto& r : server.requests()) EXPECT_EQ(r.body, "payload");
}

// With retry_max 3 the client makes 4 attempts and 3 waits between them: 1s, 2s, 4s, all under the
// 5s maximum.
TEST(RetryHttp, GivesUpAfterTheRetryCount) {
  FakeHttpServer server;
  server.SetDefault({503, "down"});
  Waits waits;
  Lines log;
  retryhttp::Options opt;
  opt.retry_max = 3;
  opt.min_wait = 1s;
  opt.max_wait = 5s;
  opt.sleep = waits.sleep();
  opt.logger = &log;
  retryhttp::Client client(opt);
  const std::string url = server.url() + "/x";
  auto res = client.Do(MustRequest("PUT", url, std::string("{}")));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Message(), "PUT " + url + " giving up after 4 attempt(s)");
  // The last outcome was an HTTP response, not a transport error, so the give-up error has no
  // cause.
  EXPECT_EQ(res.error().Cause(), nullptr);
  EXPECT_EQ(server.request_count(), 4u);
  EXPECT_EQ(waits.asked, (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s}));
  EXPECT_FALSE(log.lines().empty());
}

// With retry_max 0 the client makes exactly one attempt and never calls sleep.
TEST(RetryHttp, NoRetriesMeansOneAttempt) {
  FakeHttpServer server;
  server.SetDefault({500, "e"});
  Waits waits;
  retryhttp::Options opt;
  opt.retry_max = 0;
  opt.min_wait = 1ns;
  opt.max_wait = 2ns;
  opt.sleep = waits.sleep();
  retryhttp::Client client(opt);
  auto res = client.Do(MustRequest("GET", server.url() + "/"));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_TRUE(waits.asked.empty());
}

// The policy sees every outcome. When it declines to retry and returns an error, Do fails with
// that error even though a response arrived.
TEST(RetryHttp, PolicyDecidesAndItsErrorWins) {
  FakeHttpServer server;
  server.SetDefault({404, "missing"});
  retryhttp::Client plain;
  auto res = plain.Do(MustRequest("GET", server.url() + "/a"));
  ASSERT_TRUE(res.ok());  // the default policy does not retry a 404
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "missing");

  retryhttp::Options opt;
  opt.retry_policy = [](const retryhttp::Context&, const retryhttp::Response* r, const retryhttp::Error*) {
    return retryhttp::Decision{false, retryhttp::Error(base::Sprintf("policy saw %d", r->status))};
  };
  auto failed = retryhttp::Client(opt).Do(MustRequest("GET", server.url() + "/a"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "policy saw 404");
}

// The server is destroyed at the end of the block, so connecting to its URL fails and every
// attempt is a transport error. With retry_max 2 the policy runs 3 times, each time with a null
// response.
TEST(RetryHttp, TransportErrorsAreRetriedAndReportedInTheGiveUp) {
  std::string url;
  {
    FakeHttpServer gone;  // a port that was just free: nothing listens there now
    url = gone.url() + "/x";
  }
  Waits waits;
  int seen = 0;
  retryhttp::Options opt;
  opt.retry_max = 2;
  opt.sleep = waits.sleep();
  opt.retry_policy = [&](const retryhttp::Context&, const retryhttp::Response* r, const retryhttp::Error* e) {
    EXPECT_EQ(r, nullptr);
    EXPECT_NE(e, nullptr);
    ++seen;
    return retryhttp::Decision{true, base::Wrap(*e, "policy")};
  };
  auto res = retryhttp::Client(opt).Do(MustRequest("GET", url));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(seen, 3);
  const std::string& msg = res.error().Message();
  // rfind(prefix, 0) == 0 tests a prefix. The message chains the give-up text, the policy's wrap
  // and the transport error.
  EXPECT_EQ(msg.rfind("GET " + url + " giving up after 3 attempt(s): policy: GET \"" + url + "\": ", 0), 0u) << msg;
  ASSERT_NE(res.error().Cause(), nullptr);
  // The chain is give-up error, then the policy's wrap as Cause(), then the transport error as
  // Cause()->Cause().
  EXPECT_EQ(res.error().Cause()->Cause()->Message().rfind("GET \"" + url + "\": ", 0), 0u);
}

// The sleep ends the request's context during the first wait. Do then stops with "context
// canceled" and never makes a second request.
TEST(RetryHttp, EndedContextStopsRetrying) {
  FakeHttpServer server;
  server.SetDefault({503, ""});
  std::stop_source stop;
  retryhttp::Options opt;
  opt.retry_max = 5;
  opt.sleep = [&](std::chrono::nanoseconds, const std::stop_token&) { stop.request_stop(); };
  auto req = MustRequest("GET", server.url() + "/");
  req.context = retryhttp::Context(stop.get_token());
  auto res = retryhttp::Client(opt).Do(req);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Message(), "context canceled");
  EXPECT_EQ(server.request_count(), 1u);
}

// Backoff is min doubled attempt times and capped at max. For example, 1s at attempt 3 is 8s,
// while attempt 4 would be 16s and gives 15s. Attempt 200 must still give the cap. When min is
// above max, max wins.
TEST(RetryHttp, BackoffDoublesUpToTheMaximum) {
  const struct {
    std::chrono::nanoseconds min, max;
    int attempt;
    std::chrono::nanoseconds want;
  } cases[] = {
      {1s, 15s, 0, 1s}, {1s, 15s, 3, 8s}, {1s, 15s, 4, 15s}, {1s, 15s, 200, 15s},
      {1ns, 2ns, 0, 1ns}, {1ns, 2ns, 5, 2ns}, {3s, 2s, 0, 2s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retryhttp::Backoff(c.min, c.max, c.attempt), c.want) << c.attempt;
  }
}

// Valid URLs come back normalized. Spaces and non-ASCII bytes in the path are percent-encoded (ü
// as its UTF-8 bytes %C3%BC), existing escapes stay as they are, and the query and fragment are
// left untouched. Errors are matched by prefix only.
TEST(RetryHttp, NewRequestChecksMethodAndUrl) {
  const struct {
    const char* method;
    const char* url;
    const char* want_error_prefix;  // null: valid
    const char* want_url;
  } cases[] = {
      {"GET", "http://h/a b/ü", nullptr, "http://h/a%20b/%C3%BC"},
      {"GET", "https://h:8443/v2?x=%2F", nullptr, "https://h:8443/v2?x=%2F"},
      {"GET", "http://[::1]:80/a`b|c[d]?q=`x#f", nullptr, "http://[::1]:80/a%60b%7Cc[d]?q=`x#f"},
      {"BAD METHOD", "http://h/", "net/http: invalid method", nullptr},
      {"", "http://h/", "net/http: invalid method", nullptr},
      {"GET", "http://h/\n", "parse \"http://h/\\n\": net/url: invalid control character in URL", nullptr},
      {"GET", "http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\"", nullptr},
      {"GET", "http://h:99999/", "parse ", nullptr},
      {"GET", "no scheme", "parse ", nullptr},
  };
  for (const auto& c : cases) {
    auto r = retryhttp::NewRequest(c.method, c.url);
    if (!c.want_error_prefix) {
      ASSERT_TRUE(r.ok()) << c.url << ": " << r.error().Message();
      EXPECT_EQ(r->url, c.want_url);
    } else {
      ASSERT_FALSE(r.ok()) << c.url;
      EXPECT_EQ(r.error().Message().rfind(c.want_error_prefix, 0), 0u) << r.error().Message();
    }
  }
}

// The outcomes are saved in bools and checked only after the environment variables are unset, so a
// failing check cannot leave the proxy settings in place for other tests.
TEST(RetryHttp, ProxyFromTheEnvironmentButNotForLoopback) {
  FakeHttpServer proxy;
  FakeHttpServer direct;
  ::setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  ::setenv("NO_PROXY", "skip.example.test", 1);
  retryhttp::Options opt;
  opt.retry_max = 0;
  const retryhttp::Client client(opt);
  // The proxy fake answers 200 itself, so this succeeds even though the name api.example.test is
  // never resolved.
  const bool via_proxy = client.Do(MustRequest("GET", "http://api.example.test/v2/x")).ok();
  const bool skipped = client.Do(MustRequest("GET", "http://skip.example.test/v2/x")).ok();
  // A loopback address bypasses the proxy even though NO_PROXY does not list it.
  const bool loopback = client.Do(MustRequest("GET", direct.url() + "/y")).ok();
  opt.transport.proxy_from_environment = false;
  // With the environment ignored, the name must be resolved directly and the request fails.
  const bool off = retryhttp::Client(opt).Do(MustRequest("GET", "http://api.example.test/v2/z")).ok();
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("NO_PROXY");

  EXPECT_TRUE(via_proxy);
  EXPECT_FALSE(skipped) << "NO_PROXY names it: resolved directly, and the name does not exist";
  EXPECT_TRUE(loopback);
  EXPECT_FALSE(off);
  const auto got = proxy.requests();
  ASSERT_EQ(got.size(), 1u);
  // A proxied request carries the absolute URL as its target.
  EXPECT_EQ(got[0].target, "http://api.example.test/v2/x");
  EXPECT_EQ(direct.request_count(), 1u);
}

// Answers one request on a unix-domain socket and keeps its request head.
class UnixSocketServer {
 public:
  // Binds a socket file inside a fresh temporary directory and accepts a single connection on a
  // background thread.
  UnixSocketServer() {
    char dir[] = "/tmp/retryhttp-test-XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/trap.sock";
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 1), 0);
    thread_ = std::thread([this] {
      // The destructor's shutdown makes accept fail when no client ever connected, so the thread
      // returns.
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char buf[1024];
      // Reads only up to the blank line that ends the head; any body is not read.
      while (got.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      head_ = got;
      // The Content-Length of 12 is the byte length of {"stats":12}.
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nConnection: close\r\n\r\n{\"stats\":12}";
      (void)!write(c, reply.data(), reply.size());
      close(c);
    });
  }
  // Shuts the socket down before the join, so a thread still blocked in accept can exit. The
  // socket file and directory are removed afterwards.
  ~UnixSocketServer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }
  // The join guarantees the thread has written head_ before it is read. The no-op thread left
  // behind keeps the destructor's join valid.
  std::string head() {
    thread_.join();
    thread_ = std::thread([] {});
    return head_;
  }

 private:
  std::string dir_, path_, head_;
  int fd_ = -1;
  std::thread thread_;
};

// The host in the http+unix URL is sent only as the Host header. The connection goes to the
// configured socket path.
TEST(RetryHttp, UnixSocketTransport) {
  UnixSocketServer server;
  retryhttp::Options opt;
  opt.transport.unix_socket_path = server.path();
  auto res = retryhttp::Client(opt).Do(MustRequest("PUT", "http+unix://tarvisol-agent/write/abc", std::string("{}")));
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"stats":12})");
  const std::string head = server.head();
  EXPECT_EQ(head.rfind("PUT /write/abc HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Host: tarvisol-agent\r\n"), std::string::npos) << head;
}

// One attempt, no waits: the outcome of a single TLS handshake.
retryhttp::Result<retryhttp::Response> GetOnce(const std::string& url, std::optional<retryhttp::TLSSettings> tls) {
  retryhttp::Options opt;
  opt.retry_max = 0;
  opt.transport.tls = std::move(tls);
  return retryhttp::Client(opt).Do(MustRequest("GET", url + "/secure"));
}

// The same server is reached with several trust settings. Only the one naming the signing CA
// completes a handshake.
TEST(RetryHttpTLS, TrustsTheGivenRootsOnly) {
  const auto pki = testing_pki::MakeTestPki({"localhost"}, /*loopback_ip=*/true);
  FakeHttpServer server(pki.cert_pem, pki.key_pem);
  ASSERT_EQ(server.url().rfind("https://", 0), 0u);

  retryhttp::TLSSettings trust;
  trust.ca_pem = pki.ca_pem;
  auto ok = GetOnce(server.url(), trust);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->status, 200);

  // The system roots do not know the test CA, and text without certificates trusts
  // nothing.
  EXPECT_FALSE(GetOnce(server.url(), retryhttp::TLSSettings{}).ok());
  EXPECT_FALSE(GetOnce(server.url(), std::nullopt).ok());
  retryhttp::TLSSettings junk;
  junk.ca_pem = "not a certificate";
  EXPECT_FALSE(GetOnce(server.url(), junk).ok());
  const auto other = testing_pki::MakeTestPki({"localhost"}, true);
  retryhttp::TLSSettings wrong_ca;
  wrong_ca.ca_pem = other.ca_pem;
  EXPECT_FALSE(GetOnce(server.url(), wrong_ca).ok());
  // Failed handshakes never deliver a request, so only the one trusted request was recorded.
  EXPECT_EQ(server.request_count(), 1u);
}

// The certificate has no IP entry, but the URL names 127.0.0.1. Verification therefore passes only
// when server_name supplies the certificate's DNS name.
TEST(RetryHttpTLS, ExpectedServerNameReplacesTheURLHost) {
  // A broker reached by address whose certificate carries only its name.
  const auto pki = testing_pki::MakeTestPki({"broker-1.example.test"}, /*loopback_ip=*/false);
  FakeHttpServer server(pki.cert_pem, pki.key_pem);
  retryhttp::TLSSettings tls;
  tls.ca_pem = pki.ca_pem;
  EXPECT_FALSE(GetOnce(server.url(), tls).ok()) << "the address is not in the certificate";
  tls.server_name = "broker-1.example.test";
  auto ok = GetOnce(server.url(), tls);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  tls.server_name = "broker-2.example.test";
  EXPECT_FALSE(GetOnce(server.url(), tls).ok());
  EXPECT_EQ(server.request_count(), 1u);
}

// One const client is shared by four threads. The handler fails the first arrival of each distinct
// body with 503, so each of the 20 requests takes two attempts. Sleep does nothing, so retries
// follow at once.
TEST(RetryHttp, ConcurrentRequestsShareOneClient) {
  FakeHttpServer server;
  std::atomic<int> calls{0};
  std::mutex seen_mu;
  std::set<std::string> seen;
  server.SetHandler([&](const testing_http::RecordedRequest& r) {
    // Each body fails once, so retries run in parallel too.
    calls.fetch_add(1);
    std::lock_guard lock(seen_mu);
    return seen.insert(r.body).second ? ScriptedResponse{503, "again"} : ScriptedResponse{200, r.body};
  });
  Lines log;
  std::atomic<int> hooks{0};
  retryhttp::Options opt;
  opt.retry_max = 10;
  opt.sleep = [](std::chrono::nanoseconds, const std::stop_token&) {};
  opt.logger = &log;
  opt.attempt_hook = [&](base::PrintLogger*, const retryhttp::Request&, int) { hooks.fetch_add(1); };
  const retryhttp::Client client(opt);
  constexpr int kThreads = 4, kEach = 5;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string body = base::Sprintf("%d-%d", t, i);
        auto res = client.Do(MustRequest("POST", server.url() + "/c", body));
        if (res.ok() && res->status == 200 && res->body == body) ok.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  // The hook fires once per attempt that reached the server, so hook and handler counts match.
  EXPECT_EQ(hooks.load(), calls.load());
}

}  // namespace
