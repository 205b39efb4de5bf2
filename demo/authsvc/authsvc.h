// Demo authentication service: a small real gRPC server (callback API) that speaks
// AuthenticationService for tests, benchmarks and `make demo`. It is a tool of the
// project, not part of the system. Its rules (README.md, "Demo authentication service"):
//
//   cookie "demo-<uid>"            valid: UserID <uid>, AccountID 1, JWT "demo.<uid>"
//   cookie "slow-<ms>-<uid>"       the same, answered after <ms> milliseconds (at most
//                                  60000), without holding a server thread
//   any other cookie               PERMISSION_DENIED "invalid cookie"
//   no technique set               INVALID_ARGUMENT "no authentication technique"
//   token of app "demo-app"        valid with token "demo-token" (UserID 1), else
//                                  PERMISSION_DENIED "invalid token"
//   token of app "pending-app"     UNAUTHENTICATED, "Forbidden.BadApp.Unapproved: ..."
//   token of any other app         PERMISSION_DENIED, "Forbidden.BadApp: ..."
//   password of user "demo"        valid with password "demo" (UserID 1), else
//                                  PERMISSION_DENIED "invalid credentials"
//   Health                         Service "demo-authsvc", CommitID "demo", Health 1
//   Stats                          the text set by SetStats ("{}" at start)
#pragma once

#include <memory>
#include <string>

#include "base/result.h"

namespace demo {

class AuthService {
 public:
  // Listens on addr ("127.0.0.1:0" picks a free port) and serves at once.
  static base::Result<std::unique_ptr<AuthService>, std::string> Start(const std::string& addr);
  ~AuthService();

  int port() const;
  // "127.0.0.1:<port>": a target for the framework's client section.
  std::string target() const;
  // What Stats answers from now on (any text: valid JSON or not).
  void SetStats(std::string text);
  // Stops accepting calls; answers in flight end (slow ones cancelled).
  void Shutdown();
  // Blocks until the server is shut down.
  void Wait();

  class Impl;

 private:
  explicit AuthService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace demo
