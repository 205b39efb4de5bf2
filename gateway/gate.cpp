#include "gateway/gate.h"

#include <sys/random.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>

namespace gateway {
namespace {

constexpr std::string_view kNotGrafana = "url does not start with /grafana";

class GateHandler : public Handler {
 public:
  GateHandler(std::shared_ptr<AuthClient> auth, std::shared_ptr<BackendProxy> proxy,
              std::shared_ptr<orvex::Logger> log)
      : auth_(std::move(auth)), proxy_(std::move(proxy)), log_(std::move(log)) {}

  net::awaitable<void> Serve(Exchange& ex) override;

 private:
  std::shared_ptr<AuthClient> auth_;
  std::shared_ptr<BackendProxy> proxy_;
  std::shared_ptr<orvex::Logger> log_;
};

// AuthCookieAsync as an asynchronous operation of the connection's thread, cancelled
// when the client goes away meanwhile. The call's callback comes on a gRPC thread; it
// hands the result to the connection's thread, which resumes the coroutine.
template <class Token>
auto AsyncAuthenticate(AuthClient& auth, tcp::socket& socket, std::string cookie, Token&& token) {
  return net::async_initiate<Token, void(AuthResult)>(
      [&auth, &socket](auto handler, std::string cookie) {
        using Handler = decltype(handler);
        // Touched on the connection's thread only, apart from the hand-off below.
        struct State {
          explicit State(Handler h) : handler(std::move(h)) {}
          Handler handler;
          std::shared_ptr<AuthCall> call;
          bool done = false;
          char peek[1];
        };
        auto state = std::make_shared<State>(std::move(handler));
        const auto exec = net::get_associated_executor(state->handler, socket.get_executor());
        // Watch the client meanwhile: an end of its connection cancels the call. Bytes
        // that arrive instead (a body, a next request) end the watch, unread; the call
        // then runs its course. A peek rather than a readiness wait: it is queued
        // without re-arming the descriptor, so the watch costs no system call.
        socket.async_receive(net::buffer(state->peek, 1), tcp::socket::message_peek,
                             net::bind_executor(exec, [state](const beast::error_code& ec, size_t n) {
                               if (state->done || !state->call || ec == net::error::operation_aborted) return;
                               if (ec || n == 0) state->call->Cancel();
                             }));
        state->call = auth.AuthCookieAsync(std::move(cookie), [state, exec, &socket](AuthResult r) {
          net::post(exec, [state, &socket, r = std::move(r)]() mutable {
            state->done = true;
            beast::error_code ec;
            socket.cancel(ec);  // ends the watch
            auto h = std::move(state->handler);
            std::move(h)(std::move(r));
          });
        });
      },
      token, std::move(cookie));
}

net::awaitable<void> GateHandler::Serve(Exchange& ex) {
  ex.ctx.id = NewRequestID();
  const std::string_view id = getID(ex.ctx);
  const std::string& to = ex.target().path;
  auto& req = ex.request();

  boost::container::small_vector<std::string_view, 4> lines;
  const auto [first, last] = req.equal_range(http::field::cookie);
  for (auto h = first; h != last; ++h) lines.push_back(h->value());
  std::string cookie;
  if (auto v = FindCookie(lines, kSessionCookie)) {
    cookie = *v;
  } else if (auto enc = FindCookie(lines, kSessionCookieEncoded)) {
    auto decoded = PathUnescape(*enc);
    if (!decoded) {
      log_->Write(orvex::Level::Info, "unable to decode session cookie",
                  {{"id", id}, {"to", to}, {"err", decoded.error()}});
      co_await ex.Answer(http::status::forbidden);
      co_return;
    }
    cookie = std::move(*decoded);
  } else {
    log_->Write(orvex::Level::Info, "unable to access session cookie", {{"id", id}, {"to", to}, {"err", kNoCookie}});
    co_await ex.Answer(http::status::forbidden);
    co_return;
  }

  const AuthResult auth = co_await AsyncAuthenticate(*auth_, ex.socket(), std::move(cookie), net::use_awaitable);
  if (!auth) {
    log_->Write(orvex::Level::Info, "access denied", {{"id", id}, {"to", to}, {"err", auth.error()}});
    co_await ex.Answer(http::status::forbidden);
    co_return;
  }
  if (!HasGrafanaPrefix(to)) {
    log_->Write(orvex::Level::Info, "not found", {{"id", id}, {"to", to}, {"err", kNotGrafana}});
    co_await ex.Answer(http::status::not_found);
    co_return;
  }
  const int64_t uid = auth->UserID;
  const std::string user = "tarvuser" + std::to_string(uid);
  static constexpr std::string_view kRemove[] = {"Authorization"};
  const std::pair<std::string_view, std::string_view> set[] = {{kIdentityHeader, user}};
  const HeaderEdits edits{kRemove, set};
  log_->Write(orvex::Level::Info, "accepted", {{"id", id}, {"to", to}, {"uid", uid}});
  co_await proxy_->Forward(ex, edits);
  log_->Write(orvex::Level::Info, "finished", {{"id", id}, {"to", to}, {"uid", uid}});
}

}  // namespace

std::string NewRequestID() {
  // Random bytes come from the kernel in batches: one system call per 32 ids.
  thread_local unsigned char pool[512];
  thread_local size_t used = sizeof pool;
  if (used + 16 > sizeof pool) {
    for (size_t got = 0; got < sizeof pool;) {
      const ssize_t n = getrandom(pool + got, sizeof pool - got, 0);
      if (n > 0) got += static_cast<size_t>(n);
    }
    used = 0;
  }
  unsigned char b[16];
  std::copy(pool + used, pool + used + 16, b);
  used += 16;
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id.push_back(kHex[b[i] >> 4]);
    id.push_back(kHex[b[i] & 0xf]);
  }
  return id;
}

std::shared_ptr<Handler> newGateHandler(std::shared_ptr<AuthClient> auth, std::vector<URL> pool,
                                        std::shared_ptr<orvex::Logger> log, ProxyOptions proxy_opts) {
  auto proxy = newBackendProxy(log, std::move(pool), std::move(proxy_opts));
  return std::make_shared<GateHandler>(std::move(auth), std::move(proxy), std::move(log));
}

}  // namespace gateway
