/*
 * Builds the framework's error records and moves them between forms. Template builds the fixed
 * template records; NewError copies one and stamps it with message, tag, time and host, and
 * WrapError or PrepareError chain it onto an existing AnyError, choosing a template from that
 * error's gRPC status code. Records are written as compact JSON through ToJSON and Dump, or as a
 * gRPC status whose binary details hold a google.rpc.Status packing the record's protobuf Message.
 * AnyError holds one of a record, a non-OK status, an annotated record with stack, or plain text,
 * and each kind fixes the status code it reports.
 */
#include "orvex/lib/error.h"

#include <google/protobuf/any.pb.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <boost/stacktrace.hpp>
#include <chrono>
#include <climits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "google/rpc/status.pb.h"

namespace orvex {

namespace {

using ordered_json = nlohmann::ordered_json;

// Template records leave Msg, Ref, Tag, Svr and Time empty; NewError fills them on each copy.
Error Template(std::string code, int64_t stat, grpc::StatusCode grpc, std::string exp) {
  Error e;
  e.Code = std::move(code);
  e.Stat = stat;
  e.GRPC = static_cast<uint32_t>(grpc);
  e.Exp = std::move(exp);
  return e;
}

// Indent -1 gives compact one-line output; any other dump failure gives empty text.
std::string Dump(const ordered_json& j) {
  try {
    // Invalid UTF-8 in a foreign error's text must not cost the whole text.
    return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  } catch (const std::exception&) {
    return std::string();
  }
}

ordered_json ToJSON(const Error& e);

// A cause with no message is written as {}.
ordered_json ToJSON(const ErrorString& s) {
  ordered_json j = ordered_json::object();
  if (!s.Msg.empty()) j["message"] = s.Msg;
  return j;
}

ordered_json ToJSON(const Error& e) {
  // ordered_json keeps insertion order, so keys come out in this fixed order; a record with only
  // Code "Forbidden" and Stat 403 becomes {"code":"Forbidden","status":403}.
  ordered_json j = ordered_json::object();
  if (!e.Code.empty()) j["code"] = e.Code;
  if (e.Stat != 0) j["status"] = e.Stat;
  if (e.GRPC != 0) j["grpc"] = e.GRPC;
  if (!e.Exp.empty()) j["explanation"] = e.Exp;
  if (!e.Msg.empty()) j["message"] = e.Msg;
  if (!e.Ref.empty()) j["reference"] = e.Ref;
  if (!e.Tag.empty()) j["tag"] = e.Tag;
  if (!e.Svr.empty()) j["server"] = e.Svr;
  if (e.Time != 0) j["time"] = e.Time;
  // A nested record is written as a nested object, recursively; a text cause becomes {"message":
  // ...}.
  if (const Error* r = e.Err.record()) {
    j["error"] = ToJSON(*r);
  } else if (const ErrorString* s = e.Err.string()) {
    j["error"] = ToJSON(*s);
  }
  return j;
}

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf) != 0) return std::string();
  // POSIX lets gethostname leave a truncated name without a terminator, hence the extra byte that
  // is forced to zero.
  buf[HOST_NAME_MAX] = '\0';
  return std::string(buf);
}

// The status code a record is sent as: 13 for 0 (a record never means success), UNKNOWN
// for a number gRPC does not define.
grpc::StatusCode RecordCode(uint32_t grpc) {
  if (grpc == 0) return grpc::StatusCode::INTERNAL;
  // UNAUTHENTICATED is the highest defined code, so for example 20 becomes UNKNOWN.
  if (grpc > static_cast<uint32_t>(grpc::StatusCode::UNAUTHENTICATED)) return grpc::StatusCode::UNKNOWN;
  return static_cast<grpc::StatusCode>(grpc);
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

const Error ErrorInternal =
    Template("InternalError", 500, grpc::StatusCode::INTERNAL, "A problem has occurred within the Tarvisol API server");
const Error ErrorInternalMissingParameter = Template("InternalError.MissingParameter", 400,
                                                     grpc::StatusCode::INVALID_ARGUMENT, "An expected parameter was missing");
const Error ErrorInternalContextCanceled = Template("InternalError.Context.Canceled", 500, grpc::StatusCode::CANCELLED,
                                                    "The request context was canceled");
const Error ErrorInternalContextTimeout = Template("InternalError.Context.Timeout", 408,
                                                   grpc::StatusCode::DEADLINE_EXCEEDED, "The request context timed out");
const Error ErrorInputInvalidValue =
    Template("InputError.InvalidValue", 400, grpc::StatusCode::INVALID_ARGUMENT, "The value passed was not valid");
const Error ErrorObjectInstanceNotFound = Template("ObjectError.InstanceNotFound", 404, grpc::StatusCode::NOT_FOUND,
                                                   "The requested object was not found");
const Error ErrorObjectCreationError =
    Template("ObjectError.CreationError", 500, grpc::StatusCode::INTERNAL, "We could not create the object");
const Error ErrorForbidden =
    Template("Forbidden", 403, grpc::StatusCode::PERMISSION_DENIED, "You do not have permission to do this action");
const Error ErrorForbiddenBadToken = Template("Forbidden.BadToken", 403, grpc::StatusCode::PERMISSION_DENIED,
                                              "The authentication token you supplied is invalid");
const Error ErrorForbiddenBadCookie = Template("Forbidden.BadCookie", 403, grpc::StatusCode::PERMISSION_DENIED,
                                               "The authentication cookie you supplied is invalid");
const Error ErrorForbiddenBadApp =
    Template("Forbidden.BadApp", 403, grpc::StatusCode::PERMISSION_DENIED,
             "There is a problem with the application string you are trying to access the API with");
const Error ErrorForbiddenBadAppUnapproved = Template(
    "Forbidden.BadApp.Unapproved", 401, grpc::StatusCode::UNAUTHENTICATED,
    "The application string you are trying to access the API with has not yet been approved.  This can be done from "
    "the tarvisol web admin interface");
const Error ErrorRateLimit = Template(
    "RateLimitError", 429, grpc::StatusCode::RESOURCE_EXHAUSTED,
    "The number of requests received for this account is too high.  Please wait and try your request again");
const Error ErrorDevelopmentUnimplemented =
    Template("Development.Unimplemented", 501, grpc::StatusCode::UNIMPLEMENTED,
             "You have attempted to use an as yet unimplemented features of Tarvisol");
const Error ErrorUnavailable =
    Template("UnavailableError", 404, grpc::StatusCode::UNAVAILABLE, "The requested service is unavailable");

// --- ErrorString, ErrorCause ---

std::string ErrorString::Error() const { return Dump(ToJSON(*this)); }

std::string ErrorCause::Text() const {
  if (record_) return record_->String();
  if (string_) return string_->Error();
  return std::string();
}

// --- Error ---

std::string Error::String() const { return Dump(ToJSON(*this)); }

bool Error::Equal(const Error* other) const {
  if (other == nullptr) return false;
  if (other == this) return true;
  if (Code != other->Code || Stat != other->Stat || GRPC != other->GRPC || Exp != other->Exp || Msg != other->Msg ||
      Ref != other->Ref || Tag != other->Tag || Svr != other->Svr || Time != other->Time) {
    return false;
  }
  if (static_cast<bool>(Err) != static_cast<bool>(other->Err)) return false;
  // Causes are compared by their text, so two separately held but equal causes compare equal; two
  // absent causes are equal as well.
  return !Err || Err.Text() == other->Err.Text();
}

AnyError Error::Wrap() const {
  std::ostringstream stack;
  // Skip this frame: the stack starts at the caller of Wrap().
  stack << boost::stacktrace::stacktrace(1, 64);
  // The record is copied into a shared const object, so later changes to this record do not reach
  // the annotated error.
  return AnnotatedError(Msg, std::make_shared<const Error>(*this), stack.str());
}

::Error Error::Message() const {
  ::Error m;
  m.set_code(Code);
  m.set_stat(static_cast<uint32_t>(Stat));
  m.set_grpc(GRPC);
  m.set_exp(Exp);
  m.set_msg(Msg);
  m.set_ref(Ref);
  m.set_tag(Tag);
  m.set_svr(Svr);
  // With Time 0 the timestamp field stays unset, and is not written as the epoch.
  if (Time != 0) {
    m.mutable_time()->set_seconds(Time);
    m.mutable_time()->set_nanos(0);
  }
  // A cause of either kind is flattened to its JSON text.
  if (Err) m.set_err(Err.Text());
  return m;
}

std::optional<grpc::Status> Error::GRPCStatus() const {
  const auto code = RecordCode(GRPC);
  google::rpc::Status details;
  details.set_code(static_cast<int32_t>(code));
  details.set_message(Msg);
  // Any failure to pack or serialize the details yields nullopt, which GRPCError turns into an
  // empty AnyError.
  if (!details.add_details()->PackFrom(Message())) return std::nullopt;
  std::string bytes;
  if (!details.SerializeToString(&bytes)) return std::nullopt;
  // The message appears both as the status text and inside the packed details, alongside the full
  // record.
  return grpc::Status(code, Msg, std::move(bytes));
}

AnyError Error::GRPCError() const {
  auto st = GRPCStatus();
  if (!st) return AnyError();
  return AnyError(*st);
}

// --- AnnotatedError, AnyError ---

std::string AnnotatedError::Error() const { return msg_ + ": " + cause_->String(); }

AnyError::AnyError(std::shared_ptr<const orvex::Error> record) {
  // A null record or an OK status leaves the error empty (Kind::None).
  if (!record) return;
  kind_ = Kind::Record;
  // A record carries the status it would be sent as.
  code_ = RecordCode(record->GRPC);
  record_ = std::move(record);
}

AnyError::AnyError(const grpc::Status& status) {
  if (status.ok()) return;
  kind_ = Kind::Status;
  code_ = status.error_code();
  text_ = status.error_message();
}

AnyError::AnyError(AnnotatedError annotated) {
  kind_ = Kind::Annotated;
  // Annotated and foreign errors carry no status of their own, so they report UNKNOWN.
  code_ = grpc::StatusCode::UNKNOWN;
  annotated_ = std::make_shared<const AnnotatedError>(std::move(annotated));
}

AnyError AnyError::Foreign(std::string text) {
  AnyError e;
  e.kind_ = Kind::Foreign;
  e.code_ = grpc::StatusCode::UNKNOWN;
  e.text_ = std::move(text);
  return e;
}

std::string AnyError::Error() const {
  switch (kind_) {
    case Kind::None:
      return std::string();
    case Kind::Record:
      return record_->String();
    case Kind::Status:
      // Status errors are rendered through StatusText, for example "rpc error: code = NotFound
      // desc = x".
      return StatusText(grpc::Status(code_, text_));
    case Kind::Annotated:
      return annotated_->Error();
    case Kind::Foreign:
      return text_;
  }
  return std::string();
}

// --- package operations ---

std::string NewErrorTag() {
  uuid_t u;
  uuid_generate_time(u);
  // Without a clock the library falls back to a random UUID: not a time-based tag.
  if ((u[6] >> 4) != 1) return "unable to create tag";
  char text[37];
  uuid_unparse_lower(u, text);
  // The unparsed form is 36 characters: lowercase hex with hyphens.
  return std::string(text, 36);
}

Error NewError(const Error* base, std::string_view msg) {
  // A null base means ErrorInternal. Ref and Err come from the base, and the base's Svr stays when
  // the host name cannot be read.
  Error r = base != nullptr ? *base : ErrorInternal;
  r.Msg.assign(msg);
  r.Tag = NewErrorTag();
  r.Time = NowSeconds();
  if (std::string host = HostName(); !host.empty()) r.Svr = std::move(host);
  return r;
}

Error WrapError(const AnyError& err, const Error* base, std::string_view msg) {
  Error r = NewError(base, msg);
  // When err holds a record, its Time, Tag and Ref replace the new ones, so the chain keeps the
  // wrapped error's identity; without a base it also inherits code, status, gRPC code and
  // explanation.
  if (const auto& w = err.shared_record(); w && err.record() != nullptr) {
    r.Err = ErrorCause(w);
    r.Time = w->Time;
    r.Tag = w->Tag;
    r.Ref = w->Ref;
    if (base == nullptr) {
      r.Code = w->Code;
      r.Stat = w->Stat;
      r.GRPC = w->GRPC;
      r.Exp = w->Exp;
    }
  } else if (err) {
    // Any other non-empty error becomes a text cause; an empty err leaves Err unset.
    r.Err = ErrorCause(ErrorString{err.Error()});
  }
  return r;
}

Error PrepareError(const AnyError& err) {
  // Records pass through unchanged, keeping their tag and time.
  if (const Error* r = err.record()) return *r;
  const Error* base = &ErrorInternal;
  // An empty error switches on OK. Annotated and foreign errors report UNKNOWN and so fall to the
  // default, keeping ErrorInternal.
  switch (err ? err.code() : grpc::StatusCode::OK) {
    case grpc::StatusCode::OK:
      return NewError(&ErrorInternal, "unknown error");
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::ABORTED:
      base = &ErrorInternalContextCanceled;
      break;
    case grpc::StatusCode::INVALID_ARGUMENT:
    case grpc::StatusCode::OUT_OF_RANGE:
      base = &ErrorInputInvalidValue;
      break;
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      base = &ErrorInternalContextTimeout;
      break;
    case grpc::StatusCode::NOT_FOUND:
      base = &ErrorObjectInstanceNotFound;
      break;
    case grpc::StatusCode::ALREADY_EXISTS:
      base = &ErrorObjectCreationError;
      break;
    case grpc::StatusCode::PERMISSION_DENIED:
      base = &ErrorForbidden;
      break;
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      base = &ErrorRateLimit;
      break;
    case grpc::StatusCode::UNIMPLEMENTED:
      base = &ErrorDevelopmentUnimplemented;
      break;
    case grpc::StatusCode::UNAVAILABLE:
      base = &ErrorUnavailable;
      break;
    case grpc::StatusCode::UNAUTHENTICATED:
      base = &ErrorForbiddenBadAppUnapproved;
      break;
    default:
      break;
  }
  // For example, a NOT_FOUND status "x" becomes ObjectError.InstanceNotFound, with message and
  // cause both "rpc error: code = NotFound desc = x".
  return WrapError(err, base, err.Error());
}

std::string_view StatusCodeName(grpc::StatusCode code) {
  static constexpr std::string_view names[] = {
      "OK",           "Canceled",          "Unknown",       "InvalidArgument", "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted", "OutOfRange",
      "Unimplemented", "Internal",         "Unavailable",   "DataLoss",        "Unauthenticated"};
  const auto i = static_cast<unsigned>(code);
  // The table is indexed by numeric code; codes past its end get an empty name.
  if (i < std::size(names)) return names[i];
  return {};
}

std::string StatusText(const grpc::Status& status) {
  std::string name(StatusCodeName(status.error_code()));
  // For example, code 99 gives "rpc error: code = Code(99) desc = ...".
  if (name.empty()) name = "Code(" + std::to_string(static_cast<int>(status.error_code())) + ")";
  return "rpc error: code = " + name + " desc = " + status.error_message();
}

}  // namespace orvex
