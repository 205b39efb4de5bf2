// gateway_noauth LISTEN GRAFANAS
//
// The gateway's HTTP path alone: the same server, gate, proxy and log as build/bin/gateway,
// with an authentication client that accepts every cookie at once, without a call. Not a
// product: bench/gateway runs it to split the gateway's cost into the HTTP path and the
// authentication call.
#include <absl/synchronization/mutex.h>
#include <malloc.h>
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <memory>

#include "gateway/gateway.h"
#include "orvex/lib/text_logger.h"

namespace {

class AcceptAll : public gateway::AuthClient {
 public:
  gateway::AuthResult AuthCookie(const orvex::Context&, std::string_view) override { return Accepted(); }
  gateway::AuthResult AuthPassword(const orvex::Context&, std::string_view, std::string_view) override {
    return Accepted();
  }
  gateway::AuthResult AuthToken(const orvex::Context&, std::string_view, std::string_view) override {
    return Accepted();
  }
  std::shared_ptr<gateway::AuthCall> AuthCookieAsync(std::string, gateway::AuthDone done) override {
    done(Accepted());
    return nullptr;
  }

 private:
  static gateway::AuthResult Accepted() { return gateway::AuthResponse{"", 1, 42}; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: gateway_noauth LISTEN GRAFANAS\n", stderr);
    return 2;
  }
  mallopt(M_TRIM_THRESHOLD, 64 << 20);  // as the gateway
  orvex::TextLoggerOptions log_opts;
  log_opts.batched = true;
  auto log = std::make_shared<orvex::TextLogger>(std::move(log_opts));
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  sigaddset(&interrupt, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  auto server = gateway::ServeWith(argv[1], std::make_shared<AcceptAll>(), argv[2], log);
  int sig = 0;
  while (sigwait(&interrupt, &sig) != 0) {
  }
  server->Shutdown();
  log->Flush();
  std::_Exit(0);
}
