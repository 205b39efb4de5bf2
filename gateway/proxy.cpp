#include "gateway/proxy.h"

#include <sys/socket.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <ctime>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "orvex/lib/text_logger.h"

namespace gateway {

Gen gen(2);

const URL& getRandomURL(const std::vector<URL>& pool) { return pool[gen.Next() % pool.size()]; }

namespace {

namespace ssl = net::ssl;
constexpr auto use_nothrow = net::as_tuple(net::use_awaitable);
constexpr auto kDialLimit = std::chrono::milliseconds(100);
constexpr auto kHandshakeLimit = std::chrono::milliseconds(100);
constexpr size_t kBodyBuffer = 16 * 1024;
constexpr uint32_t kResponseHeaderLimit = 256 * 1024;

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

using TcpStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// One connection to a Grafana server, plain or TLS.
struct Upstream {
  std::unique_ptr<TcpStream> plain;
  std::unique_ptr<TlsStream> tls;
  beast::flat_buffer buffer;

  tcp::socket& socket() { return tls ? beast::get_lowest_layer(*tls).socket() : plain->socket(); }
  // An idle HTTP connection has nothing to read; anything there (an end, an alert) means
  // the server gave up on it.
  bool StillUsable() {
    if (buffer.size() != 0) return false;
    char c;
    const ssize_t n = ::recv(socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

// Idle connections filed under the director's destination ("scheme://address"), one
// set per I/O thread: a connection's socket belongs to the thread that opened it, and a
// request only takes connections of its own thread.
class ConnPool {
 public:
  explicit ConnPool(size_t max_per_key) : max_(max_per_key) {}

  std::unique_ptr<Upstream> Take(const void* thread, size_t dest) {
    while (true) {
      std::unique_ptr<Upstream> c;
      {
        std::lock_guard lock(mu_);
        auto it = idle_.find(Slot{thread, dest});
        if (it == idle_.end() || it->second.empty()) return nullptr;
        c = std::move(it->second.back());
        it->second.pop_back();
      }
      if (c->StillUsable()) return c;
    }
  }

  void Put(const void* thread, size_t dest, std::unique_ptr<Upstream> c) {
    std::lock_guard lock(mu_);
    auto& list = idle_[Slot{thread, dest}];
    if (list.size() < max_) list.push_back(std::move(c));
  }

 private:
  struct Slot {
    const void* thread;
    size_t dest;
    bool operator==(const Slot&) const = default;
  };
  struct SlotHash {
    size_t operator()(const Slot& s) const { return std::hash<const void*>()(s.thread) * 31 + s.dest; }
  };
  size_t max_;
  std::mutex mu_;  // held for a lookup only; threads rarely meet here
  std::unordered_map<Slot, std::vector<std::unique_ptr<Upstream>>, SlotHash> idle_;
};

// What went wrong in one exchange with a Grafana server.
enum class Stage { None, Send, ClientBody, ReadHead, ClientWrite, UpstreamBody };
struct Outcome {
  Stage stage = Stage::None;
  std::string err;
  bool reusable = false;
};

bool IsIPAddress(std::string_view host) {
  beast::error_code ec;
  net::ip::make_address(std::string(host), ec);
  return !ec;
}

}  // namespace

struct BackendProxy::Impl {
  Impl(std::shared_ptr<orvex::Logger> l, std::vector<URL> p, ProxyOptions o)
      : log(std::move(l)), pool(std::move(p)), opts(std::move(o)), errlog(log), conns(opts.max_idle_per_host) {
    // Each member's destination as the transport files it; members that name the same
    // one share their idle connections.
    for (size_t i = 0; i < pool.size(); ++i) {
      Destination d;
      d.addr = CanonicalAddr(pool[i].scheme, pool[i].host);
      d.id = i;
      for (size_t j = 0; j < i; ++j) {
        if (pool[j].scheme == pool[i].scheme && dests[j].addr == d.addr) {
          d.id = dests[j].id;
          break;
        }
      }
      dests.push_back(std::move(d));
    }
    tls.set_default_verify_paths();
    if (!opts.extra_ca_pem.empty()) {
      beast::error_code ec;
      tls.add_certificate_authority(net::buffer(opts.extra_ca_pem), ec);
      if (ec) log->Warnf("proxy: extra certificate authority not loaded: %s", ec.message());
    }
    tls.set_verify_mode(ssl::verify_peer);
  }

  // The reverse proxy's own failure line, as a standard logger would write it: local
  // date and time first. It becomes one info entry through the line writer.
  void ProxyError(std::string_view err) {
    const time_t now = std::time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    char stamp[32];
    const size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string line(stamp, n);
    line.append("http: proxy error: ");
    line.append(err);
    line.push_back('\n');
    errlog.Write(line);
  }

  net::awaitable<std::unique_ptr<Upstream>> Dial(std::string_view id, const std::string& to);
  net::awaitable<std::string> Handshake(Upstream& c, std::string_view server_name);
  template <class Stream>
  net::awaitable<Outcome> Exchange1(Stream& up, beast::flat_buffer& upbuf, Exchange& ex, char* buf);

  struct Destination {
    std::string addr;  // host:port, the scheme's port filled in
    size_t id;         // the first member with the same scheme and address
  };

  std::shared_ptr<orvex::Logger> log;
  std::vector<URL> pool;
  std::vector<Destination> dests;  // one per member
  ProxyOptions opts;
  orvex::LineWriter errlog;
  ConnPool conns;
  ssl::context tls{ssl::context::tls_client};
};

// Opens a connection to a member of the pool's own choosing, whatever address the
// transport asked for (`to`, only logged).
net::awaitable<std::unique_ptr<Upstream>> BackendProxy::Impl::Dial(std::string_view id, const std::string& to) {
  if (!pool.empty()) {
    const URL& member = getRandomURL(pool);
    const std::string& host = member.host;
    const auto start = std::chrono::steady_clock::now();
    std::string err;
    auto c = std::make_unique<Upstream>();
    c->plain = std::make_unique<TcpStream>(co_await net::this_coro::executor);
    if (auto hp = SplitHostPort(host); !hp) {
      err = "dial tcp: " + hp.error();
    } else {
      std::vector<tcp::endpoint> eps;
      beast::error_code ec;
      const auto ip = net::ip::make_address(std::string(hp->host), ec);
      if (!ec) {
        unsigned long port = 0;
        const auto r = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
        if (r.ec != std::errc() || r.ptr != hp->port.data() + hp->port.size() || port > 65535) {
          err = "dial tcp: lookup tcp/" + std::string(hp->port) + ": unknown port";
        } else {
          eps.emplace_back(ip, static_cast<unsigned short>(port));
        }
      } else {
        // A name: resolve within the same time limit. The timer cancels a slow lookup.
        tcp::resolver resolver(co_await net::this_coro::executor);
        net::steady_timer timer(co_await net::this_coro::executor, kDialLimit);
        timer.async_wait([&resolver](beast::error_code tec) {
          if (!tec) resolver.cancel();
        });
        auto [rec, results] =
            co_await resolver.async_resolve(std::string(hp->host), std::string(hp->port), use_nothrow);
        timer.cancel();
        if (rec == net::error::operation_aborted) {
          err = "dial tcp: lookup " + std::string(hp->host) + ": i/o timeout";
        } else if (rec) {
          err = "dial tcp: lookup " + std::string(hp->host) + ": " + LowerFirst(rec.message());
        } else {
          for (const auto& r : results) eps.push_back(r.endpoint());
        }
      }
      if (err.empty()) {
        const auto left = kDialLimit - (std::chrono::steady_clock::now() - start);
        c->plain->expires_after(std::max<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(1)));
        auto [cec, ep] = co_await c->plain->async_connect(eps, use_nothrow);
        c->plain->expires_never();
        if (cec == beast::error::timeout) {
          err = "dial tcp " + host + ": i/o timeout";
        } else if (cec) {
          err = "dial tcp " + host + ": connect: " + LowerFirst(cec.message());
        }
      }
    }
    if (err.empty()) {
      beast::error_code ec;
      c->plain->socket().set_option(tcp::no_delay(true), ec);
      log->Write(orvex::Level::Info, "servicing via", {{"id", id}, {"host", host}, {"to", to}});
      co_return c;
    }
    log->Write(orvex::Level::Warn, "error dialing", {{"id", id}, {"host", host}, {"to", to}, {"err", err}});
  }
  log->Write(orvex::Level::Warn, "not servicing", {{"id", id}, {"to", to}, {"err", "service down"}});
  co_return nullptr;
}

// TLS over a fresh connection, named and verified after the director's host.
net::awaitable<std::string> BackendProxy::Impl::Handshake(Upstream& c, std::string_view server_name) {
  c.tls = std::make_unique<TlsStream>(std::move(*c.plain), tls);
  c.plain.reset();
  const std::string name(server_name);
  if (!IsIPAddress(name)) SSL_set_tlsext_host_name(c.tls->native_handle(), name.c_str());
  c.tls->set_verify_callback(ssl::host_name_verification(name));
  beast::get_lowest_layer(*c.tls).expires_after(kHandshakeLimit);
  auto [ec] = co_await c.tls->async_handshake(ssl::stream_base::client, use_nothrow);
  beast::get_lowest_layer(*c.tls).expires_never();
  if (ec == beast::error::timeout) co_return "net/http: TLS handshake timeout";
  if (ec) co_return "tls: " + LowerFirst(ec.message());
  co_return std::string();
}

// Sends the prepared request with its body, then relays the answer to the client.
template <class Stream>
net::awaitable<Outcome> BackendProxy::Impl::Exchange1(Stream& up, beast::flat_buffer& upbuf, Exchange& ex,
                                                      char* buf) {
  auto& req = ex.request();
  auto& parser = ex.parser();
  {
    http::request_serializer<http::buffer_body> sr(req);
    auto [ec, n] = co_await http::async_write_header(up, sr, use_nothrow);
    if (ec) co_return Outcome{Stage::Send, LowerFirst(ec.message())};
    while (!sr.is_done()) {
      if (!parser.is_done()) {
        beast::error_code cec;
        const size_t got = co_await ex.ReadBody(buf, kBodyBuffer, cec);
        if (cec) co_return Outcome{Stage::ClientBody, "reading the request body: " + LowerFirst(cec.message())};
        req.body().data = buf;
        req.body().size = got;
        req.body().more = !parser.is_done();
      } else {
        req.body().data = nullptr;
        req.body().size = 0;
        req.body().more = false;
      }
      auto [wec, wn] = co_await http::async_write(up, sr, use_nothrow);
      if (wec == http::error::need_buffer) wec = {};
      if (wec) co_return Outcome{Stage::Send, LowerFirst(wec.message())};
    }
  }

  const bool head = req.method() == http::verb::head;
  std::optional<http::response_parser<http::buffer_body>> rp;
  while (true) {
    rp.emplace();
    rp->header_limit(kResponseHeaderLimit);
    rp->body_limit(boost::none);
    if (head) rp->skip(true);
    auto [ec, n] = co_await http::async_read_header(up, upbuf, *rp, use_nothrow);
    if (ec) co_return Outcome{Stage::ReadHead, LowerFirst(ec.message())};
    const unsigned status = rp->get().result_int();
    if (status == 101) co_return Outcome{Stage::ReadHead, "unexpected protocol switch"};
    if (status >= 100 && status < 200) continue;  // interim answers are not relayed
    break;
  }

  auto& res = rp->get();
  const unsigned status = res.result_int();
  const bool upstream_keep = res.keep_alive() && !rp->need_eof();
  RemoveHopByHop(res);
  const bool client10 = ex.version() == 10;
  const bool bodiless = head || status == 204 || status == 304;
  if (!bodiless && !rp->content_length()) {
    if (client10) {
      ex.set_keep_alive(false);  // the end of the body is the end of the connection
    } else {
      res.chunked(true);
    }
  }
  const bool keep = ex.keep_alive();
  if (!keep) {
    res.set(http::field::connection, "close");
  } else if (client10) {
    res.set(http::field::connection, "keep-alive");
  }
  res.version(11);

  // The head goes out with the first piece of the body (usually all of it, already read
  // with the head): one write to the client for a small answer.
  http::response_serializer<http::buffer_body> rs(res);
  ex.response_started = true;
  while (!rs.is_done()) {
    if (!rp->is_done()) {
      size_t got = 0;
      while (got == 0 && !rp->is_done()) {
        res.body().data = buf;
        res.body().size = kBodyBuffer;
        auto [ec, n] = co_await http::async_read_some(up, upbuf, *rp, use_nothrow);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) co_return Outcome{Stage::UpstreamBody, LowerFirst(ec.message())};
        got = kBodyBuffer - res.body().size;
      }
      res.body().data = got ? buf : nullptr;
      res.body().size = got;
      res.body().more = !rp->is_done();
    } else {
      res.body().data = nullptr;
      res.body().size = 0;
      res.body().more = false;
    }
    auto [wec, wn] = co_await http::async_write(ex.socket(), rs, use_nothrow);
    if (wec == http::error::need_buffer) wec = {};
    if (wec) co_return Outcome{Stage::ClientWrite, LowerFirst(wec.message())};
  }
  ex.response_done = true;
  co_return Outcome{Stage::None, std::string(), upstream_keep && rp->is_done()};
}

BackendProxy::BackendProxy(std::shared_ptr<orvex::Logger> log, std::vector<URL> pool, ProxyOptions opts)
    : impl_(std::make_unique<Impl>(std::move(log), std::move(pool), std::move(opts))) {}

BackendProxy::~BackendProxy() = default;

net::awaitable<void> BackendProxy::Serve(Exchange& ex) { co_await Forward(ex, HeaderEdits{}); }

net::awaitable<void> BackendProxy::Forward(Exchange& ex, const HeaderEdits& edits) {
  Impl& p = *impl_;
  auto& req = ex.request();
  const std::string_view id = getID(ex.ctx);

  // The director: a random member's scheme and host; path, query and Host stay.
  const URL* member = nullptr;
  size_t member_index = 0;
  // The target as sent in origin form; rebuilt from the path and query otherwise.
  std::string rebuilt;
  std::string_view target = req.target();
  if (ex.target().raw_path.data() != target.data()) {
    rebuilt.assign(ex.target().raw_path);
    if (ex.target().has_query) {
      rebuilt.push_back('?');
      rebuilt.append(ex.target().raw_query);
    }
    target = rebuilt;
  }
  if (!p.pool.empty()) {
    if (HasGrafanaPrefix(ex.target().path)) {
      member = &getRandomURL(p.pool);
      member_index = static_cast<size_t>(member - p.pool.data());
    }
    std::string to;
    if (member) {
      to.reserve(member->scheme.size() + 3 + member->host.size() + target.size());
      to.append(member->scheme).append("://").append(member->host);
    }
    to.append(target);
    p.log->Write(orvex::Level::Info, "grafana rewrite", {{"id", id}, {"from", ex.target().path}, {"to", to}});
  }
  const std::string_view scheme = member ? std::string_view(member->scheme) : std::string_view();

  // The outgoing request: the incoming one, hop-by-hop headers gone, the client's address
  // added, then the gate's own changes.
  const bool chunked = req.chunked();
  if (!ex.target().host.empty() && req.count(http::field::host) == 0) req.set(http::field::host, ex.target().host);
  RemoveHopByHop(req);
  if (!ex.client_ip().empty()) {
    std::string xff;
    const auto [first, last] = req.equal_range("X-Forwarded-For");
    for (auto h = first; h != last; ++h) {
      xff.append(h->value());
      xff += ", ";
    }
    xff += ex.client_ip();
    req.set("X-Forwarded-For", xff);
  }
  for (std::string_view name : edits.remove) req.erase(name);
  for (const auto& [name, value] : edits.set) req.set(name, value);
  if (target.data() == rebuilt.data()) req.target(target);
  req.version(11);
  if (chunked) req.chunked(true);

  const auto fail = [&](std::string_view err) -> net::awaitable<void> {
    p.ProxyError(err);
    if (!ex.response_started) co_await ex.Answer(http::status::bad_gateway);
  };
  if (scheme != "http" && scheme != "https") {
    co_await fail("unsupported protocol scheme " + base::Quote(scheme));
    co_return;
  }

  const Impl::Destination& dest = p.dests[member_index];
  const void* thread = &net::query(co_await net::this_coro::executor, net::execution::context);
  // The body buffer is written before it is read: no need to clear it.
  auto buf = std::make_unique_for_overwrite<char[]>(kBodyBuffer);
  const bool has_body = !ex.parser().is_done();
  for (int attempt = 0;; ++attempt) {
    auto conn = p.conns.Take(thread, dest.id);
    const bool reused = conn != nullptr;
    if (!conn) {
      conn = co_await p.Dial(id, dest.addr);
      if (!conn) {
        co_await fail("services down");
        co_return;
      }
      if (scheme == "https") {
        if (std::string err = co_await p.Handshake(*conn, HostName(member->host)); !err.empty()) {
          co_await fail(err);
          co_return;
        }
      }
    }
    // (Not a conditional expression: GCC 12 mishandles co_await inside one.)
    Outcome out;
    if (conn->tls) {
      out = co_await p.Exchange1(*conn->tls, conn->buffer, ex, buf.get());
    } else {
      out = co_await p.Exchange1(*conn->plain, conn->buffer, ex, buf.get());
    }
    if (out.stage == Stage::None) {
      if (out.reusable) p.conns.Put(thread, dest.id, std::move(conn));
      co_return;
    }
    // A kept connection the server closed meanwhile: a request without a body can go
    // again, once, on a new connection.
    if (reused && !has_body && attempt == 0 && (out.stage == Stage::Send || out.stage == Stage::ReadHead)) continue;
    if (out.stage == Stage::ClientWrite || out.stage == Stage::UpstreamBody) {
      // The answer had begun: all that is left is to end the client's connection.
      if (out.stage == Stage::UpstreamBody) p.ProxyError(out.err);
      co_return;
    }
    if (out.stage == Stage::ClientBody) {
      p.ProxyError(out.err);
      if (!ex.response_started) co_await ex.Answer(http::status::bad_request);
      co_return;
    }
    co_await fail(out.err);
    co_return;
  }
}

std::shared_ptr<BackendProxy> newBackendProxy(std::shared_ptr<orvex::Logger> log, std::vector<URL> pool,
                                              ProxyOptions opts) {
  return std::make_shared<BackendProxy>(std::move(log), std::move(pool), std::move(opts));
}

}  // namespace gateway
