/*
 * Serves HTTP/1.x, with TLS when a certificate is given, from one io_context run by a pool of
 * threads. Start sets up TLS and binds the acceptor, spawns the Accept coroutine, then starts the
 * threads. Accept gives each connection its own strand and spawns Connection, which does the
 * handshake if needed and passes the stream to Serve. Serve handles one request after another on
 * that connection: it reads the header, drains the body in 16 KiB pieces while hashing it, then
 * answers with either a chunked stream or a JSON echo. The atomic answered counter is shared by
 * all threads.
 */
#include "demo/backend/backend.h"

#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>

namespace demo {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
// Completion token that hands back the error code as the first tuple element instead of throwing,
// so each failed read or write ends the coroutine through a plain check.
constexpr auto use_nothrow = net::as_tuple(net::use_awaitable);

// Writes the 16 digits from the last one back and keeps leading zeros, so 0xab gives
// "00000000000000ab" and every hash has a fixed width.
std::string Hex64(uint64_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) s[static_cast<size_t>(i)] = kHex[v & 0xf];
  return s;
}

}  // namespace

struct Backend::Impl {
  BackendOptions opts;
  net::io_context ioc;
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{ioc};
  std::vector<std::thread> threads;
  // Atomic because the pool threads increment it while requests() may read it from any thread.
  std::atomic<uint64_t> answered{0};

  template <class Stream>
  net::awaitable<void> Serve(Stream& stream) {
    beast::flat_buffer buffer;
    // One buffer per connection: it receives body pieces and, for streamed answers, holds the "x"
    // bytes that are sent.
    char body[16 * 1024];
    while (true) {
      // A new parser for each request, while buffer keeps bytes already read beyond the previous
      // message.
      http::request_parser<http::buffer_body> p;
      // No size limit, since the body is only counted and hashed, never stored.
      p.body_limit(boost::none);
      auto [ec, n] = co_await http::async_read_header(stream, buffer, p, use_nothrow);
      if (ec) co_return;
      // FNV-1a offset basis: an empty body hashes to cbf29ce484222325.
      uint64_t bytes = 0, fnv = 0xcbf29ce484222325ull;
      while (!p.is_done()) {
        p.get().body().data = body;
        p.get().body().size = sizeof body;
        auto [rec, rn] = co_await http::async_read(stream, buffer, p, use_nothrow);
        // need_buffer only means the 16 KiB window is full, so the loop continues with a fresh
        // window.
        if (rec == http::error::need_buffer) rec = {};
        if (rec) co_return;
        // The parser lowers body().size by what it wrote, so the difference is this round's byte
        // count.
        const size_t got = sizeof body - p.get().body().size;
        for (size_t i = 0; i < got; ++i) fnv = (fnv ^ static_cast<unsigned char>(body[i])) * 0x100000001b3ull;
        bytes += got;
      }
      const auto& req = p.get();
      const std::string target(req.target());
      const size_t q = target.find('?');
      const std::string query = q == std::string::npos ? "" : target.substr(q + 1);
      const bool keep = req.keep_alive();

      uint64_t stream_bytes = 0;
      bool streaming = false;
      // Splits the query on '&'; the <= lets the last or an empty piece be seen. A later stream=
      // overrides an earlier one, and a non-numeric value gives 0. For example, "a=1&stream=40000"
      // sets stream_bytes to 40000.
      for (size_t pos = 0; pos <= query.size();) {
        const size_t amp = std::min(query.find('&', pos), query.size());
        const std::string kv = query.substr(pos, amp - pos);
        if (kv.rfind("stream=", 0) == 0) {
          streaming = true;
          stream_bytes = std::strtoull(kv.c_str() + 7, nullptr, 10);
        }
        pos = amp + 1;
      }
      ++answered;
      if (streaming) {
        http::response<http::buffer_body> res{http::status::ok, 11};
        res.set(http::field::content_type, "application/octet-stream");
        res.chunked(true);
        res.keep_alive(keep);
        http::response_serializer<http::buffer_body> sr{res};
        auto [hec, hn] = co_await http::async_write_header(stream, sr, use_nothrow);
        if (hec) co_return;
        std::memset(body, 'x', sizeof body);
        // 40000 bytes go out as 16384, 16384 and 7232, the last with more false. A count of 0
        // sends one empty piece with more false, so only the chunk terminator follows.
        while (!sr.is_done()) {
          const size_t piece = static_cast<size_t>(std::min<uint64_t>(stream_bytes, sizeof body));
          stream_bytes -= piece;
          res.body().data = piece ? body : nullptr;
          res.body().size = piece;
          res.body().more = stream_bytes > 0;
          auto [wec, wn] = co_await http::async_write(stream, sr, use_nothrow);
          // need_buffer here asks for the next piece, not a failure.
          if (wec == http::error::need_buffer) wec = {};
          if (wec) co_return;
        }
      } else {
        nlohmann::json headers = nlohmann::json::array();
        for (const auto& h : req) headers.push_back({std::string(h.name_string()), std::string(h.value())});
        const size_t path_end = target.find('?');
        nlohmann::json j = {{"backend", opts.name},
                            {"method", std::string(req.method_string())},
                            {"target", target},
                            {"path", target.substr(0, path_end)},
                            {"query", query},
                            {"version", req.version() == 10 ? "HTTP/1.0" : "HTTP/1.1"},
                            {"headers", headers},
                            {"body_bytes", bytes},
                            {"body_fnv", Hex64(fnv)}};
        http::response<http::string_body> res{http::status::ok, 11};
        res.set(http::field::content_type, "application/json");
        res.keep_alive(keep);
        res.body() = j.dump() + "\n";
        res.prepare_payload();
        auto [wec, wn] = co_await http::async_write(stream, res, use_nothrow);
        if (wec) co_return;
      }
      // Without keep-alive the coroutine ends and the socket closes on return.
      if (!keep) co_return;
    }
  }

  net::awaitable<void> Connection(tcp::socket socket) {
    if (tls) {
      beast::ssl_stream<tcp::socket> s(std::move(socket), *tls);
      auto [ec] = co_await s.async_handshake(ssl::stream_base::server, use_nothrow);
      if (!ec) co_await Serve(s);
    } else {
      co_await Serve(socket);
      beast::error_code ec;
      // Half-closes the sending side so the client sees the end of the answers; errors are
      // ignored.
      socket.shutdown(tcp::socket::shutdown_send, ec);
    }
  }

  net::awaitable<void> Accept() {
    while (true) {
      // A strand per socket keeps one connection's steps from running at once on different pool
      // threads.
      auto [ec, socket] = co_await acceptor.async_accept(net::make_strand(ioc), use_nothrow);
      // An accept error ends the loop, and no later connections are taken.
      if (ec) co_return;
      auto ex = socket.get_executor();
      net::co_spawn(ex, Connection(std::move(socket)), net::detached);
    }
  }
};

base::Result<std::unique_ptr<Backend>, std::string> Backend::Start(BackendOptions opts) {
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(opts);
  try {
    // Only cert_pem decides on TLS; key_pem must then hold the matching PEM key.
    if (!impl->opts.cert_pem.empty()) {
      impl->tls.emplace(ssl::context::tls_server);
      impl->tls->use_certificate_chain(net::buffer(impl->opts.cert_pem));
      impl->tls->use_private_key(net::buffer(impl->opts.key_pem), ssl::context::pem);
    }
    const std::string& listen = impl->opts.listen;
    // rfind splits "[::1]:8080" at the port's colon; the brackets are stripped next, and an empty
    // host binds 0.0.0.0.
    const size_t colon = listen.rfind(':');
    if (colon == std::string::npos) return base::Err("listen address without port: " + listen);
    std::string host = listen.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    tcp::resolver resolver(impl->ioc);
    auto results = resolver.resolve(host.empty() ? "0.0.0.0" : host, listen.substr(colon + 1));
    // Only the first resolved endpoint is used.
    const tcp::endpoint ep = results.begin()->endpoint();
    impl->acceptor.open(ep.protocol());
    impl->acceptor.set_option(net::socket_base::reuse_address(true));
    impl->acceptor.bind(ep);
    impl->acceptor.listen(net::socket_base::max_listen_connections);
  } catch (const std::exception& e) {
    return base::Err(std::string(e.what()));
  }
  net::co_spawn(impl->ioc, impl->Accept(), net::detached);
  // At least one thread, even when threads is 0.
  for (unsigned i = 0; i < std::max(1u, impl->opts.threads); ++i) {
    impl->threads.emplace_back([p = impl.get()] { p->ioc.run(); });
  }
  return std::unique_ptr<Backend>(new Backend(std::move(impl)));
}

Backend::Backend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Backend::~Backend() {
  // stop makes each run() return, and the joins finish every thread before Impl is destroyed.
  impl_->ioc.stop();
  for (auto& t : impl_->threads) t.join();
}

// Reads the bound endpoint, so a listen port of 0 reports the port actually picked.
uint16_t Backend::port() const { return impl_->acceptor.local_endpoint().port(); }
uint64_t Backend::requests() const { return impl_->answered; }

}  // namespace demo
