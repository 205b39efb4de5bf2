// Error: the error value of the libraries that speak to the metrics service (the
// retrying HTTP client, the API client, the check manager, the metrics recorder).
// It is a message, optionally wrapping a cause: wrapping with context C makes the
// message read C, ": " and the cause's message, and the cause stays reachable.
//
//   return base::Err(base::Errorf("invalid broker CID (%s)", cid));
//   return base::Err(base::Wrap(std::move(err), "fetching broker"));
//
// It prints through base::Sprintf as its message (%s, %v and %+v alike).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/gofmt.h"

namespace base {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // The message reads `context`, ": " and the cause's message.
  Error(std::string_view context, Error cause)
      : message_(std::string(context) + ": " + cause.message_),
        cause_(std::make_shared<const Error>(std::move(cause))) {}

  const std::string& Message() const { return message_; }
  std::string String() const { return message_; }

  // The wrapped error, or null for an error made from a message alone.
  const Error* Cause() const { return cause_.get(); }

  // The innermost error of the chain (this one when nothing is wrapped).
  const Error& Root() const {
    const Error* e = this;
    while (e->cause_) e = e->cause_.get();
    return *e;
  }

  bool operator==(const Error& other) const { return message_ == other.message_; }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;  // shared: errors are copied freely
};

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  return Error(Sprintf(format, args...));
}

inline Error Wrap(Error cause, std::string_view context) { return Error(context, std::move(cause)); }

template <class... A>
Error Wrapf(Error cause, std::string_view format, const A&... args) {
  return Error(Sprintf(format, args...), std::move(cause));
}

}  // namespace base
