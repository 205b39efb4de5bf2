// The framework's structured error record and the conversions around it.
//
// Every failure the framework reports is an Error: a copy of one of fifteen class
// templates (ErrorInternal, ErrorForbiddenBadCookie, ...) filled in with a message, a
// unique tag, the host and the time, and possibly the error that caused it. Its text is
// its JSON form; it converts to the proto message Error and to a gRPC status carrying
// that message as its one detail.
//
// C++ cannot give a class a member function named after the class, so the record's
// text is String() (base::Sprint and the loggers print it).
#pragma once

#include <grpcpp/support/status.h>

#include "orvex/pb/orvex.pb.h"  // the proto message ::Error (no package)

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>


namespace orvex {

// The text of a foreign error that a record wraps, so the cause survives JSON.
struct ErrorString {
  std::string Msg;

  // {"message":Msg}; {} when Msg is empty.
  std::string Error() const;
  std::string String() const { return Error(); }
};

class Error;

// What a record wraps: another record or an ErrorString, shared between copies.
class ErrorCause {
 public:
  ErrorCause() = default;
  explicit ErrorCause(std::shared_ptr<const orvex::Error> record) : record_(std::move(record)) {}
  explicit ErrorCause(ErrorString s) : string_(std::make_shared<const ErrorString>(std::move(s))) {}

  explicit operator bool() const { return record_ || string_; }
  const orvex::Error* record() const { return record_.get(); }
  const ErrorString* string() const { return string_.get(); }
  // The cause's text; empty when there is none.
  std::string Text() const;

 private:
  std::shared_ptr<const orvex::Error> record_;
  std::shared_ptr<const ErrorString> string_;
};

class AnyError;

class Error {
 public:
  std::string Code;     // "code": class code, e.g. "Forbidden.BadCookie"
  int64_t Stat = 0;     // "status": HTTP status of the class
  uint32_t GRPC = 0;    // "grpc": gRPC status code of the class
  std::string Exp;      // "explanation"
  std::string Msg;      // "message"
  std::string Ref;      // "reference"
  std::string Tag;      // "tag": unique identifier of this occurrence
  std::string Svr;      // "server": host that created the record
  int64_t Time = 0;     // "time": seconds since the epoch
  ErrorCause Err;       // "error": the wrapped cause

  // The JSON text; empty if it cannot be encoded.
  std::string String() const;
  // A new record with every field equal (the cause shared).
  Error Copy() const { return *this; }
  // False for null; true for the same record; else all fields equal and the causes
  // both absent or of equal text.
  bool Equal(const Error* other) const;
  // An error annotated with Msg and the call stack, this record as its cause.
  AnyError Wrap() const;
  // The proto form.
  ::Error Message() const;
  // A status with code GRPC (13 when GRPC is 0), message Msg and Message() packed as
  // Any in its details; none when the detail cannot be attached.
  std::optional<grpc::Status> GRPCStatus() const;
  // The same status as an error value; none when the detail cannot be attached.
  AnyError GRPCError() const;
};

// The fifteen class templates. Never modified: every use copies them.
extern const Error ErrorInternal;
extern const Error ErrorInternalMissingParameter;
extern const Error ErrorInternalContextCanceled;
extern const Error ErrorInternalContextTimeout;
extern const Error ErrorInputInvalidValue;
extern const Error ErrorObjectInstanceNotFound;
extern const Error ErrorObjectCreationError;
extern const Error ErrorForbidden;
extern const Error ErrorForbiddenBadToken;
extern const Error ErrorForbiddenBadCookie;
extern const Error ErrorForbiddenBadApp;
extern const Error ErrorForbiddenBadAppUnapproved;
extern const Error ErrorRateLimit;
extern const Error ErrorDevelopmentUnimplemented;
extern const Error ErrorUnavailable;

// The error value of Wrap(): a message, the record it annotates and the call stack
// where it was made.
class AnnotatedError {
 public:
  AnnotatedError(std::string msg, std::shared_ptr<const orvex::Error> cause, std::string stack)
      : msg_(std::move(msg)), cause_(std::move(cause)), stack_(std::move(stack)) {}

  // msg + ": " + the record's text.
  std::string Error() const;
  const orvex::Error& Cause() const { return *cause_; }
  const std::shared_ptr<const orvex::Error>& CauseRecord() const { return cause_; }
  // One frame per line, innermost first.
  const std::string& Stack() const { return stack_; }

 private:
  std::string msg_;
  std::shared_ptr<const orvex::Error> cause_;
  std::string stack_;
};

// Any error value: none, a record, a gRPC status, an annotated record (Wrap), or a
// foreign error known by its text. WrapError and PrepareError take it.
class AnyError {
 public:
  AnyError() = default;  // none
  AnyError(const orvex::Error& record)  // NOLINT: implicit, so records pass where errors go
      : AnyError(std::make_shared<const orvex::Error>(record)) {}
  AnyError(std::shared_ptr<const orvex::Error> record);  // NOLINT
  // An OK status is none.
  AnyError(const grpc::Status& status);  // NOLINT
  AnyError(AnnotatedError annotated);    // NOLINT
  static AnyError Foreign(std::string text);

  explicit operator bool() const { return kind_ != Kind::None; }
  // The record when this is one (not an annotated record); else null.
  const orvex::Error* record() const { return kind_ == Kind::Record ? record_.get() : nullptr; }
  const std::shared_ptr<const orvex::Error>& shared_record() const { return record_; }
  const AnnotatedError* annotated() const { return annotated_.get(); }
  // The gRPC code the error carries: OK for none, a record's status code, UNKNOWN for
  // an annotated record or a foreign error.
  grpc::StatusCode code() const { return code_; }
  // The error's text (a status renders as "rpc error: code = <Name> desc = <message>").
  std::string Error() const;
  std::string String() const { return Error(); }

 private:
  enum class Kind { None, Record, Status, Annotated, Foreign };
  Kind kind_ = Kind::None;
  grpc::StatusCode code_ = grpc::StatusCode::OK;
  std::shared_ptr<const orvex::Error> record_;
  std::shared_ptr<const AnnotatedError> annotated_;
  std::string text_;  // status message or foreign text
};

// A copy of base (ErrorInternal when null) with Msg, a new Tag, the current time and
// this host.
Error NewError(const Error* base, std::string_view msg);
// NewError(base, msg) wrapping err: a record keeps its identity (Tag, Time, Ref) and,
// without base, its class; anything else is kept as an ErrorString of its text.
Error WrapError(const AnyError& err, const Error* base, std::string_view msg);
// The record that describes err: err itself when it is a record, else one chosen by
// its gRPC code.
Error PrepareError(const AnyError& err);
// A version 1 UUID, or "unable to create tag".
std::string NewErrorTag();

// Go's names of the gRPC codes ("PermissionDenied", ...); "Code(<n>)" for others.
std::string_view StatusCodeName(grpc::StatusCode code);
// "rpc error: code = <Name> desc = <message>", the text of a failed status.
std::string StatusText(const grpc::Status& status);

}  // namespace orvex
