// The gateway's HTTP/1.1 server: a fixed set of I/O threads, each running an
// io_context of its own; a connection and everything done for it (its coroutine, its
// upstream connections) stay on one thread, so no lock and no hand-off between threads
// sits on the path of a request. No thread is parked per request. Handlers get each
// request as an Exchange and stream bodies through it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>

#include "gateway/headers.h"
#include "gateway/parse.h"
#include "orvex/lib/logger.h"

namespace gateway {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// What travels with one request: its id, read back with getID.
struct RequestContext {
  std::string id;
};

// The request id in `ctx`, or the empty text when it holds none.
std::string_view getID(const RequestContext& ctx);

// One request on a client connection, as the server hands it to a handler.
class Exchange {
 public:
  using Parser = http::request_parser<http::buffer_body>;

  Exchange(tcp::socket& socket, beast::flat_buffer& buffer, Parser& parser, Target target, std::string client_ip,
           const std::atomic<bool>& draining);

  // The request head (the body is read through the parser, see ReadBody).
  http::request<http::buffer_body>& request() { return parser_.get(); }
  Parser& parser() { return parser_; }
  const Target& target() const { return target_; }
  const std::string& client_ip() const { return client_ip_; }
  // The client's HTTP version (10 or 11), as it sent the request.
  unsigned version() const { return version_; }
  tcp::socket& socket() { return socket_; }
  beast::flat_buffer& buffer() { return buffer_; }

  RequestContext ctx;

  // Whether the connection carries another request after this one. A handler may clear
  // it; the server clears it when the request body was not read to its end.
  bool keep_alive() const { return keep_alive_ && parser_.is_done() && !draining_; }
  void set_keep_alive(bool v) { keep_alive_ = v; }

  // Reads the next piece of the request body into `buf`: 0 at its end. Sends
  // "100 Continue" first when the client waits for it.
  net::awaitable<size_t> ReadBody(char* buf, size_t size, beast::error_code& ec);

  // A bare answer: status line, Content-Length 0, no body.
  net::awaitable<void> Answer(http::status status);

  // Set by handlers once response bytes have gone out; done once the response is whole.
  bool response_started = false;
  bool response_done = false;

 private:
  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  Target target_;
  std::string client_ip_;
  const std::atomic<bool>& draining_;
  bool keep_alive_;
  unsigned version_;
  bool continue_sent_ = false;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Writes the whole response (or leaves response_done false to have the connection closed).
  virtual net::awaitable<void> Serve(Exchange& ex) = 0;
};

struct ServerOptions {
  unsigned threads = 0;                   // I/O threads; 0: one per core
  uint32_t header_limit = 64 * 1024;      // request line and headers, in bytes
};

class HttpServer {
 public:
  HttpServer(std::shared_ptr<Handler> handler, std::shared_ptr<orvex::Logger> log, ServerOptions opts = {});
  ~HttpServer();  // stops at once; Shutdown first for a graceful end
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on `addr` ("[host]:port") and serves, in the background. When serving ends
  // with an error (the address cannot be used, or Shutdown) its text is logged as an
  // info entry.
  void Start(std::string addr);

  // Waits until the listener is bound (its address) or serving has ended (none).
  std::optional<tcp::endpoint> WaitListening();

  // Graceful end: stop accepting, close idle connections, wait for every request in
  // flight to finish. No deadline.
  void Shutdown();

  net::io_context& context(size_t i) { return *workers_[i]->ioc; }

 private:
  struct Session;
  net::awaitable<void> Accept(std::string addr);
  net::awaitable<void> Run(std::shared_ptr<Session> s);
  void Forget(Session* s);

  // Declared before the io_context: pending coroutines still touch them while the
  // io_context is destroyed.
  std::shared_ptr<Handler> handler_;
  std::shared_ptr<orvex::Logger> log_;
  ServerOptions opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  enum class ListenState { Pending, Listening, Ended } listen_state_ = ListenState::Pending;
  std::optional<tcp::endpoint> bound_;
  bool started_ = false;
  Session* sessions_ = nullptr;  // live connections, an intrusive list
  size_t live_ = 0;
  std::atomic<bool> draining_{false};

  // shutdown() made public: the destructor ends pending operations while the handler,
  // whose pooled connections belong to these contexts, still exists.
  struct Context : net::io_context {
    using net::io_context::io_context;
    using net::io_context::shutdown;
  };
  struct Worker {
    Worker() : ioc(std::make_unique<Context>(1)), work(ioc->get_executor()) {}
    std::unique_ptr<Context> ioc;  // run by one thread only
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
    std::thread thread;
  };
  std::vector<std::unique_ptr<Worker>> workers_;
  size_t next_worker_ = 0;  // where the next connection goes; accept loop only
  std::unique_ptr<tcp::acceptor> acceptor_;
};

}  // namespace gateway
