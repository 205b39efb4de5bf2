// auth_load TARGET [--in-flight N] [--duration S] [--cookie C]
//
// Keeps N asynchronous AuthCookie calls in flight against the authentication service at
// TARGET for S seconds, the way the gateway makes them (one client, one channel, a new
// call started as soon as one ends), and prints the calls per second, the errors and the
// CPU time this process spent per call. Nothing but the authentication calls: it is the
// ceiling of what any front end that authenticates each request this way can reach on
// the same machine.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "orvex/services/auth/client/auth_client.h"

namespace {

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Load {
  std::shared_ptr<orvex::auth::AuthClient> client;
  std::string cookie;
  std::atomic<bool> stop{false};
  std::atomic<long> ok{0}, failed{0};
  std::mutex mu;
  std::condition_variable drained;
  int in_flight = 0;  // under mu

  void Start() {
    client->AuthCookieAsync(cookie, [this](base::Result<orvex::auth::AuthResponse, orvex::Error> r) {
      (r ? ok : failed).fetch_add(1, std::memory_order_relaxed);
      if (!stop.load(std::memory_order_relaxed)) return Start();
      std::lock_guard lk(mu);
      if (--in_flight == 0) drained.notify_all();
    });
  }
};

int Usage() {
  std::fputs("usage: auth_load TARGET [--in-flight N] [--duration S] [--cookie C]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string target = argv[1];
  int in_flight = 64;
  double duration = 10;
  std::string cookie = "demo-42";
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--in-flight") in_flight = std::atoi(argv[i + 1]);
    else if (flag == "--duration") duration = std::atof(argv[i + 1]);
    else if (flag == "--cookie") cookie = argv[i + 1];
    else return Usage();
  }
  if ((argc - 2) % 2 != 0 || in_flight <= 0 || duration <= 0) return Usage();

  orvex::Config cfg;
  cfg.Client = std::make_unique<orvex::ClientConfig>();
  cfg.Client->URL = target;
  auto client = orvex::auth::NewAuthClient(cfg, nullptr);
  if (!client) {
    std::fprintf(stderr, "auth_load: %s\n", client.error().String().c_str());
    return 1;
  }
  Load load;
  load.client = *client;
  load.cookie = cookie;

  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  load.in_flight = in_flight;
  for (int i = 0; i < in_flight; ++i) load.Start();
  std::this_thread::sleep_for(std::chrono::duration<double>(duration));
  load.stop = true;
  {
    std::unique_lock lk(load.mu);
    load.drained.wait(lk, [&] { return load.in_flight == 0; });
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = CpuSeconds() - cpu0;
  const long calls = load.ok + load.failed;
  std::printf("calls/s %.0f errors %ld cpu_us_per_call %.1f\n", calls / secs, load.failed.load(),
              calls ? cpu * 1e6 / calls : 0.0);
  std::fflush(stdout);
  std::_Exit(0);  // the client's connection ends with the process, as in the gateway
}
