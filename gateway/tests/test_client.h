// A raw HTTP/1.1 client for the gateway's suites: sends bytes as given, reads one answer.
#pragma once

#include <sys/socket.h>

#include <map>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

namespace gateway_test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

struct Reply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  bool closed = false;  // the gateway ended the connection after this answer
  nlohmann::json Json() const { return nlohmann::json::parse(body); }
  // The request's headers as the echoing backend saw them, in its answer's "headers".
  std::multimap<std::string, std::string> EchoedHeaders() const {
    std::multimap<std::string, std::string> h;
    const nlohmann::json got = Json();
    for (const auto& kv : got["headers"]) h.emplace(kv[0].get<std::string>(), kv[1].get<std::string>());
    return h;
  }
};

// A client connection to the gateway speaking raw bytes.
class Client {
 public:
  explicit Client(uint16_t port) : socket_(ioc_) {
    socket_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  }

  void Send(std::string_view raw) { net::write(socket_, net::buffer(raw)); }
  Reply Read(bool head = false) {
    Reply r;
    http::response_parser<http::string_body> p;
    p.body_limit(boost::none);
    p.skip(head);
    beast::error_code ec;
    http::read(socket_, buf_, p, ec);
    if (ec) {
      r.closed = true;
      return r;
    }
    r.status = p.get().result_int();
    for (const auto& h : p.get()) r.headers[std::string(h.name_string())] = std::string(h.value());
    r.body = p.get().body();
    // Did the gateway close? A read of the next bytes tells, without waiting: the
    // gateway closes at once when it says "Connection: close".
    if (!p.get().keep_alive()) {
      char c;
      socket_.read_some(net::buffer(&c, 1), ec);
      r.closed = ec == net::error::eof || ec == net::error::connection_reset;
    }
    return r;
  }
  Reply Do(std::string_view raw, bool head = false) {
    Send(raw);
    return Read(head);
  }
  // Whether the gateway has closed the connection (waits for the end).
  bool ClosedByPeer() {
    char c;
    beast::error_code ec;
    while (!ec) socket_.read_some(net::buffer(&c, 1), ec);
    return ec == net::error::eof || ec == net::error::connection_reset;
  }
  void Close() { socket_.close(); }
  uint16_t local_port() const { return socket_.local_endpoint().port(); }

 private:
  net::io_context ioc_;
  tcp::socket socket_;
  beast::flat_buffer buf_;
};

inline std::string Get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: gw.example\r\n" + std::string(extra) + "\r\n";
}

// A loopback port nobody listens on (bound, then released).
inline uint16_t UnusedPort() {
  net::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

}  // namespace gateway_test
