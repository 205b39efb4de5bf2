// gateway: authenticating reverse proxy in front of a pool of Grafana servers.
//   gateway [-auth host:port] [-grafanas "g1:3000 https://g2:3443"] [-listen :8099]
// Exit statuses: 0 after a graceful shutdown (SIGINT), 1 after a fatal entry, 2 after a
// command-line error.
#include <absl/synchronization/mutex.h>
#include <malloc.h>
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gateway/gateway.h"
#include "gateway/settings.h"
#include "orvex/lib/text_logger.h"

int main(int argc, char** argv) {
  // Abseil's lock-order checking (on in Debian's build) costs every lock the gRPC runtime
  // takes a graph lookup; it is a debugging aid, not something the gateway relies on.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  // Memory freed between requests stays with the allocator instead of going back to the
  // system at once: giving it back (and faulting it in again) costs a TLB flush on
  // every core each time.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // Standard error, info and above. Batched: a writer thread of the logger writes the
  // entries of many requests at once, so no request waits for the output.
  orvex::TextLoggerOptions log_opts;
  log_opts.batched = true;
  auto log = std::make_shared<orvex::TextLogger>(std::move(log_opts));

  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto flags = gateway::ParseFlags(args, argc > 0 ? argv[0] : "gateway");
  if (!flags) {
    if (!flags.error().message.empty()) std::fprintf(stderr, "%s\n", flags.error().message.c_str());
    std::fputs(flags.error().usage.c_str(), stderr);
    return 2;
  }
  gateway::Settings settings = std::move(*flags);
  gateway::ApplyEnvironment(settings, [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  });
  if (auto ok = gateway::CheckSettings(settings); !ok) log->Fatal(ok.error());

  log->Print("Booting...");
  // SIGINT stays pending (at most one) until the wait below takes it. Blocked before any
  // thread starts, so every thread inherits the mask and none of them takes it instead.
  // A shell may have started us with SIGINT ignored; it must reach the wait below.
  std::signal(SIGINT, SIG_DFL);
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);

  auto server = gateway::Serve(settings.listen, settings.auth, settings.grafanas, log);
  log->Print("Server started.");

  int sig = 0;
  while (sigwait(&interrupt, &sig) != 0) {
  }
  log->Print("Shutting down server.");
  server->Shutdown();
  log->Flush();
  // The authentication client is not closed: its connection ends with the process.
  std::_Exit(0);
}
