/*
 * Implements the authentication client over a gRPC AuthenticationService stub. Each synchronous
 * method fills one member of the AuthenticateRequest oneof, runs the RPC through the framework
 * client's Call with the caller's Context, and maps a failed status to an orvex::Error; the
 * authentication calls use Forbidden codes. The asynchronous cookie check instead builds a
 * CookieCall that owns its request, response and context, hands it to the client's StartAsync, and
 * keeps itself alive through its self pointer until Done has run the callback.
 */
#include "orvex/services/auth/client/auth_client.h"

#include <utility>

#include "base/gofmt.h"

namespace orvex::auth {

namespace {

// Moves the JWT out of the response instead of copying it, leaving r's jwt empty, so each response
// is converted only once.
AuthResponse FromProto(AuthenticateResponse& r) {
  return AuthResponse{std::move(*r.mutable_jwt()), r.accountid(), r.userid()};
}

// Shared by AuthCookie and the asynchronous call, so both report a failed cookie check the same
// way.
orvex::Error CookieError(const grpc::Status& st) {
  return WrapError(st, &ErrorForbiddenBadCookie, "invalid authentication cookie");
}

// One asynchronous AuthCookie: everything the call needs lives here, in one allocation,
// until both the caller's handle and the call itself (while in flight) have let go.
class CookieCall final : public AsyncCall, public orvex::AsyncOp {
 public:
  void Cancel() override { ctx.TryCancel(); }

  // The tag given to Finish is the AsyncOp base pointer; the explicit cast picks that base of the
  // two, so whatever takes the tag back must treat it as an AsyncOp.
  void Start(grpc::CompletionQueue* cq) override {
    reader = stub->PrepareAsyncAuthenticate(&ctx, req, cq);
    reader->StartCall();
    reader->Finish(&resp, &status, static_cast<orvex::AsyncOp*>(this));
  }

  // Runs the same completion path as a finished RPC, with the given status, so the callback still
  // runs once and the self hold is released.
  void Fail(const grpc::Status& st) override {
    status = st;
    Done(false);
  }

  // Moving self into a local keeps the object alive while the callback runs; it is released when
  // Done returns, unless the caller's handle still holds it. done is moved out the same way,
  // leaving the member empty.
  void Done(bool) override {
    const auto keep = std::move(self);  // the call's own hold, released at the end
    AuthCallback d = std::move(done);
    if (status.ok()) {
      d(FromProto(resp));
    } else {
      d(base::Err(CookieError(status)));
    }
  }

  // Shared: the queue's thread may start the call as the client ends.
  std::shared_ptr<::AuthenticationService::Stub> stub;
  // Owned by the call so that Cancel can reach it while the RPC is in flight.
  grpc::ClientContext ctx;
  AuthenticateRequest req;
  AuthenticateResponse resp;
  grpc::Status status;
  std::unique_ptr<grpc::ClientAsyncResponseReader<AuthenticateResponse>> reader;
  AuthCallback done;
  std::shared_ptr<CookieCall> self;  // held while the call is in flight
};

}  // namespace

AuthClient::AuthClient(std::shared_ptr<orvex::Client> client)
    : client_(std::move(client)), stub_(::AuthenticationService::NewStub(client_->Conn)) {}

base::Result<std::shared_ptr<AuthClient>, orvex::Error> NewAuthClient(const orvex::Config& cfg,
                                                                      std::shared_ptr<orvex::Logger> log) {
  auto c = NewClient(cfg, std::move(log));
  if (!c) return base::Err(WrapError(c.error(), &ErrorInternal, "unable to create client"));
  return std::shared_ptr<AuthClient>(new AuthClient(std::move(*c)));
}

base::Result<AuthResponse, orvex::Error> AuthClient::AuthCookie(const Context& ctx, std::string_view cookie) {
  AuthenticateRequest req;
  req.mutable_cookie()->set_cookie(std::string(cookie));
  AuthenticateResponse resp;
  const grpc::Status st =
      client_->Call(ctx, [&](grpc::ClientContext& c) { return stub_->Authenticate(&c, req, &resp); });
  if (!st.ok()) return base::Err(CookieError(st));
  return FromProto(resp);
}

base::Result<AuthResponse, orvex::Error> AuthClient::AuthToken(const Context& ctx, std::string_view app_name,
                                                               std::string_view app_token) {
  AuthenticateRequest req;
  req.mutable_token()->set_appname(std::string(app_name));
  req.mutable_token()->set_apptoken(std::string(app_token));
  AuthenticateResponse resp;
  const grpc::Status st =
      client_->Call(ctx, [&](grpc::ClientContext& c) { return stub_->Authenticate(&c, req, &resp); });
  if (st.ok()) return FromProto(resp);
  // The longer code first: it contains the shorter one.
  const std::string text = StatusText(st);
  if (text.find("Forbidden.BadApp.Unapproved") != std::string::npos) {
    return base::Err(
        NewError(&ErrorForbiddenBadAppUnapproved, base::Sprintf("app '%s' still pending approval", app_name)));
  }
  if (text.find("Forbidden.BadApp") != std::string::npos) {
    return base::Err(NewError(&ErrorForbiddenBadApp, base::Sprintf("invalid api application %s", app_name)));
  }
  return base::Err(WrapError(st, &ErrorForbiddenBadToken, "invalid authentication token"));
}

base::Result<AuthResponse, orvex::Error> AuthClient::AuthPassword(const Context& ctx, std::string_view username,
                                                                  std::string_view password) {
  AuthenticateRequest req;
  req.mutable_password()->set_username(std::string(username));
  req.mutable_password()->set_password(std::string(password));
  AuthenticateResponse resp;
  const grpc::Status st =
      client_->Call(ctx, [&](grpc::ClientContext& c) { return stub_->Authenticate(&c, req, &resp); });
  if (!st.ok()) return base::Err(WrapError(st, &ErrorForbiddenBadToken, "invalid authentication credentials"));
  return FromProto(resp);
}

base::Result<orvex::HealthCheck, orvex::Error> AuthClient::Health(const Context& ctx) {
  ::HealthCheck req, resp;
  const grpc::Status st = client_->Call(ctx, [&](grpc::ClientContext& c) { return stub_->Health(&c, req, &resp); });
  if (!st.ok()) return base::Err(WrapError(st, nullptr, "unable to get health check"));
  return orvex::HealthCheck{resp.service(), resp.commitid(), resp.buildtime(), resp.health()};
}

base::Result<trapmetrics::Metrics, orvex::Error> AuthClient::Stats(const Context& ctx, bool all) {
  ::Telemetry req, resp;
  req.set_all(all);
  const grpc::Status st = client_->Call(ctx, [&](grpc::ClientContext& c) { return stub_->Stats(&c, req, &resp); });
  if (!st.ok()) return base::Err(WrapError(st, nullptr, "unable to get telemetry information"));
  // The stats field carries JSON text; a parse error comes from the metrics library and is wrapped
  // as a foreign error.
  auto metrics = trapmetrics::ParseMetrics(resp.stats());
  if (!metrics) {
    return base::Err(WrapError(AnyError::Foreign(metrics.error()), nullptr, "unable to decode telemetry JSON data"));
  }
  return std::move(*metrics);
}

void AuthClient::Close() { client_->Close(); }

std::shared_ptr<AsyncCall> AuthClient::AuthCookieAsync(std::string cookie, AuthCallback done) {
  auto call = std::make_shared<CookieCall>();
  call->stub = stub_;
  call->req.mutable_cookie()->set_cookie(std::move(cookie));
  call->done = std::move(done);
  // The call holds itself before it is handed over, so it survives even if the caller drops the
  // returned handle at once.
  call->self = call;
  // When StartAsync refuses, Fail runs the callback inline on this thread with the closed status
  // and drops the self hold, leaving only the returned handle.
  if (!client_->StartAsync(call.get())) call->Fail(orvex::Client::ClosedStatus());  // closed
  return call;
}

}  // namespace orvex::auth
