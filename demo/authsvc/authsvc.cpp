#include "demo/authsvc/authsvc.h"

#include <grpcpp/alarm.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>

#include "orvex/lib/error.h"
#include "orvex/pb/auth.grpc.pb.h"

namespace demo {

namespace {

std::optional<int64_t> ParseID(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

void Grant(AuthenticateResponse* resp, int64_t uid) {
  resp->set_jwt("demo." + std::to_string(uid));
  resp->set_accountid(1);
  resp->set_userid(uid);
}

// A refusal as the platform's services send one: the error record as the status.
grpc::Status Refuse(const orvex::Error& tmpl, std::string msg) {
  auto st = orvex::NewError(&tmpl, msg).GRPCStatus();
  return st ? *st : grpc::Status(grpc::StatusCode::INTERNAL, msg);
}

// An answer given after a delay by an alarm, so no thread waits for it. Ends at once,
// cancelled, when the client gives up or the server shuts down.
class SlowAnswer final : public grpc::ServerUnaryReactor {
 public:
  static void Start(grpc::ServerUnaryReactor*& out, std::chrono::milliseconds delay) {
    auto* r = new SlowAnswer;
    out = r;
    std::weak_ptr<State> weak = r->state_;
    r->alarm_.Set(std::chrono::system_clock::now() + delay, [weak](bool fired) {
      auto s = weak.lock();
      if (fired && s) s->FinishOnce(grpc::Status::OK);
    });
  }

  void OnCancel() override { state_->FinishOnce(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled")); }

  void OnDone() override {
    {
      std::lock_guard lk(state_->mu);
      state_->reactor = nullptr;
    }
    delete this;  // the alarm goes with it; a late alarm finds no state
  }

 private:
  struct State {
    std::mutex mu;
    bool finished = false;
    grpc::ServerUnaryReactor* reactor = nullptr;

    void FinishOnce(const grpc::Status& st) {
      grpc::ServerUnaryReactor* r;
      {
        std::lock_guard lk(mu);
        if (finished || reactor == nullptr) return;
        finished = true;
        r = reactor;
      }
      r->Finish(st);  // outside the lock: OnDone may run inside Finish
    }
  };

  SlowAnswer() { state_->reactor = this; }

  std::shared_ptr<State> state_ = std::make_shared<State>();
  grpc::Alarm alarm_;
};

class Service final : public AuthenticationService::CallbackService {
 public:
  grpc::ServerUnaryReactor* Authenticate(grpc::CallbackServerContext* ctx, const AuthenticateRequest* req,
                                         AuthenticateResponse* resp) override {
    if (req->AuthenticationTechnique_case() == AuthenticateRequest::kCookie) {
      return Cookie(ctx, req->cookie().cookie(), resp);
    }
    auto* reactor = ctx->DefaultReactor();
    switch (req->AuthenticationTechnique_case()) {
      case AuthenticateRequest::kToken:
        reactor->Finish(Token(req->token(), resp));
        break;
      case AuthenticateRequest::kPassword:
        if (req->password().username() == "demo" && req->password().password() == "demo") {
          Grant(resp, 1);
          reactor->Finish(grpc::Status::OK);
        } else {
          reactor->Finish(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "invalid credentials"));
        }
        break;
      default:
        reactor->Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no authentication technique"));
    }
    return reactor;
  }

  grpc::ServerUnaryReactor* Health(grpc::CallbackServerContext* ctx, const HealthCheck*, HealthCheck* resp) override {
    resp->set_service("demo-authsvc");
    resp->set_commitid("demo");
    resp->set_health(1);
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

  grpc::ServerUnaryReactor* Stats(grpc::CallbackServerContext* ctx, const Telemetry*, Telemetry* resp) override {
    {
      std::lock_guard lk(mu_);
      resp->set_stats(stats_);
    }
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

  void SetStats(std::string text) {
    std::lock_guard lk(mu_);
    stats_ = std::move(text);
  }

 private:
  static grpc::ServerUnaryReactor* Cookie(grpc::CallbackServerContext* ctx, const std::string& cookie,
                                          AuthenticateResponse* resp) {
    grpc::ServerUnaryReactor* reactor = nullptr;
    std::string_view c = cookie;
    if (c.starts_with("demo-")) {
      if (auto uid = ParseID(c.substr(5))) {
        Grant(resp, *uid);
        reactor = ctx->DefaultReactor();
        reactor->Finish(grpc::Status::OK);
        return reactor;
      }
    } else if (c.starts_with("slow-")) {
      c.remove_prefix(5);
      const auto dash = c.find('-');
      auto ms = ParseID(c.substr(0, dash));
      auto uid = dash == std::string_view::npos ? std::nullopt : ParseID(c.substr(dash + 1));
      if (ms && uid && *ms <= 60000) {
        Grant(resp, *uid);
        SlowAnswer::Start(reactor, std::chrono::milliseconds(*ms));
        return reactor;
      }
    }
    reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "invalid cookie"));
    return reactor;
  }

  static grpc::Status Token(const TokenRequest& t, AuthenticateResponse* resp) {
    if (t.appname() == "demo-app") {
      if (t.apptoken() != "demo-token") return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "invalid token");
      Grant(resp, 1);
      return grpc::Status::OK;
    }
    if (t.appname() == "pending-app") {
      return Refuse(orvex::ErrorForbiddenBadAppUnapproved, "Forbidden.BadApp.Unapproved: application awaits approval");
    }
    return Refuse(orvex::ErrorForbiddenBadApp, "Forbidden.BadApp: unknown application");
  }

  std::mutex mu_;
  std::string stats_ = "{}";
};

}  // namespace

class AuthService::Impl {
 public:
  Service service;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
};

base::Result<std::unique_ptr<AuthService>, std::string> AuthService::Start(const std::string& addr) {
  auto impl = std::make_unique<Impl>();
  grpc::ServerBuilder b;
  b.AddListeningPort(addr, grpc::InsecureServerCredentials(), &impl->port);
  b.RegisterService(&impl->service);
  impl->server = b.BuildAndStart();
  if (!impl->server || impl->port == 0) return base::Err("demo-authsvc: cannot listen on " + addr);
  return std::unique_ptr<AuthService>(new AuthService(std::move(impl)));
}

AuthService::AuthService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AuthService::~AuthService() { Shutdown(); }

int AuthService::port() const { return impl_->port; }

std::string AuthService::target() const { return "127.0.0.1:" + std::to_string(impl_->port); }

void AuthService::SetStats(std::string text) { impl_->service.SetStats(std::move(text)); }

void AuthService::Shutdown() { impl_->server->Shutdown(std::chrono::system_clock::now()); }

void AuthService::Wait() { impl_->server->Wait(); }

}  // namespace demo
