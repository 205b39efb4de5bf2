// retryhttp: an HTTP client that retries. One Client sends a Request up to
// retry_max + 1 times; after every attempt a retry policy decides whether to try
// again, and between attempts it waits min_wait * 2^attempt, never more than max_wait.
// Every attempt opens its own connection with the Transport settings of the Client
// (proxy from the environment, time-outs, TLS trust, unix-domain socket) and sends the
// request body anew.
//
// It knows nothing of its callers: what counts as retryable, what to remember of a
// failed attempt and which error to report are the policy's and the caller's.
//
// A Client is immutable once built and may serve concurrent Do calls. Nothing throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/print_logger.h"
#include "base/result.h"

namespace retryhttp {

using Error = base::Error;
template <class T>
using Result = base::Result<T, Error>;

// Header fields in order, names as written.
using Headers = std::vector<std::pair<std::string, std::string>>;

// TLS trust for "https" URLs.
struct TLSSettings {
  // Trusted roots in PEM form (one or more certificates). Empty: the system roots.
  std::string ca_pem;
  // With ca_pem set, whether the system roots are trusted as well.
  bool system_roots_too = false;
  // The name the server's certificate must carry, when it differs from the URL's host
  // (a broker reached by address whose certificate names it). Empty: the URL's host.
  std::string server_name;
  // Client certificate and its private key, PEM, for servers that ask for one.
  std::string client_cert_pem;
  std::string client_key_pem;
};

// How each attempt connects. A connection is never kept for a later attempt.
struct Transport {
  // Take the proxy from the environment (https_proxy, http_proxy, no_proxy, ...).
  bool proxy_from_environment = true;
  // Limit on the connection phase: TCP connect and, for "https", the TLS handshake.
  std::chrono::milliseconds connect_timeout{30000};
  // TCP keep-alive probe period; zero turns keep-alive probes off.
  std::chrono::milliseconds keepalive_period{30000};
  // Limit on one whole attempt; zero means none.
  std::chrono::milliseconds attempt_timeout{0};
  // Ask for compressed answers and decode them transparently.
  bool compression = false;
  // TLS trust for "https"; absent: the system's defaults.
  std::optional<TLSSettings> tls;
  // When set, every attempt connects to this unix-domain socket instead of the URL's
  // host; the URL still gives the path and the Host header.
  std::string unix_socket_path;
};

// Cancellation of one request: a request whose stop was requested ends as soon as the
// current attempt or wait ends.
class Context {
 public:
  Context() = default;
  explicit Context(std::stop_token stop) : stop_(std::move(stop)) {}

  // Empty while the request may go on; "context canceled" once stopped.
  std::optional<Error> Err() const;
  const std::stop_token& stop_token() const { return stop_; }

 private:
  std::stop_token stop_;
};

struct Request {
  std::string method;
  std::string url;
  Headers headers;
  // Absent: no body. Held by the request so that every attempt sends it again.
  std::optional<std::string> body;
  Context context;
};

// Builds a request after checking the method and the URL (scheme, host, no control
// characters). Blanks and bytes above 0x7f in the URL are percent-encoded.
Result<Request> NewRequest(std::string_view method, std::string_view url,
                           std::optional<std::string> body = std::nullopt);

struct Response {
  int status = 0;
  Headers headers;  // in arrival order, names as sent
  std::string body;
  // Set when the status and headers arrived but reading the body failed; `body`
  // then holds what was read.
  std::optional<Error> body_error;

  // First value of a header (names compared without case), or empty.
  std::string_view Header(std::string_view name) const;
};

// What the retry policy decides after one attempt.
struct Decision {
  bool retry = false;
  // With no retry: the error Do returns instead of the response. With retry: kept as
  // the attempt's error, reported inside the give-up error if attempts run out.
  std::optional<Error> error;
};

// Called after every attempt with the request's context and either the response or the
// transport error of that attempt (the other is null).
using RetryPolicy = std::function<Decision(const Context& ctx, const Response* response, const Error* error)>;

// Called before every attempt with its number (0 for the first).
using AttemptHook = std::function<void(base::PrintLogger* log, const Request& request, int attempt)>;

using Clock = std::function<std::chrono::steady_clock::time_point()>;
using Sleep = std::function<void(std::chrono::nanoseconds wait, const std::stop_token& stop)>;

// The default policy: retry transport errors and statuses 0, 429 and 500 and above
// (501 excepted); give up at once when the context has ended.
Decision DefaultRetryPolicy(const Context& ctx, const Response* response, const Error* error);

// The wait after attempt number `attempt` (counting from 0): min_wait * 2^attempt,
// capped at max_wait.
std::chrono::nanoseconds Backoff(std::chrono::nanoseconds min_wait, std::chrono::nanoseconds max_wait,
                                 int attempt);

struct Options {
  int retry_max = 4;  // retries after the first attempt
  std::chrono::nanoseconds min_wait = std::chrono::seconds(1);
  std::chrono::nanoseconds max_wait = std::chrono::seconds(30);
  RetryPolicy retry_policy;   // empty: DefaultRetryPolicy
  AttemptHook attempt_hook;   // empty: none
  // One line per attempt and per retry; null discards them. Lines never show headers
  // or bodies.
  base::PrintLogger* logger = nullptr;
  Transport transport;
  // Injectable for tests; empty means the steady clock and an interruptible sleep.
  Clock clock;
  Sleep sleep;
};

class Client {
 public:
  explicit Client(Options options = {});

  const Options& options() const { return options_; }

  // Sends the request until the policy stops retrying or attempts run out. Returns the
  // last response (any status), the policy's error, or, when attempts run out,
  // "<method> <url> giving up after <n> attempt(s)" wrapping the last attempt's error.
  Result<Response> Do(const Request& request) const;

 private:
  Options options_;
};

}  // namespace retryhttp
