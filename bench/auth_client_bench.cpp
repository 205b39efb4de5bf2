// The authentication client against the demo service over loopback: one synchronous
// AuthCookie at a time, and asynchronous AuthCookie calls kept 64 in flight (the
// gateway's way). Figures: README.md, Benchmarks -> authentication client.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "demo/authsvc/authsvc.h"
#include "orvex/services/auth/client/auth_client.h"

namespace {

struct Fixture {
  Fixture() {
    svc = std::move(*demo::AuthService::Start("127.0.0.1:0"));
    orvex::Config cfg;
    cfg.Client = std::make_unique<orvex::ClientConfig>();
    cfg.Client->URL = svc->target();
    client = std::move(*orvex::auth::NewAuthClient(cfg, nullptr));
  }
  std::unique_ptr<demo::AuthService> svc;
  std::shared_ptr<orvex::auth::AuthClient> client;
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_AuthCookieSync(benchmark::State& state) {
  auto& f = Shared();
  const orvex::Context ctx;
  const std::string cookie = state.range(0) ? "demo-42" : "refused";
  for (auto _ : state) benchmark::DoNotOptimize(f.client->AuthCookie(ctx, cookie));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AuthCookieSync)->Arg(1)->Arg(0)->UseRealTime();

void BM_AuthCookieAsync64(benchmark::State& state) {
  auto& f = Shared();
  constexpr int kInFlight = 64;
  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable cv;
    int left = kInFlight;
    for (int i = 0; i < kInFlight; ++i) {
      f.client->AuthCookieAsync("demo-42", [&](base::Result<orvex::auth::AuthResponse, orvex::Error> r) {
        benchmark::DoNotOptimize(r);
        std::lock_guard lk(mu);
        if (--left == 0) cv.notify_one();
      });
    }
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return left == 0; });
  }
  state.SetItemsProcessed(state.iterations() * kInFlight);
}
BENCHMARK(BM_AuthCookieAsync64)->UseRealTime();

// What a refusal costs the client on top of the call: the error record (tag, host, time)
// wrapping the status.
void BM_WrapErrorOfStatus(benchmark::State& state) {
  const grpc::Status st(grpc::StatusCode::PERMISSION_DENIED, "invalid cookie");
  for (auto _ : state) {
    benchmark::DoNotOptimize(orvex::WrapError(st, &orvex::ErrorForbiddenBadCookie, "invalid authentication cookie"));
  }
}
BENCHMARK(BM_WrapErrorOfStatus);

}  // namespace

BENCHMARK_MAIN();
