// Context: what a caller hands to a synchronous call of the framework, in the manner of
// a Go context: an optional deadline, cancellation, the span the call belongs to and
// metadata to send with the call. Values are cheap to copy and immutable; deriving a
// context (WithTimeout, WithCancel, ...) leaves the parent untouched, and cancelling a
// parent cancels every context derived from it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opentracing/span.h>

namespace orvex {

class Context {
 public:
  using Clock = std::chrono::system_clock;
  using Metadata = std::vector<std::pair<std::string, std::string>>;
  class State;

  // Why a context is done.
  enum class DoneReason { None, Canceled, DeadlineExceeded };

  // The background context: no deadline, never cancelled.
  Context() = default;
  static Context Background() { return Context(); }

  // A child whose deadline is the earlier of d and the parent's.
  Context WithDeadline(Clock::time_point d) const;
  Context WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }
  // A child and the function that cancels it (idempotent, thread-safe).
  std::pair<Context, std::function<void()>> WithCancel() const;
  // A child carrying span as the current span (calls start their span as its child).
  Context WithSpan(std::shared_ptr<opentracing::Span> span) const;
  // A child whose outgoing metadata has key (lower-cased) = value appended.
  Context WithOutgoingMetadata(std::string key, std::string value) const;

  std::optional<Clock::time_point> Deadline() const;
  // None while the context runs; Canceled or DeadlineExceeded once it is done.
  DoneReason Done() const;
  const std::shared_ptr<opentracing::Span>& Span() const;
  const Metadata& OutgoingMetadata() const;

  // Runs f once when the context is cancelled (at once, in this thread, if it already
  // is). Destroying the returned handle unregisters f; after that f does not run and is
  // not running. Deadlines are not watched here: the gRPC runtime enforces them.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class Context;
    std::shared_ptr<State> state_;
    uint64_t id_ = 0;
  };
  Registration OnCancel(std::function<void()> f) const;

 private:
  explicit Context(std::shared_ptr<const State> s) : s_(std::move(s)) {}
  std::shared_ptr<const State> s_;  // null: background
};

}  // namespace orvex
