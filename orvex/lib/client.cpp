#include "orvex/lib/client.h"

#include <grpcpp/alarm.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <opentracing/ext/tags.h>
#include <opentracing/noop.h>
#include <opentracing/propagation.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "orvex/lib/metadata_carrier.h"

namespace orvex {

namespace {

std::mutex factories_mu;
StatsFactory stats_factory;
TracerFactory tracer_factory;

// The context of the call being started on this thread (see Client::CallScope): the
// interceptor factory runs in the thread that starts the call, so it can take the
// caller's span from here.
thread_local const Context* current_call_context = nullptr;

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf) != 0) return std::string();
  buf[HOST_NAME_MAX] = '\0';
  return std::string(buf);
}

std::string_view Operation(std::string_view method) {
  const auto slash = method.rfind('/');
  return slash == std::string_view::npos ? method : method.substr(slash + 1);
}

// The PEM file's text when it holds at least one certificate.
base::Result<std::string, AnyError> ReadRoots(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return base::Err(AnyError::Foreign("open " + path + ": " + std::strerror(errno)));
  std::string pem;
  char buf[16384];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) pem.append(buf, n);
  std::fclose(f);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  const bool found = cert != nullptr;
  X509_free(cert);
  BIO_free(bio);
  if (!found) return base::Err(AnyError::Foreign("credentials: failed to append certificates"));
  return pem;
}

// One interceptor per intercepted call: the tracer step around the call's start and
// the latency and error-code records at its end. In gRPC C++ a call's failure, a
// stream's included, arrives with its final status, so both kinds end there.
class CallInterceptor final : public grpc::experimental::Interceptor {
 public:
  using Hook = grpc::experimental::InterceptionHookPoints;

  CallInterceptor(std::shared_ptr<const Telemetry> tel, std::string_view method, const Context* ctx)
      : tel_(std::move(tel)), op_(Operation(method)), start_(std::chrono::steady_clock::now()) {
    if (ctx != nullptr) parent_ = ctx->Span();
  }

  ~CallInterceptor() override {
    // A call dropped before its status still closes its span and its latency.
    if (!finished_) Finish(nullptr);
  }

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    bool hijack = false;
    if (methods->QueryInterceptionHookPoint(Hook::PRE_SEND_INITIAL_METADATA) && tel_->Tracer) {
      hijack = !StartSpan(*methods->GetSendInitialMetadata());
    }
    if (hijacked_) {
      // The call was not made: answer its receive steps with the tracer's failure.
      if (methods->QueryInterceptionHookPoint(Hook::PRE_RECV_MESSAGE)) methods->FailHijackedRecvMessage();
      if (methods->QueryInterceptionHookPoint(Hook::PRE_RECV_STATUS)) *methods->GetRecvStatus() = failure_;
    }
    if (methods->QueryInterceptionHookPoint(Hook::POST_RECV_STATUS) && !finished_) {
      Finish(methods->GetRecvStatus());
    }
    if (hijack) {
      hijacked_ = true;
      methods->Hijack();
    } else {
      methods->Proceed();
    }
  }

 private:
  // Starts the span and writes its context into the call's metadata; false when the
  // tracer cannot write it (the call must not be made).
  bool StartSpan(std::multimap<std::string, std::string>& metadata) {
    const opentracing::SpanContext* parent = parent_ ? &parent_->context() : nullptr;
    span_ = tel_->Tracer->StartSpan(op_, {opentracing::ChildOf(parent),
                                          opentracing::SetTag(opentracing::ext::component, "orvex"),
                                          opentracing::SetTag(opentracing::ext::span_kind,
                                                              opentracing::ext::span_kind_rpc_client),
                                          opentracing::SetTag(opentracing::ext::peer_service, tel_->Service)});
    if (!span_) return true;
    MetadataReaderWriter carrier(&metadata);
    auto written = tel_->Tracer->Inject(span_->context(), static_cast<const opentracing::HTTPHeadersWriter&>(carrier));
    if (written) return true;
    failure_ = grpc::Status(grpc::StatusCode::UNKNOWN, written.error().message());
    return false;
  }

  void Finish(const grpc::Status* status) {
    finished_ = true;
    const bool failed = status != nullptr && !status->ok() && !hijacked_;
    uint32_t code = 0;
    if (failed) code = PrepareError(AnyError(*status)).GRPC;
    if (span_) {
      if (failed) {
        span_->SetTag("response_code", code);
        span_->SetTag(opentracing::ext::error, true);
      }
      span_->Finish();
    }
    if (tel_->Stats) {
      tel_->Stats->RecordDuration(tel_->Metric("latency", "rpc", op_), std::chrono::steady_clock::now() - start_);
      if (failed) tel_->Stats->RecordValue(tel_->Metric("response_code", "error", op_), static_cast<double>(code));
    }
  }

  std::shared_ptr<const Telemetry> tel_;
  std::string op_;
  std::chrono::steady_clock::time_point start_;
  std::shared_ptr<opentracing::Span> parent_;
  std::unique_ptr<opentracing::Span> span_;
  grpc::Status failure_;
  bool hijacked_ = false;
  bool finished_ = false;
};

class InterceptorFactory final : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  InterceptorFactory(std::shared_ptr<const Telemetry> tel, bool streams) : tel_(std::move(tel)), streams_(streams) {}

  grpc::experimental::Interceptor* CreateClientInterceptor(grpc::experimental::ClientRpcInfo* info) override {
    // Nothing to watch: the call passes straight through, no interceptor is made.
    if (!tel_ || (!tel_->Tracer && !tel_->Stats)) return nullptr;
    const bool stream = info->type() != grpc::experimental::ClientRpcInfo::Type::UNARY;
    if (stream != streams_) return nullptr;
    return new CallInterceptor(tel_, info->method(), current_call_context);
  }

 private:
  std::shared_ptr<const Telemetry> tel_;
  bool streams_;
};

}  // namespace

// A completion queue and the one thread that drives it. The thread holds the queue
// too, so that it can drain it even when the client ends on that very thread.
//
// Calls are started on the queue's thread as well: a call started on another thread
// contends with the queue's thread for the connection, and the runtime then hands its
// writes to yet another thread of its own. Operations handed over meanwhile wait in a
// list; an alarm that is already due wakes the queue's thread, once per batch.
class AsyncQueue : public std::enable_shared_from_this<AsyncQueue> {
 public:
  void Run() {
    thread_ = std::thread([self = shared_from_this()] { self->Loop(); });
  }

  void Submit(AsyncOp* op) {
    {
      std::lock_guard lock(mu_);
      if (!stopping_) {
        waiting_.push_back(op);
        if (!woken_) {  // else the alarm set for the first of them is still due
          woken_ = true;
          wake_ = std::make_unique<grpc::Alarm>();  // the previous one has gone off
          wake_->Set(&cq_, gpr_time_0(GPR_CLOCK_MONOTONIC), &wake_tag_);
        }
        return;
      }
    }
    op->Fail(Client::ClosedStatus());
  }

  // Cancels what is in flight, lets it finish, fails what was never started, and ends
  // the thread.
  void Stop() {
    std::vector<AsyncOp*> never_started;
    {
      std::unique_lock lock(mu_);
      stopping_ = true;
      // A batch being started finishes first: nothing may start once the queue is shut.
      started_.wait(lock, [this] { return !starting_; });
      never_started.swap(waiting_);
      for (AsyncOp* op = ops_; op; op = op->next_) op->Cancel();
    }
    for (AsyncOp* op : never_started) op->Fail(Client::ClosedStatus());
    cq_.Shutdown();
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

 private:
  void Loop() {
    void* tag = nullptr;
    bool ok = false;
    std::vector<AsyncOp*> batch;
    while (cq_.Next(&tag, &ok)) {
      if (tag == &wake_tag_) {
        {
          std::lock_guard lock(mu_);
          woken_ = false;
          if (stopping_) continue;  // Stop fails what waits
          batch.swap(waiting_);
          for (AsyncOp* op : batch) Link(op);
          starting_ = true;
        }
        for (AsyncOp* op : batch) op->Start(&cq_);
        batch.clear();
        {
          std::lock_guard lock(mu_);
          starting_ = false;
        }
        started_.notify_all();
        continue;
      }
      auto* op = static_cast<AsyncOp*>(tag);
      {
        std::lock_guard lock(mu_);
        if (op->prev_) op->prev_->next_ = op->next_;
        if (op->next_) op->next_->prev_ = op->prev_;
        if (ops_ == op) ops_ = op->next_;
      }
      op->Done(ok);
    }
  }

  void Link(AsyncOp* op) {  // under mu_
    op->prev_ = nullptr;
    op->next_ = ops_;
    if (ops_) ops_->prev_ = op;
    ops_ = op;
  }

  grpc::CompletionQueue cq_;
  std::thread thread_;
  std::mutex mu_;                     // guards what follows
  AsyncOp* ops_ = nullptr;            // operations started and in flight
  std::vector<AsyncOp*> waiting_;     // handed over, not yet started
  bool woken_ = false;                // the alarm is set and has not been taken yet
  bool stopping_ = false;
  bool starting_ = false;             // the queue's thread is starting a batch
  std::condition_variable started_;   // signalled when it is done
  std::unique_ptr<grpc::Alarm> wake_;
  char wake_tag_ = 0;                 // the alarm's tag: its address only
};

void SetStatsFactory(StatsFactory f) {
  std::lock_guard lk(factories_mu);
  stats_factory = std::move(f);
}

void SetTracerFactory(TracerFactory f) {
  std::lock_guard lk(factories_mu);
  tracer_factory = std::move(f);
}

// --- Telemetry ---

std::string Telemetry::Metric(std::string_view metric, std::string_view kind, std::string_view operation) const {
  std::string out;
  out.reserve(metric.size() + Service.size() + Host.size() + kind.size() + operation.size() + 64);
  out.append(metric).append("|ST[component:orvex,service:").append(Service);
  out.append(",host:").append(Host).append(",kind:").append(kind);
  out.append(",operation:").append(operation).append("]");
  return out;
}

AnyError Telemetry::Close() {
  if (Stats) Stats->Flush(false);
  if (Closer) return Closer();
  return AnyError();
}

base::Result<std::shared_ptr<Telemetry>, Error> NewTelemetry(const Config& cfg, std::shared_ptr<Logger> log) {
  auto tel = std::make_shared<Telemetry>();
  tel->Host = HostName();
  if (tel->Host.empty()) tel->Host = "unknown";
  tel->Service = cfg.Service ? cfg.Service->Name : "orvex";

  TracerFactory make_tracer;
  StatsFactory make_stats;
  {
    std::lock_guard lk(factories_mu);
    make_tracer = tracer_factory;
    make_stats = stats_factory;
  }

  if (cfg.Trace) {
    if (make_tracer) {
      auto parts = make_tracer(*cfg.Trace, tel->Service);
      if (!parts) return base::Err(WrapError(parts.error(), &ErrorInternal, "unable to initialize jaeger"));
      tel->Tracer = std::move(parts->tracer);
      tel->Closer = std::move(parts->closer);
    } else {
      // No span reporter in this build yet: calls go through the tracer steps with a
      // tracer that records nothing, as a disabled tracer would.
      tel->Tracer = opentracing::MakeNoopTracer();
      if (log) log->Warn("tracing: no span reporter available, spans are not reported");
    }
  }

  if (cfg.Stats) {
    if (!make_stats) {
      return base::Err(WrapError(AnyError::Foreign("no stats recorder available"), &ErrorInternal,
                                 "unable to configure server telemetry"));
    }
    auto stats = make_stats(*cfg.Stats, log);
    if (!stats) return base::Err(WrapError(stats.error(), &ErrorInternal, "unable to configure server telemetry"));
    tel->Stats = std::move(*stats);
  }
  return tel;
}

// --- Client ---

Context::Registration Client::Prepare(const Context& ctx, grpc::ClientContext& call) const {
  if (auto d = ctx.Deadline()) call.set_deadline(*d);
  for (const auto& [k, v] : ctx.OutgoingMetadata()) call.AddMetadata(k, v);
  return ctx.OnCancel([&call] { call.TryCancel(); });
}

Client::CallScope::CallScope(const Context& ctx) : prev_(current_call_context) { current_call_context = &ctx; }

Client::CallScope::~CallScope() { current_call_context = prev_; }

grpc::Status Client::ClosedStatus() {
  return grpc::Status(grpc::StatusCode::CANCELLED, "grpc: the client connection is closing");
}

Client::~Client() {
  if (queue_) queue_->Stop();
}

bool Client::StartAsync(AsyncOp* op) {
  if (Closed()) return false;
  std::call_once(queue_once_, [this] {
    queue_ = std::make_shared<AsyncQueue>();
    queue_->Run();
  });
  queue_->Submit(op);
  return true;
}

void Client::Close() {
  if (closed_.exchange(true)) return;
  Conn.reset();
  if (Tel) (void)Tel->Close();
}

base::Result<std::shared_ptr<Client>, Error> NewClient(const Config& cfg, std::shared_ptr<Logger> log) {
  if (!cfg.Client) return base::Err(NewError(&ErrorInternalMissingParameter, "invalid client configuration"));
  auto c = std::make_shared<Client>();
  c->Cfg = cfg.Client->Copy();
  c->Log = log;

  auto tel = NewTelemetry(cfg, log);
  if (!tel) return base::Err(WrapError(tel.error(), &ErrorInternal, "unable to setup client telemetry"));
  c->Tel = std::move(*tel);

  std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials();
  if (!c->Cfg.Cert.empty()) {
    auto roots = ReadRoots(c->Cfg.Cert);
    if (!roots) return base::Err(WrapError(roots.error(), nullptr, "unable to load client certificate file"));
    grpc::SslCredentialsOptions opts;
    opts.pem_root_certs = std::move(*roots);
    creds = grpc::SslCredentials(opts);
  }

  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> interceptors;
  interceptors.push_back(getUnaryInterceptor(c->Tel));
  interceptors.push_back(getStreamInterceptor(c->Tel));
  // No retries (the framework makes none) and no bandwidth probes (the calls are small):
  // both cost every call work and, for the probes, extra frames each way.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  c->Conn = grpc::experimental::CreateCustomChannelWithInterceptors(c->Cfg.URL, creds, args, std::move(interceptors));
  // The runtime makes a channel for any target (one it cannot use fails its calls, as a
  // dial that does not wait would); a channel shut down from the start is the failure
  // that shows here.
  if (!c->Conn || c->Conn->GetState(false) == GRPC_CHANNEL_SHUTDOWN) {
    return base::Err(WrapError(AnyError::Foreign("invalid target " + base::Quote(c->Cfg.URL)), nullptr,
                               "unable to connect to GRPC server"));
  }
  return c;
}

std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> getUnaryInterceptor(
    std::shared_ptr<const Telemetry> tel) {
  return std::make_unique<InterceptorFactory>(std::move(tel), false);
}

std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> getStreamInterceptor(
    std::shared_ptr<const Telemetry> tel) {
  return std::make_unique<InterceptorFactory>(std::move(tel), true);
}

}  // namespace orvex
