/*
 * Parses the backend list into a pool, wraps it with the auth client in the gate handler, and
 * starts the server's accept loop, returning before the listener is bound; WaitListening waits for
 * that.
 */
#include "gateway/gateway.h"

namespace gateway {

std::shared_ptr<HttpServer> ServeWith(const std::string& listen, std::shared_ptr<AuthClient> auth,
                                      std::string_view grafanas, std::shared_ptr<orvex::Logger> log,
                                      ProxyOptions proxy_opts, ServerOptions server_opts) {
  auto pool = ParseBackendPool(grafanas);
  auto handler = newGateHandler(std::move(auth), std::move(pool), log, std::move(proxy_opts));
  auto server = std::make_shared<HttpServer>(std::move(handler), std::move(log), server_opts);
  server->Start(listen);
  return server;
}

}  // namespace gateway
