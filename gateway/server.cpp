/*
 * Runs an HTTP/1.1 server over one io_context per worker thread: a coroutine on the first worker
 * binds the listener and deals accepted connections to the workers in turn, and each connection
 * runs a loop that reads a request head, checks it and hands an Exchange to the handler while the
 * connection stays alive. Exchange lets the handler stream the request body into its own buffer
 * and send a bare status answer. Live sessions sit in a linked list under mu_ with a count, so
 * Shutdown can cancel the idle ones and wait for every session to end and for the accept loop to
 * record why it stopped.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>

#include <cctype>

#include "gateway/http.h"

namespace gateway {

std::string_view getID(const RequestContext& ctx) { return ctx.id; }

namespace {

constexpr auto use_nothrow = net::as_tuple(net::use_awaitable);

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// A response head with an empty body, written straight to the socket. A 1.0 client that keeps the
// connection gets an explicit keep-alive, since 1.0 closes by default; for example (400, false,
// 11) gives "HTTP/1.1 400 Bad Request", "Content-Length: 0" and "Connection: close".
std::string BareAnswerText(http::status st, bool keep_alive, unsigned client_version) {
  std::string out = "HTTP/1.1 ";
  out += std::to_string(static_cast<unsigned>(st));
  out += ' ';
  out += http::obsolete_reason(st);
  out += "\r\nContent-Length: 0\r\n";
  if (!keep_alive) {
    out += "Connection: close\r\n";
  } else if (client_version == 10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return out;
}

// Empty when the peer address cannot be read. An IPv4 client reaching the dual-stack IPv6 listener
// shows up as an IPv4-mapped address and is reported in plain IPv4 form.
std::string ClientIP(const tcp::socket& socket) {
  beast::error_code ec;
  auto addr = socket.remote_endpoint(ec).address();
  if (ec) return std::string();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6()).to_string();
  }
  return addr.to_string();
}

// Compares the error's category with that of Beast's HTTP errors, telling a malformed request
// apart from a socket failure such as a reset.
bool IsHttpError(const beast::error_code& ec) {
  return &ec.category() == &http::make_error_code(http::error::bad_target).category();
}

}  // namespace

Exchange::Exchange(tcp::socket& socket, beast::flat_buffer& buffer, Parser& parser, Target target,
                   std::string client_ip, const std::atomic<bool>& draining)
    : socket_(socket),
      buffer_(buffer),
      parser_(parser),
      target_(std::move(target)),
      client_ip_(std::move(client_ip)),
      draining_(draining),
      keep_alive_(parser.get().keep_alive()),
      version_(parser.get().version()) {}

// Streams body bytes into the caller's buffer through the parser's buffer_body and returns 0 only
// at the end of the body or on error, with ec set. The first call answers an HTTP/1.1 "Expect:
// 100-continue" with the interim 100 before reading; continue_sent_ is set even when no Expect
// header is present, so the header is checked once.
net::awaitable<size_t> Exchange::ReadBody(char* buf, size_t size, beast::error_code& ec) {
  ec = {};
  if (parser_.is_done()) co_return 0;
  if (!continue_sent_) {
    continue_sent_ = true;
    const auto it = request().find(http::field::expect);
    if (it != request().end() && version_ == 11 && beast::iequals(it->value(), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [wec, n] = co_await net::async_write(socket_, net::buffer(kContinue), use_nothrow);
      if (wec) {
        ec = wec;
        co_return 0;
      }
    }
  }
  auto& body = request().body();
  while (true) {
    body.data = buf;
    body.size = size;
    auto [rec, n] = co_await http::async_read_some(socket_, buffer_, parser_, use_nothrow);
    // need_buffer only means the caller's buffer is full, the normal stop for a buffer_body read.
    if (rec == http::error::need_buffer) rec = {};
    if (rec) {
      ec = rec;
      co_return 0;
    }
    // The parser lowers body.size by what it wrote: with size 16384 and 12288 left, got is 4096.
    const size_t got = size - body.size;
    // A read that consumed only chunk framing yields no bytes; reading again keeps 0 reserved for
    // the end of the body.
    if (got > 0 || parser_.is_done()) co_return got;
  }
}

net::awaitable<void> Exchange::Answer(http::status status) {
  keep_alive_ = keep_alive();
  const std::string text = BareAnswerText(status, keep_alive_, version_);
  response_started = true;
  auto [ec, n] = co_await net::async_write(socket_, net::buffer(text), use_nothrow);
  // Run ends the connection unless this write succeeded.
  response_done = !ec;
}

struct HttpServer::Session : std::enable_shared_from_this<Session> {
  explicit Session(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  beast::flat_buffer buffer;
  // prev and next link the server's session list and are changed only under the server's mu_.
  bool idle = true;  // waiting for a request with nothing read of it; on its thread only
  Session* prev = nullptr;
  Session* next = nullptr;
};

HttpServer::HttpServer(std::shared_ptr<Handler> handler, std::shared_ptr<orvex::Logger> log, ServerOptions opts)
    : handler_(std::move(handler)), log_(std::move(log)), opts_(opts) {
  // Zero threads means one per hardware thread; the max keeps at least one when
  // hardware_concurrency reports 0.
  const unsigned n = opts_.threads ? opts_.threads : std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) workers_.push_back(std::make_unique<Worker>());
  // The threads run from construction until the destructor resets each work guard and stops the
  // contexts.
  for (auto& w : workers_) w->thread = std::thread([ioc = w->ioc.get()] { ioc->run(); });
}

HttpServer::~HttpServer() {
  for (auto& w : workers_) {
    w->work.reset();
    w->ioc->stop();
  }
  for (auto& w : workers_) w->thread.join();
  // Pending operations and suspended coroutines go first, then the objects whose sockets
  // are registered with the contexts (listener, pooled upstream connections), then they.
  for (auto& w : workers_) w->ioc->shutdown();
  acceptor_.reset();
  handler_.reset();
}

void HttpServer::Start(std::string addr) {
  {
    // Lets Shutdown wait for the accept loop's end only when Start was called.
    std::lock_guard lock(mu_);
    started_ = true;
  }
  net::co_spawn(*workers_[0]->ioc, Accept(std::move(addr)), net::detached);
}

std::optional<tcp::endpoint> HttpServer::WaitListening() {
  std::unique_lock lock(mu_);
  // Returns the bound endpoint, or nothing once the accept loop has ended; it blocks for good if
  // Start was never called.
  cv_.wait(lock, [&] { return listen_state_ != ListenState::Pending; });
  return bound_;
}

net::awaitable<void> HttpServer::Accept(std::string addr) {
  const auto end = [&](std::string text) {
    log_->Write(orvex::Level::Info, text);
    std::lock_guard lock(mu_);
    listen_state_ = ListenState::Ended;
    bound_.reset();
    cv_.notify_all();
  };
  // Failures read "listen tcp <addr>: " followed by the failing step and its message.
  const std::string prefix = "listen tcp " + addr + ": ";
  auto hp = SplitHostPort(addr);
  if (!hp) {
    end(prefix + hp.error());
    co_return;
  }
  tcp::resolver resolver(co_await net::this_coro::executor);
  auto [rec, results] = co_await resolver.async_resolve(std::string(hp->host), std::string(hp->port),
                                                        tcp::resolver::passive, use_nothrow);
  if (rec || results.empty()) {
    end(prefix + "lookup " + std::string(hp->host) + ": " + LowerFirst(rec.message()));
    co_return;
  }
  // An empty host listens on every address: the IPv6 wildcard, serving IPv4 too.
  tcp::endpoint ep = results.begin()->endpoint();
  for (const auto& r : results) {
    if (hp->host.empty() && r.endpoint().address().is_v6()) ep = r.endpoint();
  }
  beast::error_code ec;
  acceptor_ = std::make_unique<tcp::acceptor>(*workers_[0]->ioc);
  std::string step = "socket: ";
  // Errors from the two options are dropped when ec is cleared, so only open, bind and listen
  // failures end the loop, and step names which one for the message.
  if (!acceptor_->open(ep.protocol(), ec)) {
    acceptor_->set_option(net::socket_base::reuse_address(true), ec);
    if (ep.address().is_v6()) acceptor_->set_option(net::ip::v6_only(false), ec);
    ec = {};
    step = "bind: ";
    if (!acceptor_->bind(ep, ec)) {
      step = "listen: ";
      acceptor_->listen(net::socket_base::max_listen_connections, ec);
    }
  }
  if (ec) {
    end(prefix + step + LowerFirst(ec.message()));
    co_return;
  }
  if (draining_) {  // shut down before the listener was up
    end("http: Server closed");
    co_return;
  }
  {
    std::lock_guard lock(mu_);
    // The real endpoint, so a listen address with port 0 reports the port the system picked.
    bound_ = acceptor_->local_endpoint(ec);
    listen_state_ = ListenState::Listening;
    cv_.notify_all();
  }
  while (true) {
    // Connections are dealt to the threads in turn; each stays where it lands.
    Worker& w = *workers_[next_worker_++ % workers_.size()];
    auto [aec, socket] = co_await acceptor_->async_accept(*w.ioc, use_nothrow);
    if (aec) {
      if (draining_) {
        end("http: Server closed");
        co_return;
      }
      if (aec == net::error::no_descriptors || aec == net::error::no_buffer_space ||
          aec == net::error::connection_aborted) {
        // Out of descriptors or a connection gone before it was taken: wait a little
        // instead of spinning, then go on.
        net::steady_timer t(*workers_[0]->ioc, std::chrono::milliseconds(10));
        co_await t.async_wait(use_nothrow);
        continue;
      }
      end(prefix + "accept: " + LowerFirst(aec.message()));
      co_return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto s = std::make_shared<Session>(std::move(socket));
    {
      std::lock_guard lock(mu_);
      if (draining_) continue;  // the socket closes with s
      s->next = sessions_;
      if (sessions_) sessions_->prev = s.get();
      sessions_ = s.get();
      ++live_;
    }
    // The session runs on the executor of the worker its socket was accepted on; the shared_ptr
    // argument keeps it alive for the coroutine.
    net::co_spawn(s->socket.get_executor(), Run(s), net::detached);
  }
}

void HttpServer::Forget(Session* s) {
  std::lock_guard lock(mu_);
  if (s->prev) s->prev->next = s->next;
  if (s->next) s->next->prev = s->prev;
  if (sessions_ == s) sessions_ = s->next;
  // The last session going wakes Shutdown's wait.
  if (--live_ == 0) cv_.notify_all();
}

net::awaitable<void> HttpServer::Run(std::shared_ptr<Session> s) {
  struct Unlink {
    HttpServer* server;
    Session* s;
    // Unlinks the session on every way out of the coroutine, including its frame being destroyed
    // while suspended.
    ~Unlink() { server->Forget(s); }
  } unlink{this, s.get()};
  const std::string client_ip = ClientIP(s->socket);
  const auto refuse = [&](http::status st) -> net::awaitable<void> {
    // Each refusal closes the connection: the loop breaks right after it.
    const std::string text = BareAnswerText(st, false, 11);
    co_await net::async_write(s->socket, net::buffer(text), use_nothrow);
  };
  while (true) {
    Exchange::Parser parser;
    parser.header_limit(opts_.header_limit);
    parser.body_limit(boost::none);  // bodies are streamed, never held whole
    // Idle only when no bytes of a next request are already buffered; Shutdown cancels only idle
    // sessions, so a pipelined request already received still gets served.
    s->idle = s->buffer.size() == 0;
    if (s->idle && draining_) break;
    auto [rec, n] = co_await http::async_read_header(s->socket, s->buffer, parser, use_nothrow);
    s->idle = false;
    if (rec) {
      if (rec == http::error::header_limit) {
        co_await refuse(http::status::request_header_fields_too_large);
      } else if (IsHttpError(rec) && rec != http::error::end_of_stream && rec != http::error::partial_message) {
        co_await refuse(http::status::bad_request);
      }
      break;
    }
    if (auto bad = CheckHead(parser.get())) {
      co_await refuse(*bad);
      break;
    }
    auto target = ParseTarget(parser.get().target());
    if (!target) {
      co_await refuse(http::status::bad_request);
      break;
    }
    Exchange ex(s->socket, s->buffer, parser, std::move(*target), client_ip, draining_);
    co_await handler_->Serve(ex);
    // Without a complete response the connection's state is unknown, so it is closed rather than
    // reused.
    if (!ex.response_done || !ex.keep_alive()) break;
    // A connection that once carried a huge head should not keep its buffer while idle.
    if (s->buffer.size() == 0 && s->buffer.capacity() > 16 * 1024) s->buffer.shrink_to_fit();
  }
  beast::error_code ec;
  s->socket.shutdown(tcp::socket::shutdown_both, ec);
  s->socket.close(ec);
}

void HttpServer::Shutdown() {
  // Set first so the accept loop and the sessions see it before the acceptor closes or idle reads
  // are cancelled.
  draining_ = true;
  // The acceptor belongs to the first worker, so it is closed there; the failed accept then ends
  // the loop with "http: Server closed".
  net::post(*workers_[0]->ioc, [this] {
    beast::error_code ec;
    if (acceptor_) acceptor_->close(ec);
  });
  std::unique_lock lock(mu_);
  for (Session* s = sessions_; s; s = s->next) {
    net::post(s->socket.get_executor(), [sp = s->shared_from_this()] {
      beast::error_code ec;
      // idle is read only on the session's own thread; a busy session finishes its exchange and
      // stops at the draining check before its next read.
      if (sp->idle) sp->socket.cancel(ec);
    });
  }
  // Done when the last connection is gone and the serving task has said why it ended.
  cv_.wait(lock, [&] { return live_ == 0 && (!started_ || listen_state_ == ListenState::Ended); });
}

}  // namespace gateway
