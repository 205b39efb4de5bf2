// The gateway's view of the authentication service: the three ways to authenticate,
// each answering with the same response, and AuthCookie in an asynchronous form, which
// is what the gate uses: no thread waits for the service.
//
// AuthCookieAsync returns at once; `done` runs exactly once, on any thread (or inline
// when the call fails before it starts), and must not block. The returned handle ends
// the call early; `done` still runs, with the error a cancelled call gives.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orvex {
class Context;
}

namespace gateway {

struct AuthResponse {
  std::string JWT;
  int64_t AccountID = 0;
  int64_t UserID = 0;
};

// A failed authentication is known by its text (the framework error's JSON form), which
// is all the gate logs.
using AuthResult = base::Result<AuthResponse, std::string>;
using AuthDone = std::function<void(AuthResult)>;

class AuthCall {
 public:
  virtual ~AuthCall() = default;
  virtual void Cancel() = 0;  // thread-safe, idempotent, harmless after completion
};

class AuthClient {
 public:
  virtual ~AuthClient() = default;
  virtual AuthResult AuthCookie(const orvex::Context& ctx, std::string_view cookie) = 0;
  virtual AuthResult AuthPassword(const orvex::Context& ctx, std::string_view user, std::string_view password) = 0;
  virtual AuthResult AuthToken(const orvex::Context& ctx, std::string_view app, std::string_view token) = 0;
  virtual std::shared_ptr<AuthCall> AuthCookieAsync(std::string cookie, AuthDone done) = 0;
};

}  // namespace gateway
