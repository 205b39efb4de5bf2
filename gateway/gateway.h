// The gateway: an authenticating reverse proxy in front of a pool of Grafana servers.
//
//   auto server = gateway::Serve(":8099", "localhost:8091", "g1:3000 https://g2:3443", log);
//   ... wait for SIGINT ...
//   server->Shutdown();   // graceful: waits for every request in flight
//
// Pieces, each with its own header: settings.h (flags and environment), gate.h (the
// request gate), proxy.h (backend forwarding), http.h (the HTTP server), parse.h
// (parsers of outside input), auth.h (the authentication interface).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "gateway/auth.h"
#include "gateway/gate.h"
#include "gateway/http.h"
#include "gateway/proxy.h"
#include "orvex/lib/logger.h"

namespace gateway {

// Creates the authentication client for `auth_addr` (a fatal entry "failed to start
// auth client: ..." when that fails), parses the Grafana hosts into the pool and starts
// serving `listen` in the background. Returns the server handle.
std::shared_ptr<HttpServer> Serve(const std::string& listen, const std::string& auth_addr,
                                  const std::string& grafanas, std::shared_ptr<orvex::Logger> log);

// Serve with an authentication client of the caller's.
std::shared_ptr<HttpServer> ServeWith(const std::string& listen, std::shared_ptr<AuthClient> auth,
                                      std::string_view grafanas, std::shared_ptr<orvex::Logger> log,
                                      ProxyOptions proxy_opts = {}, ServerOptions server_opts = {});

}  // namespace gateway
