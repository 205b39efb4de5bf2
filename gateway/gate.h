// The request gate: gives each request an id, checks its session cookie with the
// authentication service, and forwards requests under "/grafana" to the backend proxy
// with the caller's identity in "X-Tarvisol-Grafana-User". Everything else gets a bare
// 403 (cookie or authentication problem) or 404 (path outside the prefix).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "gateway/auth.h"
#include "gateway/http.h"
#include "gateway/parse.h"
#include "gateway/proxy.h"
#include "orvex/lib/logger.h"

namespace gateway {

inline constexpr std::string_view kIdentityHeader = "X-Tarvisol-Grafana-User";

// A random (version 4) UUID in its canonical lower-case form.
std::string NewRequestID();

// Builds the backend proxy over `pool` and returns the gate handler around it.
std::shared_ptr<Handler> newGateHandler(std::shared_ptr<AuthClient> auth, std::vector<URL> pool,
                                        std::shared_ptr<orvex::Logger> log, ProxyOptions proxy_opts = {});

}  // namespace gateway
