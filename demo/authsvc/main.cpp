// demo-authsvc: the demo authentication service as a program.
//   demo-authsvc [-listen ADDR]   (default 127.0.0.1:9090; LISTEN in the environment)
// Runs until interrupted.
#include <absl/synchronization/mutex.h>
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "demo/authsvc/authsvc.h"

int main(int argc, char** argv) {
  // Abseil's lock-order checking (on in Debian's build) is a debugging aid that costs
  // every lock of the gRPC runtime a graph lookup.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  // Memory freed between requests stays with the allocator instead of going back to the
  // system at once: giving it back (and faulting it in again) costs a TLB flush on
  // every core each time.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  std::string listen = std::getenv("LISTEN") != nullptr ? std::getenv("LISTEN") : "127.0.0.1:9090";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--")) a.erase(0, 1);
    if (a == "-listen" && i + 1 < argc) {
      listen = argv[++i];
    } else if (a.starts_with("-listen=")) {
      listen = a.substr(8);
    } else {
      std::fprintf(stderr, "usage: %s [-listen ADDR]\n", argv[0]);
      return 2;
    }
  }
  // Block the interrupt in every thread; one thread waits for it. A shell may have
  // started us with SIGINT ignored (a background job of a script): it must still reach
  // the wait below.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto svc = demo::AuthService::Start(listen);
  if (!svc) {
    std::fprintf(stderr, "%s\n", svc.error().c_str());
    return 1;
  }
  std::fprintf(stderr, "demo-authsvc: listening on port %d\n", (*svc)->port());
  int sig = 0;
  sigwait(&set, &sig);
  (*svc)->Shutdown();
  return 0;
}
