/*
 * Tests the orvex gRPC client and its telemetry interceptors against a demo authentication service
 * that each test starts on a loopback port. The fixture installs process-wide stats and tracer
 * factories that hand out a FakeStats or a mock tracer, and TearDown clears both so no test
 * inherits another's telemetry. Every call goes through the Authenticate helper, which runs the
 * RPC inside Client::Call so that context deadlines, cancellation, span metadata and metrics all
 * apply. The last test checks MetadataReaderWriter on its own.
 */
#include "orvex/lib/client.h"

#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>
#include <opentracing/ext/tags.h>
#include <opentracing/mocktracer/in_memory_recorder.h>
#include <opentracing/mocktracer/tracer.h>
#include <unistd.h>

#include <climits>
#include <mutex>

#include "demo/authsvc/authsvc.h"
#include "orvex/lib/metadata_carrier.h"
#include "orvex/pb/auth.grpc.pb.h"

namespace {

using orvex::Config;

// Remembers what the interceptors record.
class FakeStats final : public orvex::StatsRecorder {
 public:
  // Most overrides do nothing; only Flush, RecordDuration and RecordValue keep what they receive,
  // which is all the tests inspect.
  void Add(const std::string&, uint64_t) override {}
  void AddGauge(const std::string&, orvex::GaugeValue) override {}
  bool AddMetricTags(const std::string&, const std::vector<std::string>&) override { return false; }
  void Flush(bool all) override {
    std::lock_guard lk(mu);
    flushes.push_back(all);
  }
  trapmetrics::Metrics FlushMetrics(bool) override { return {}; }
  void Increment(const std::string&) override {}
  bool Ready() override { return true; }
  void RecordCountForValue(const std::string&, double, int64_t) override {}
  void RecordDuration(const std::string& name, std::chrono::nanoseconds) override {
    std::lock_guard lk(mu);
    durations.push_back(name);
  }
  void RecordValue(const std::string& name, double v) override {
    std::lock_guard lk(mu);
    values.emplace_back(name, v);
  }
  void RemoveCounter(const std::string&) override {}
  void RemoveGauge(const std::string&) override {}
  void RemoveHistogram(const std::string&) override {}
  void RemoveText(const std::string&) override {}
  void Set(const std::string&, uint64_t) override {}
  void SetGauge(const std::string&, orvex::GaugeValue) override {}
  void SetHistogramValue(const std::string&, double) override {}
  bool SetMetricTags(const std::string&, const std::vector<std::string>&) override { return false; }
  void SetText(const std::string&, const std::string&) override {}

  // Each of the three recording methods takes mu before appending, so these lists stay consistent
  // even if calls arrive from more than one thread.
  std::mutex mu;
  std::vector<std::string> durations;
  std::vector<std::pair<std::string, double>> values;
  std::vector<bool> flushes;
};

// The host name that the tests expect telemetry to report as its host tag. The buffer is
// zero-filled before gethostname writes into it.
std::string Host() {
  char buf[HOST_NAME_MAX + 1] = {};
  gethostname(buf, sizeof buf);
  return buf;
}

// A mock span's tag value may hold a std::string, a const char* or a string_view, depending on how
// it was set; all three become a std::string. Any other kind yields "?", so a comparison against
// expected text fails.
std::string TagText(const opentracing::Value& v) {
  if (v.is<std::string>()) return v.get<std::string>();
  if (v.is<const char*>()) return v.get<const char*>();
  if (v.is<opentracing::string_view>()) return std::string(v.get<opentracing::string_view>());
  return "?";
}

class ClientTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, and target() reports the address actually bound. A
  // failed start aborts the test.
  void SetUp() override {
    auto svc = demo::AuthService::Start("127.0.0.1:0");
    ASSERT_TRUE(svc) << svc.error();
    svc_ = std::move(*svc);
  }
  // The factory setters are process-wide, so they are reset to null here; otherwise a later test's
  // NewClient would pick up this test's fake stats or mock tracer.
  void TearDown() override {
    orvex::SetStatsFactory(nullptr);
    orvex::SetTracerFactory(nullptr);
  }

  Config ClientOnly(const std::string& url) {
    Config c;
    c.Client = std::make_unique<orvex::ClientConfig>();
    c.Client->URL = url;
    return c;
  }

  // Installs a stats factory that hands out `stats`.
  void UseStats(std::shared_ptr<FakeStats> stats) {
    // The factory ignores its config and logger and always returns the same FakeStats, so the test
    // can read what the client recorded.
    orvex::SetStatsFactory([stats](const orvex::StatsConfig&, std::shared_ptr<orvex::Logger>)
                               -> base::Result<std::shared_ptr<orvex::StatsRecorder>, orvex::Error> { return stats; });
  }

  // Installs a mock tracer; its spans land in the returned recorder.
  opentracing::mocktracer::InMemoryRecorder* UseMockTracer(std::error_code inject_error = {}) {
    // opts.recorder takes ownership of rec. The returned raw pointer stays valid while the tracer
    // lives, and the tracer is held by the factory lambda and by any telemetry built from it.
    auto* rec = new opentracing::mocktracer::InMemoryRecorder;
    opentracing::mocktracer::MockTracerOptions opts;
    opts.recorder.reset(rec);
    // A non-empty code makes every Inject by the mock tracer fail with that code; the default
    // empty code lets injection succeed.
    opts.propagation_options.inject_error_code = inject_error;
    auto tracer = std::make_shared<opentracing::mocktracer::MockTracer>(std::move(opts));
    orvex::SetTracerFactory([tracer](const orvex::TraceConfig&, const std::string&)
                                -> base::Result<orvex::TracerParts, orvex::AnyError> {
      // TracerParts pairs the tracer with a closer, which closes it and reports no error.
      return orvex::TracerParts{tracer, [tracer] {
                                  tracer->Close();
                                  return orvex::AnyError();
                                }};
    });
    return rec;
  }

  // One Authenticate call with a cookie through client c.
  static grpc::Status Authenticate(const orvex::Client& c, const orvex::Context& ctx, const std::string& cookie,
                                   std::shared_ptr<grpc::ChannelInterface> conn = nullptr) {
    // Passing conn lets a test call through a channel it kept earlier, for example after Close has
    // emptied c.Conn.
    auto stub = AuthenticationService::NewStub(conn ? conn : c.Conn);
    AuthenticateRequest req;
    req.mutable_cookie()->set_cookie(cookie);
    AuthenticateResponse resp;
    // Call hands the lambda the ClientContext it prepared, and the RPC's status is returned
    // unchanged.
    return c.Call(ctx, [&](grpc::ClientContext& call) { return stub->Authenticate(&call, req, &resp); });
  }

  std::unique_ptr<demo::AuthService> svc_;
};

TEST_F(ClientTest, ClientSectionOnlyPassesCallsThrough) {
  // A config with only a Client section and a null logger: the service name falls back to "orvex",
  // there is no tracer or stats, and closing the telemetry reports no error.
  auto c = orvex::NewClient(ClientOnly(svc_->target()), nullptr);
  ASSERT_TRUE(c) << c.error().String();
  const auto& tel = *(*c)->Tel;
  EXPECT_EQ(tel.Service, "orvex");
  EXPECT_EQ(tel.Host, Host());
  EXPECT_FALSE(tel.Tracer);
  EXPECT_FALSE(tel.Stats);
  EXPECT_FALSE((*c)->Tel->Close());
  EXPECT_EQ((*c)->Cfg.URL, svc_->target());
  EXPECT_TRUE(Authenticate(**c, {}, "demo-5").ok());
  EXPECT_EQ(Authenticate(**c, {}, "bad").error_code(), grpc::StatusCode::PERMISSION_DENIED);

  // Calls made after Close are refused, even through a stub made before it.
  std::shared_ptr<grpc::ChannelInterface> conn = (*c)->Conn;
  (*c)->Close();
  EXPECT_FALSE((*c)->Conn);
  // A stub made before Close still fails, with CANCELLED, rather than reaching the service.
  EXPECT_EQ(Authenticate(**c, {}, "demo-5", conn).error_code(), grpc::StatusCode::CANCELLED);
}

TEST_F(ClientTest, ConstructionFailures) {
  // An empty config has no Client section, so construction fails with a MissingParameter record.
  auto none = orvex::NewClient(Config(), nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Code, "InternalError.MissingParameter");
  EXPECT_EQ(none.error().Msg, "invalid client configuration");

  Config cert = ClientOnly(svc_->target());
  cert.Client->Cert = "/nonexistent/ca.pem";
  auto bad_cert = orvex::NewClient(cert, nullptr);
  ASSERT_FALSE(bad_cert);
  EXPECT_EQ(bad_cert.error().Code, "InternalError");
  EXPECT_EQ(bad_cert.error().Msg, "unable to load client certificate file");

  // A file that exists and can be read, but holds no certificate, fails with the same message as a
  // missing file.
  cert.Client->Cert = "/etc/hostname";  // readable, but no certificate in it
  EXPECT_EQ(orvex::NewClient(cert, nullptr).error().Msg, "unable to load client certificate file");

  // Like the dial, a target gRPC cannot use fails on the calls, not here.
  auto odd = orvex::NewClient(ClientOnly("nonsense://x"), nullptr);
  // Construction succeeds even though the target's scheme is unusable; the failure only surfaces
  // when a call is made.
  ASSERT_TRUE(odd);
  EXPECT_FALSE(Authenticate(**odd, {}, "demo-1").ok());

  // A stats section needs a stats recorder.
  Config stats = ClientOnly(svc_->target());
  // No stats factory is installed at this point (TearDown reset it), so creating the telemetry
  // fails. The client's record wraps that failure as its cause, whose message says "server
  // telemetry" even here.
  stats.Stats = std::make_unique<orvex::StatsConfig>(orvex::NewStatsConfig());
  auto no_stats = orvex::NewClient(stats, nullptr);
  ASSERT_FALSE(no_stats);
  EXPECT_EQ(no_stats.error().Msg, "unable to setup client telemetry");
  ASSERT_NE(no_stats.error().Err.record(), nullptr);
  EXPECT_EQ(no_stats.error().Err.record()->Msg, "unable to configure server telemetry");
}

TEST_F(ClientTest, StatsRecordLatencyAndErrorCodes) {
  auto stats = std::make_shared<FakeStats>();
  UseStats(stats);
  Config cfg = ClientOnly(svc_->target());
  cfg.Stats = std::make_unique<orvex::StatsConfig>(orvex::NewStatsConfig());
  cfg.Service = std::make_unique<orvex::ServiceConfig>();
  cfg.Service->Name = "gate";
  auto c = orvex::NewClient(cfg, nullptr);
  ASSERT_TRUE(c) << c.error().String();
  // Metric names take the form name|ST[tags], with the tags in the order component, service, host,
  // kind, operation. For example, latency of an Authenticate call becomes
  // latency|ST[component:orvex,service:gate,host:<Host()>,kind:rpc,operation:Authenticate].
  const std::string latency = "latency|ST[component:orvex,service:gate,host:" + Host() +
                              ",kind:rpc,operation:Authenticate]";
  const std::string code = "response_code|ST[component:orvex,service:gate,host:" + Host() +
                           ",kind:error,operation:Authenticate]";
  EXPECT_EQ((*c)->Tel->Metric("latency", "rpc", "Authenticate"), latency);

  EXPECT_TRUE(Authenticate(**c, {}, "demo-1").ok());
  EXPECT_EQ(stats->durations, std::vector<std::string>{latency});
  EXPECT_TRUE(stats->values.empty());

  EXPECT_FALSE(Authenticate(**c, {}, "nope").ok());
  EXPECT_EQ(stats->durations.size(), 2u);
  ASSERT_EQ(stats->values.size(), 1u);
  // A refused cookie comes back as PERMISSION_DENIED, code 7, recorded as a value under
  // response_code. A success records a duration but no value.
  EXPECT_EQ(stats->values[0], (std::pair<std::string, double>{code, 7}));

  (*c)->Close();
  // Close flushes the stats exactly once, with all set to false.
  EXPECT_EQ(stats->flushes, std::vector<bool>{false});

  // An unreachable service: UNAVAILABLE is counted as 14.
  svc_->Shutdown();
  // Reuses cfg after the service has shut down; construction still succeeds because connection
  // failures appear only on calls.
  auto gone = orvex::NewClient(cfg, nullptr);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(Authenticate(**gone, {}, "demo-1").ok());
  // 14 is the numeric code of UNAVAILABLE.
  EXPECT_EQ(stats->values.back().second, 14);
}

TEST_F(ClientTest, TracerStartsChildSpansAndWritesMetadata) {
  auto* spans = UseMockTracer();
  Config cfg = ClientOnly(svc_->target());
  cfg.Trace = std::make_unique<orvex::TraceConfig>(orvex::NewTraceConfig());
  auto tel = orvex::NewTelemetry(cfg, nullptr);
  ASSERT_TRUE(tel);

  // Our interceptor, then one that sees the metadata that leaves the client.
  std::multimap<std::string, std::string> sent;
  // Peek copies the initial metadata at PRE_SEND_INITIAL_METADATA. Because it comes after the
  // orvex interceptor in the chain, it sees the metadata with the tracer's injected span context
  // already added.
  class Peek final : public grpc::experimental::ClientInterceptorFactoryInterface {
   public:
    explicit Peek(std::multimap<std::string, std::string>* out) : out_(out) {}
    grpc::experimental::Interceptor* CreateClientInterceptor(grpc::experimental::ClientRpcInfo*) override {
      struct I final : grpc::experimental::Interceptor {
        explicit I(std::multimap<std::string, std::string>* o) : out(o) {}
        void Intercept(grpc::experimental::InterceptorBatchMethods* m) override {
          if (m->QueryInterceptionHookPoint(grpc::experimental::InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
            *out = *m->GetSendInitialMetadata();
          }
          m->Proceed();
        }
        std::multimap<std::string, std::string>* out;
      };
      return new I(out_);
    }
    std::multimap<std::string, std::string>* out_;
  };
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> chain;
  chain.push_back(orvex::getUnaryInterceptor(*tel));
  chain.push_back(std::make_unique<Peek>(&sent));
  orvex::Client c;
  c.Tel = *tel;
  c.Conn = grpc::experimental::CreateCustomChannelWithInterceptors(
      svc_->target(), grpc::InsecureChannelCredentials(), grpc::ChannelArguments(), std::move(chain));

  // The parent span comes from the same mock tracer. The context carries both this span and an
  // extra metadata pair, and both must reach the wire.
  std::shared_ptr<opentracing::Span> parent = (*tel)->Tracer->StartSpan("request");
  const auto ctx = orvex::Context::Background().WithSpan(parent).WithOutgoingMetadata("x-request-id", "r1");
  EXPECT_FALSE(Authenticate(c, ctx, "bad").ok());
  EXPECT_EQ(sent.count("x-ot-span-context"), 1u);
  EXPECT_EQ(sent.count("x-request-id"), 1u);

  // Only the Authenticate child span is recorded; the parent is never finished, so the recorder
  // never receives it.
  ASSERT_EQ(spans->spans().size(), 1u);
  const auto span = spans->top();
  EXPECT_EQ(span.operation_name, "Authenticate");
  ASSERT_EQ(span.references.size(), 1u);
  EXPECT_EQ(span.references[0].reference_type, opentracing::SpanReferenceType::ChildOfRef);
  EXPECT_EQ(TagText(span.tags.at("component")), "orvex");
  EXPECT_EQ(TagText(span.tags.at("span.kind")), "client");
  EXPECT_EQ(TagText(span.tags.at("peer.service")), "orvex");
  // The response code is stored as an unsigned value, so it must be compared as 7u.
  EXPECT_EQ(span.tags.at("response_code"), opentracing::Value(7u));
  EXPECT_EQ(span.tags.at("error"), opentracing::Value(true));

  // Without a parent the span is a root; a success has no error tags.
  EXPECT_TRUE(Authenticate(c, {}, "demo-1").ok());
  ASSERT_EQ(spans->spans().size(), 2u);
  EXPECT_TRUE(spans->top().references.empty());
  EXPECT_EQ(spans->top().tags.count("error"), 0u);
  EXPECT_FALSE((*tel)->Close());
}

TEST_F(ClientTest, TracerThatCannotWriteStopsTheCall) {
  // Injection fails, so the call stops with UNKNOWN and the error's message. The span is still
  // recorded and the latency still counted, but no response code is recorded.
  auto* spans = UseMockTracer(std::make_error_code(std::errc::invalid_argument));
  auto stats = std::make_shared<FakeStats>();
  UseStats(stats);
  Config cfg = ClientOnly(svc_->target());
  cfg.Trace = std::make_unique<orvex::TraceConfig>();
  cfg.Stats = std::make_unique<orvex::StatsConfig>();
  auto c = orvex::NewClient(cfg, nullptr);
  ASSERT_TRUE(c) << c.error().String();
  const grpc::Status st = Authenticate(**c, {}, "demo-1");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), std::make_error_code(std::errc::invalid_argument).message());
  EXPECT_EQ(spans->spans().size(), 1u);
  EXPECT_EQ(stats->durations.size(), 1u);
  EXPECT_TRUE(stats->values.empty());
}

// No tracer factory is installed, yet a Trace section still yields a non-null tracer, and calls
// succeed through it.
TEST_F(ClientTest, TraceSectionWithoutReporterUsesANoopTracer) {
  Config cfg = ClientOnly(svc_->target());
  cfg.Trace = std::make_unique<orvex::TraceConfig>(orvex::NewTraceConfig());
  auto c = orvex::NewClient(cfg, nullptr);
  ASSERT_TRUE(c);
  EXPECT_TRUE((*c)->Tel->Tracer);
  EXPECT_TRUE(Authenticate(**c, {}, "demo-1").ok());
}

TEST_F(ClientTest, ContextDeadlineAndCancellationReachTheCall) {
  auto c = orvex::NewClient(ClientOnly(svc_->target()), nullptr);
  ASSERT_TRUE(c);
  // A deadline one second in the past makes the call fail with DEADLINE_EXCEEDED; a context
  // cancelled before the call makes it fail with CANCELLED.
  const auto late = orvex::Context::Background().WithDeadline(orvex::Context::Clock::now() - std::chrono::seconds(1));
  EXPECT_EQ(Authenticate(**c, late, "demo-1").error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  auto [ctx, cancel] = orvex::Context::Background().WithCancel();
  cancel();
  EXPECT_EQ(Authenticate(**c, ctx, "demo-1").error_code(), grpc::StatusCode::CANCELLED);
}

// Set lower-cases the key, and a second value under an existing key is kept after the first, since
// a multimap keeps equal keys in insertion order. The callback fails on its second invocation, so
// ForeachKey returns that failure after exactly two calls.
TEST(MetadataCarrier, WritesLowerCaseAndStopsAtFirstFailure) {
  std::multimap<std::string, std::string> md{{"a", "1"}};
  orvex::MetadataReaderWriter rw(&md);
  ASSERT_TRUE(rw.Set("Uber-Trace-Id", "x"));
  ASSERT_TRUE(rw.Set("a", "2"));
  EXPECT_EQ(md.count("uber-trace-id"), 1u);
  auto range = md.equal_range("a");
  std::vector<std::string> values;
  for (auto it = range.first; it != range.second; ++it) values.push_back(it->second);
  EXPECT_EQ(values, (std::vector<std::string>{"1", "2"}));
  int seen = 0;
  auto r = rw.ForeachKey([&](opentracing::string_view, opentracing::string_view) -> opentracing::expected<void> {
    if (++seen == 2) return opentracing::make_unexpected(std::make_error_code(std::errc::io_error));
    return {};
  });
  EXPECT_FALSE(r);
  EXPECT_EQ(seen, 2);
}

}  // namespace
