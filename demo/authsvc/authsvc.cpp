#include "demo/authsvc/authsvc.h"

#include <grpcpp/alarm.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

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

// What a method answers to one request: a status, and a delay before it is sent.
struct Reply {
  grpc::Status status;
  std::chrono::milliseconds delay{0};
};

using AsyncService = AuthenticationService::AsyncService;

// The service's completion queue and the one thread that serves it: every call is
// answered there, none waits for anything, so one thread needs no hand-off to another.
struct Queue {
  AsyncService service;
  std::unique_ptr<grpc::ServerCompletionQueue> cq;
  std::atomic<bool> ending{false};  // no new calls are requested any more
  // The queue is shut: nothing more may start on it. Its thread only: the queue is shut
  // between two events, so no event handler can start something on a shut queue.
  bool shut = false;
};

// One call of a single-reply method, from the request it waits for to its end. Each
// event comes as a tag on the queue; the last one deletes the call.
class CallBase {
 public:
  enum Kind { kRequested, kDone, kAlarm, kFinished };
  struct Tag {
    CallBase* call;
    Kind kind;
  };

  virtual ~CallBase() = default;

  void On(Kind kind, bool ok) {
    switch (kind) {
      case kRequested:
        if (!ok) {  // the server is ending: this call never began
          delete this;
          return;
        }
        pending_ = 1;  // the end-of-call notice
        Renew();
        Answer();
        return;
      case kDone:
        // A client that gives up (or a server that stops) ends a slow answer at once.
        if (ctx_.IsCancelled() && alarm_set_) alarm_.Cancel();
        break;
      case kAlarm:
        alarm_set_ = false;
        Finish(ok ? reply_.status : grpc::Status(grpc::StatusCode::CANCELLED, "cancelled"));
        break;
      case kFinished:
        break;
    }
    if (--pending_ == 0) delete this;
  }

 protected:
  explicit CallBase(Queue& q) : q_(q) { ctx_.AsyncNotifyWhenDone(&done_tag_); }

  // The next call of the same method waits for its request.
  virtual void Renew() = 0;
  // Fills the response and the reply for the request.
  virtual Reply Decide() = 0;
  virtual void SendFinish(const grpc::Status& st, void* tag) = 0;

  void Answer() {
    if (q_.shut) return;  // the server has cancelled the call; its end-of-call notice comes
    reply_ = Decide();
    if (reply_.delay.count() > 0) {
      ++pending_;
      alarm_set_ = true;
      alarm_.Set(q_.cq.get(), std::chrono::system_clock::now() + reply_.delay, &alarm_tag_);
      return;
    }
    Finish(reply_.status);
  }

  void Finish(const grpc::Status& st) {
    if (q_.shut) return;
    ++pending_;
    SendFinish(st, &finished_tag_);
  }

  Queue& q_;
  grpc::ServerContext ctx_;
  Tag requested_tag_{this, kRequested};

 private:
  Tag done_tag_{this, kDone};
  Tag alarm_tag_{this, kAlarm};
  Tag finished_tag_{this, kFinished};
  grpc::Alarm alarm_;
  bool alarm_set_ = false;
  int pending_ = 0;  // tags still to come once the call has begun
  Reply reply_;
};

template <class Req, class Resp>
class UnaryCall final : public CallBase {
 public:
  using Writer = grpc::ServerAsyncResponseWriter<Resp>;
  using Request = void (AsyncService::*)(grpc::ServerContext*, Req*, Writer*, grpc::CompletionQueue*,
                                         grpc::ServerCompletionQueue*, void*);
  using Decider = std::function<Reply(const Req&, Resp*)>;

  // Waits for the next request of the method.
  static void Await(Queue& q, Request request, const Decider* decide) { new UnaryCall(q, request, decide); }

 private:
  UnaryCall(Queue& q, Request request, const Decider* decide)
      : CallBase(q), request_(request), decide_(decide), writer_(&ctx_) {
    (q.service.*request)(&ctx_, &req_, &writer_, q.cq.get(), q.cq.get(), &requested_tag_);
  }

  void Renew() override {
    if (!q_.ending && !q_.shut) Await(q_, request_, decide_);
  }
  Reply Decide() override { return (*decide_)(req_, &resp_); }
  void SendFinish(const grpc::Status& st, void* tag) override {
    if (st.ok()) {
      writer_.Finish(resp_, st, tag);
    } else {
      writer_.FinishWithError(st, tag);
    }
  }

  Request request_;
  const Decider* decide_;
  Req req_;
  Resp resp_;
  Writer writer_;
};

Reply Cookie(const std::string& cookie, AuthenticateResponse* resp) {
  std::string_view c = cookie;
  if (c.starts_with("demo-")) {
    if (auto uid = ParseID(c.substr(5))) {
      Grant(resp, *uid);
      return {grpc::Status::OK};
    }
  } else if (c.starts_with("slow-")) {
    c.remove_prefix(5);
    const auto dash = c.find('-');
    auto ms = ParseID(c.substr(0, dash));
    auto uid = dash == std::string_view::npos ? std::nullopt : ParseID(c.substr(dash + 1));
    if (ms && uid && *ms <= 60000) {
      Grant(resp, *uid);
      return {grpc::Status::OK, std::chrono::milliseconds(*ms)};
    }
  }
  return {grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "invalid cookie")};
}

grpc::Status Token(const TokenRequest& t, AuthenticateResponse* resp) {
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

Reply Authenticate(const AuthenticateRequest& req, AuthenticateResponse* resp) {
  switch (req.AuthenticationTechnique_case()) {
    case AuthenticateRequest::kCookie:
      return Cookie(req.cookie().cookie(), resp);
    case AuthenticateRequest::kToken:
      return {Token(req.token(), resp)};
    case AuthenticateRequest::kPassword:
      if (req.password().username() == "demo" && req.password().password() == "demo") {
        Grant(resp, 1);
        return {grpc::Status::OK};
      }
      return {grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "invalid credentials")};
    default:
      return {grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no authentication technique")};
  }
}

}  // namespace

class AuthService::Impl {
 public:
  ~Impl() {
    if (thread.joinable()) thread.join();
  }

  void Serve() {
    UnaryCall<AuthenticateRequest, AuthenticateResponse>::Await(q, &AsyncService::RequestAuthenticate, &authenticate);
    UnaryCall<HealthCheck, HealthCheck>::Await(q, &AsyncService::RequestHealth, &health);
    UnaryCall<Telemetry, Telemetry>::Await(q, &AsyncService::RequestStats, &stats);
    thread = std::thread([this] {
      void* tag = nullptr;
      bool ok = false;
      while (q.cq->Next(&tag, &ok)) {
        auto* t = static_cast<CallBase::Tag*>(tag);
        if (t == &shut_tag) {
          q.shut = true;
          q.cq->Shutdown();
          continue;
        }
        t->call->On(t->kind, ok);
      }
    });
  }

  void Shutdown() {
    std::call_once(shutdown_once, [this] {
      q.ending = true;
      server->Shutdown(std::chrono::system_clock::now());  // calls in flight are cancelled
      // The queue is shut by its own thread (see Queue::shut), woken by an alarm that is due.
      grpc::Alarm shut_alarm;
      shut_alarm.Set(q.cq.get(), gpr_time_0(GPR_CLOCK_MONOTONIC), &shut_tag);
      if (thread.joinable()) thread.join();
    });
  }

  Queue q;
  CallBase::Tag shut_tag{nullptr, CallBase::kFinished};
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  std::thread thread;
  std::once_flag shutdown_once;
  std::mutex mu;
  std::string stats_text = "{}";

  const UnaryCall<AuthenticateRequest, AuthenticateResponse>::Decider authenticate = Authenticate;
  const UnaryCall<HealthCheck, HealthCheck>::Decider health = [](const HealthCheck&, HealthCheck* resp) {
    resp->set_service("demo-authsvc");
    resp->set_commitid("demo");
    resp->set_health(1);
    return Reply{grpc::Status::OK};
  };
  const UnaryCall<Telemetry, Telemetry>::Decider stats = [this](const Telemetry&, Telemetry* resp) {
    std::lock_guard lk(mu);
    resp->set_stats(stats_text);
    return Reply{grpc::Status::OK};
  };
};

base::Result<std::unique_ptr<AuthService>, std::string> AuthService::Start(const std::string& addr) {
  auto impl = std::make_unique<Impl>();
  grpc::ServerBuilder b;
  b.AddListeningPort(addr, grpc::InsecureServerCredentials(), &impl->port);
  b.RegisterService(&impl->q.service);
  // Single small messages: no bandwidth-probing pings.
  b.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  impl->q.cq = b.AddCompletionQueue();
  impl->server = b.BuildAndStart();
  if (!impl->server || impl->port == 0) return base::Err("demo-authsvc: cannot listen on " + addr);
  impl->Serve();
  return std::unique_ptr<AuthService>(new AuthService(std::move(impl)));
}

AuthService::AuthService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AuthService::~AuthService() { Shutdown(); }

int AuthService::port() const { return impl_->port; }

std::string AuthService::target() const { return "127.0.0.1:" + std::to_string(impl_->port); }

void AuthService::SetStats(std::string text) {
  std::lock_guard lk(impl_->mu);
  impl_->stats_text = std::move(text);
}

void AuthService::Shutdown() { impl_->Shutdown(); }

void AuthService::Wait() { impl_->server->Wait(); }

}  // namespace demo
