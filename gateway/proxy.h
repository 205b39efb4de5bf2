// Backend forwarding: a reverse proxy to the Grafana pool. Its director points each
// request at a random member; its dial function opens the connection to a random member
// of its own (100 ms limit); "https" members speak TLS named and verified after the
// director's host (100 ms handshake limit). Idle upstream connections are kept for reuse
// under the director's scheme and address. Bodies stream both ways through a small
// fixed buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/fields.hpp>

#include "gateway/headers.h"
#include "gateway/http.h"
#include "gateway/parse.h"
#include "orvex/lib/logger.h"

namespace gateway {

// The process-wide pseudo-random generator: seeded with 2, so every start picks the
// same members in the same order; draws are serialized.
class Gen {
 public:
  explicit Gen(uint64_t seed) : eng_(seed) {}
  // The next non-negative integer.
  uint64_t Next() {
    std::lock_guard lock(mu_);
    return eng_() >> 1;
  }

 private:
  std::mutex mu_;
  std::mt19937_64 eng_;
};
extern Gen gen;

// One member of a non-empty pool, drawn with gen.
const URL& getRandomURL(const std::vector<URL>& pool);

// Header changes of the gate, applied after the proxy's own header processing so that
// nothing a client names in Connection can undo them. Views: the caller's storage lives
// through Forward.
struct HeaderEdits {
  std::span<const std::string_view> remove;
  std::span<const std::pair<std::string_view, std::string_view>> set;
};

struct ProxyOptions {
  // Extra trusted roots (PEM) for "https" members, beside the system's. Tests only.
  std::string extra_ca_pem;
  // Idle connections kept per destination.
  size_t max_idle_per_host = 128;
};

class BackendProxy : public Handler {
 public:
  BackendProxy(std::shared_ptr<orvex::Logger> log, std::vector<URL> pool, ProxyOptions opts);
  ~BackendProxy() override;

  net::awaitable<void> Serve(Exchange& ex) override;
  net::awaitable<void> Forward(Exchange& ex, const HeaderEdits& edits);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::shared_ptr<BackendProxy> newBackendProxy(std::shared_ptr<orvex::Logger> log, std::vector<URL> pool,
                                              ProxyOptions opts = {});

}  // namespace gateway
