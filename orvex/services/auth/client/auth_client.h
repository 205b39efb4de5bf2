// The typed client of the authentication service: turns a session cookie, an
// application name and token, or a user name and password into an AuthResponse, and
// asks the service for its health and statistics. Every failure is an orvex::Error
// whose code says what was refused. Safe for concurrent use over one connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "orvex/lib/client.h"
#include "orvex/lib/config.h"
#include "orvex/lib/context.h"
#include "orvex/lib/error.h"
#include "orvex/lib/logger.h"
#include "orvex/pb/auth.grpc.pb.h"
#include "trapmetrics/metrics.h"

namespace orvex::auth {

struct AuthResponse {
  std::string JWT;
  int64_t AccountID = 0;
  int64_t UserID = 0;
};

// Handle of one asynchronous call.
class AsyncCall {
 public:
  virtual ~AsyncCall() = default;
  // Ends the call early. Thread-safe, idempotent, harmless after completion. The
  // callback still runs exactly once (with the error a cancelled call maps to).
  virtual void Cancel() = 0;
};

using AuthCallback = std::function<void(base::Result<AuthResponse, orvex::Error>)>;

class AuthClient {
 public:
  // Refused or failed: Forbidden.BadCookie, "invalid authentication cookie".
  base::Result<AuthResponse, orvex::Error> AuthCookie(const Context& ctx, std::string_view cookie);
  // Refused: Forbidden.BadApp.Unapproved "app '<name>' still pending approval",
  // Forbidden.BadApp "invalid api application <name>", else Forbidden.BadToken
  // "invalid authentication token".
  base::Result<AuthResponse, orvex::Error> AuthToken(const Context& ctx, std::string_view app_name,
                                                     std::string_view app_token);
  // Refused or failed: Forbidden.BadToken, "invalid authentication credentials".
  base::Result<AuthResponse, orvex::Error> AuthPassword(const Context& ctx, std::string_view username,
                                                        std::string_view password);
  base::Result<orvex::HealthCheck, orvex::Error> Health(const Context& ctx);
  // The service's metrics document; all: all-time figures instead of those since the
  // last report.
  base::Result<trapmetrics::Metrics, orvex::Error> Stats(const Context& ctx, bool all);
  // Closes the connection and the telemetry; calls fail afterwards.
  void Close();

  // AuthCookie as an asynchronous call: returns at once, never blocks, never parks a
  // thread. `done` runs exactly once, on the client's completion-queue thread (or
  // inline when the call fails before it starts); it must not block. The error is
  // mapped as AuthCookie maps it.
  std::shared_ptr<AsyncCall> AuthCookieAsync(std::string cookie, AuthCallback done);

  // The framework client underneath (connection, logger, telemetry).
  const std::shared_ptr<orvex::Client>& client() const { return client_; }

 private:
  friend base::Result<std::shared_ptr<AuthClient>, orvex::Error> NewAuthClient(const orvex::Config&,
                                                                               std::shared_ptr<orvex::Logger>);
  explicit AuthClient(std::shared_ptr<orvex::Client> client);

  std::shared_ptr<orvex::Client> client_;
  std::shared_ptr<::AuthenticationService::Stub> stub_;
};

// Opens the framework client (without waiting for the service: an unreachable service
// fails the calls, not this); "unable to create client" when that fails.
base::Result<std::shared_ptr<AuthClient>, orvex::Error> NewAuthClient(const orvex::Config& cfg,
                                                                      std::shared_ptr<orvex::Logger> log);

}  // namespace orvex::auth
