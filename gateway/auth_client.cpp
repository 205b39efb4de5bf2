// The framework's authentication client behind the gateway's AuthClient interface, and
// Serve, which creates it.
#include "gateway/gateway.h"
#include "orvex/lib/config.h"
#include "orvex/lib/text_logger.h"
#include "orvex/services/auth/client/auth_client.h"

namespace gateway {
namespace {

AuthResult Convert(base::Result<orvex::auth::AuthResponse, orvex::Error> r) {
  if (!r) return base::Err(r.error().String());  // the JSON text
  return AuthResponse{std::move(r->JWT), r->AccountID, r->UserID};
}

class FrameworkCall : public AuthCall {
 public:
  explicit FrameworkCall(std::shared_ptr<orvex::auth::AsyncCall> call) : call_(std::move(call)) {}
  void Cancel() override {
    if (call_) call_->Cancel();
  }

 private:
  std::shared_ptr<orvex::auth::AsyncCall> call_;
};

class FrameworkAuth : public AuthClient {
 public:
  explicit FrameworkAuth(std::shared_ptr<orvex::auth::AuthClient> c) : c_(std::move(c)) {}

  AuthResult AuthCookie(const orvex::Context& ctx, std::string_view cookie) override {
    return Convert(c_->AuthCookie(ctx, cookie));
  }
  AuthResult AuthPassword(const orvex::Context& ctx, std::string_view user, std::string_view password) override {
    return Convert(c_->AuthPassword(ctx, user, password));
  }
  AuthResult AuthToken(const orvex::Context& ctx, std::string_view app, std::string_view token) override {
    return Convert(c_->AuthToken(ctx, app, token));
  }
  std::shared_ptr<AuthCall> AuthCookieAsync(std::string cookie, AuthDone done) override {
    return std::make_shared<FrameworkCall>(c_->AuthCookieAsync(
        std::move(cookie), [done = std::move(done)](base::Result<orvex::auth::AuthResponse, orvex::Error> r) {
          done(Convert(std::move(r)));
        }));
  }

 private:
  std::shared_ptr<orvex::auth::AuthClient> c_;
};

}  // namespace

std::shared_ptr<HttpServer> Serve(const std::string& listen, const std::string& auth_addr,
                                  const std::string& grafanas, std::shared_ptr<orvex::Logger> log) {
  // Only a client section: a plain connection, no tracing, no stats.
  orvex::Config cfg = orvex::NewConfig();
  cfg.Client = std::make_unique<orvex::ClientConfig>();
  cfg.Client->URL = auth_addr;
  // The client logs through a logger of its own, made like the process logger.
  auto client = orvex::auth::NewAuthClient(cfg, std::make_shared<orvex::TextLogger>());
  if (!client) {
    log->Fatalf("failed to start auth client: %s", client.error());
    return nullptr;  // not reached: a fatal entry ends the process
  }
  return ServeWith(listen, std::make_shared<FrameworkAuth>(std::move(*client)), grafanas, std::move(log));
}

}  // namespace gateway
