/*
 * Tests the error records. Fixed templates pair a code with an HTTP status, a gRPC code and an
 * explanation, and NewError and WrapError copy a template and stamp it with a tag, time and host.
 * PrepareError turns any AnyError into a record, mapping gRPC status codes to templates. Further
 * tests cover the conversions to JSON text, to the ::Error protobuf message and to a gRPC status.
 * A record's cause is held in Err and may be another record, a foreign text, or nothing.
 */
#include "orvex/lib/error.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <nlohmann/json.hpp>
#include <regex>

#include "google/rpc/status.pb.h"

namespace {

using orvex::AnyError;
using orvex::Error;

// The zeroed buffer has one byte beyond the longest host name, so the result stays terminated even
// if the name is cut short.
std::string Host() {
  char buf[HOST_NAME_MAX + 1] = {};
  gethostname(buf, sizeof buf);
  return buf;
}

// A null template means ErrorInternal. The template is copied, so its own Msg and Tag stay empty
// afterwards.
TEST(Error, NewErrorFillsACopyOfTheTemplate) {
  const Error e = orvex::NewError(nullptr, "m");
  EXPECT_EQ(e.Code, "InternalError");
  EXPECT_EQ(e.Stat, 500);
  EXPECT_EQ(e.GRPC, 13u);
  EXPECT_EQ(e.Exp, orvex::ErrorInternal.Exp);
  EXPECT_EQ(e.Msg, "m");
  // The tag has the form of a version 1 UUID: hex groups of 8-4-4-4-12, with 1 as the version
  // digit.
  EXPECT_TRUE(std::regex_match(e.Tag, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << e.Tag;
  // Time is Unix seconds taken when the record is made, and Svr is this host's name.
  EXPECT_GT(e.Time, 1600000000);
  EXPECT_EQ(e.Svr, Host());
  EXPECT_FALSE(e.Err);
  EXPECT_EQ(orvex::ErrorInternal.Msg, "");
  EXPECT_EQ(orvex::ErrorInternal.Tag, "");
  // Each call yields a fresh tag.
  EXPECT_NE(orvex::NewErrorTag(), orvex::NewErrorTag());
}

// Templates carry only the classifying fields; Msg, Tag, Svr, Time and Err are empty in each of
// them.
TEST(Error, TemplatesAsListed) {
  struct Row {
    const Error& e;
    std::string code;
    int64_t stat;
    uint32_t grpc;
  };
  const Row rows[] = {
      {orvex::ErrorInternal, "InternalError", 500, 13},
      {orvex::ErrorInternalMissingParameter, "InternalError.MissingParameter", 400, 3},
      {orvex::ErrorInternalContextCanceled, "InternalError.Context.Canceled", 500, 1},
      {orvex::ErrorInternalContextTimeout, "InternalError.Context.Timeout", 408, 4},
      {orvex::ErrorInputInvalidValue, "InputError.InvalidValue", 400, 3},
      {orvex::ErrorObjectInstanceNotFound, "ObjectError.InstanceNotFound", 404, 5},
      {orvex::ErrorObjectCreationError, "ObjectError.CreationError", 500, 13},
      {orvex::ErrorForbidden, "Forbidden", 403, 7},
      {orvex::ErrorForbiddenBadToken, "Forbidden.BadToken", 403, 7},
      {orvex::ErrorForbiddenBadCookie, "Forbidden.BadCookie", 403, 7},
      {orvex::ErrorForbiddenBadApp, "Forbidden.BadApp", 403, 7},
      {orvex::ErrorForbiddenBadAppUnapproved, "Forbidden.BadApp.Unapproved", 401, 16},
      {orvex::ErrorRateLimit, "RateLimitError", 429, 8},
      {orvex::ErrorDevelopmentUnimplemented, "Development.Unimplemented", 501, 12},
      {orvex::ErrorUnavailable, "UnavailableError", 404, 14},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.e.Code, r.code);
    EXPECT_EQ(r.e.Stat, r.stat) << r.code;
    EXPECT_EQ(r.e.GRPC, r.grpc) << r.code;
    EXPECT_FALSE(r.e.Exp.empty()) << r.code;
    EXPECT_TRUE(r.e.Msg.empty() && r.e.Tag.empty() && r.e.Svr.empty() && r.e.Time == 0 && !r.e.Err) << r.code;
  }
  // Explanations are kept exactly as written, including two spaces after a full stop.
  EXPECT_NE(orvex::ErrorRateLimit.Exp.find("high.  Please"), std::string::npos);
  EXPECT_NE(orvex::ErrorForbiddenBadAppUnapproved.Exp.find("approved.  This"), std::string::npos);
}

// WrapError always sets the new message and the current host. Wrapping a record keeps its Tag,
// Time and Ref and nests it as the cause; a base template, when given, replaces only the
// classification. A foreign error, or no error, gets a fresh identity, classed InternalError when
// no base is given.
TEST(Error, WrapErrorTable) {
  Error w = orvex::NewError(&orvex::ErrorForbiddenBadCookie, "first");
  // Ref and Time are set by hand so each row can tell whether they were carried over.
  w.Ref = "ref-1";
  w.Time = 1234;
  const AnyError foreign = AnyError::Foreign("disk on fire");

  struct Row {
    std::string name;
    AnyError err;
    const Error* base;
    std::string code;
    int64_t stat;
    uint32_t grpc;
    bool keeps_identity;  // Tag, Time, Ref of w
    std::string cause_text;
  };
  const Row rows[] = {
      {"record, no base", AnyError(w), nullptr, "Forbidden.BadCookie", 403, 7, true, w.String()},
      {"record, base", AnyError(w), &orvex::ErrorInternal, "InternalError", 500, 13, true, w.String()},
      {"foreign, no base", foreign, nullptr, "InternalError", 500, 13, false, R"({"message":"disk on fire"})"},
      {"foreign, base", foreign, &orvex::ErrorRateLimit, "RateLimitError", 429, 8, false,
       R"({"message":"disk on fire"})"},
      {"none, no base", AnyError(), nullptr, "InternalError", 500, 13, false, ""},
      {"none, base", AnyError(), &orvex::ErrorUnavailable, "UnavailableError", 404, 14, false, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const Error e = orvex::WrapError(r.err, r.base, "second");
    EXPECT_EQ(e.Code, r.code);
    EXPECT_EQ(e.Stat, r.stat);
    EXPECT_EQ(e.GRPC, r.grpc);
    EXPECT_EQ(e.Msg, "second");
    EXPECT_EQ(e.Svr, Host());
    // The cause renders as the wrapped record's JSON, a foreign text as a message object, and no
    // cause as empty text.
    EXPECT_EQ(e.Err.Text(), r.cause_text);
    if (r.keeps_identity) {
      EXPECT_EQ(e.Tag, w.Tag);
      EXPECT_EQ(e.Time, 1234);
      EXPECT_EQ(e.Ref, "ref-1");
      ASSERT_NE(e.Err.record(), nullptr);
      EXPECT_TRUE(e.Err.record()->Equal(&w));
      if (r.base == nullptr) {
        // Without a base, the explanation also comes from the wrapped record.
        EXPECT_EQ(e.Exp, w.Exp);
      }
    } else {
      EXPECT_NE(e.Tag, w.Tag);
      EXPECT_EQ(e.Ref, "");
      EXPECT_GT(e.Time, 1600000000);
    }
  }
  // A record shared as a cause is the record itself, not a copy.
  auto shared = std::make_shared<const Error>(w);
  // A record held in a shared pointer becomes the cause as that same object, so the addresses
  // match.
  EXPECT_EQ(orvex::WrapError(AnyError(shared), nullptr, "x").Err.record(), shared.get());
}

TEST(Error, WrapOfAForeignErrorEndsTheJSONWithItsText) {
  const Error e = orvex::WrapError(AnyError::Foreign("boom"), nullptr, "m");
  const std::string text = e.String();
  // The cause is written as the last key of the JSON text.
  EXPECT_TRUE(text.ends_with(R"(,"error":{"message":"boom"}})")) << text;
  // An ErrorString with empty text renders as an empty object.
  EXPECT_EQ(orvex::ErrorString{}.Error(), "{}");
}

// PrepareError classifies a gRPC status by its code, and several codes share one template. A code
// outside the listed ones, such as 20, falls back to InternalError. The record's message becomes
// the status text, which is also kept as the cause.
TEST(Error, PrepareErrorTable) {
  struct Row {
    grpc::StatusCode code;
    std::string cls;
  };
  const Row rows[] = {
      {grpc::StatusCode::CANCELLED, "InternalError.Context.Canceled"},
      {grpc::StatusCode::UNKNOWN, "InternalError"},
      {grpc::StatusCode::INVALID_ARGUMENT, "InputError.InvalidValue"},
      {grpc::StatusCode::DEADLINE_EXCEEDED, "InternalError.Context.Timeout"},
      {grpc::StatusCode::NOT_FOUND, "ObjectError.InstanceNotFound"},
      {grpc::StatusCode::ALREADY_EXISTS, "ObjectError.CreationError"},
      {grpc::StatusCode::PERMISSION_DENIED, "Forbidden"},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, "RateLimitError"},
      {grpc::StatusCode::FAILED_PRECONDITION, "InternalError"},
      {grpc::StatusCode::ABORTED, "InternalError.Context.Canceled"},
      {grpc::StatusCode::OUT_OF_RANGE, "InputError.InvalidValue"},
      {grpc::StatusCode::UNIMPLEMENTED, "Development.Unimplemented"},
      {grpc::StatusCode::INTERNAL, "InternalError"},
      {grpc::StatusCode::UNAVAILABLE, "UnavailableError"},
      {grpc::StatusCode::DATA_LOSS, "InternalError"},
      {grpc::StatusCode::UNAUTHENTICATED, "Forbidden.BadApp.Unapproved"},
      {static_cast<grpc::StatusCode>(20), "InternalError"},
  };
  for (const auto& r : rows) {
    const grpc::Status st(r.code, "the service's words");
    const Error e = orvex::PrepareError(AnyError(st));
    EXPECT_EQ(e.Code, r.cls) << static_cast<int>(r.code);
    EXPECT_EQ(e.Msg, orvex::StatusText(st));
    EXPECT_EQ(e.Err.Text(), orvex::ErrorString{orvex::StatusText(st)}.Error());
  }
  // StatusText writes the code by its name, not its number.
  EXPECT_EQ(orvex::StatusText(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no")),
            "rpc error: code = PermissionDenied desc = no");

  // With no error at all, the record says unknown error and has no cause.
  const Error none = orvex::PrepareError(AnyError());
  EXPECT_EQ(none.Code, "InternalError");
  EXPECT_EQ(none.Msg, "unknown error");
  EXPECT_FALSE(none.Err);

  const Error foreign = orvex::PrepareError(AnyError::Foreign("plain"));
  EXPECT_EQ(foreign.Code, "InternalError");
  EXPECT_EQ(foreign.Msg, "plain");

  // A record passes through as itself, keeping its tag.
  auto rec = std::make_shared<const Error>(orvex::NewError(&orvex::ErrorForbiddenBadCookie, "r"));
  const Error same = orvex::PrepareError(AnyError(rec));
  EXPECT_TRUE(same.Equal(rec.get()));
  EXPECT_EQ(same.Tag, rec->Tag);
}

// String() writes keys in a fixed order and leaves out empty fields, so a bare template shows only
// four keys and an empty record gives {}. A cause record appears nested under error.
TEST(Error, JSONText) {
  Error e = orvex::ErrorForbiddenBadCookie.Copy();
  EXPECT_EQ(e.String(),
            R"({"code":"Forbidden.BadCookie","status":403,"grpc":7,"explanation":"The authentication cookie you )"
            R"(supplied is invalid"})");
  e.Msg = "m";
  e.Ref = "r";
  e.Tag = "t";
  e.Svr = "s";
  e.Time = 5;
  e.Err = orvex::ErrorCause(std::make_shared<const Error>(orvex::ErrorUnavailable));
  const auto j = nlohmann::ordered_json::parse(e.String());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "status", "grpc", "explanation", "message", "reference", "tag",
                                            "server", "time", "error"}));
  // grpc is written as an integer, not as text.
  EXPECT_TRUE(j["grpc"].is_number_integer());
  EXPECT_EQ(j["error"]["code"], "UnavailableError");
  EXPECT_EQ(Error{}.String(), "{}");
  // Invalid UTF-8 in a foreign text does not cost the record its text.
  EXPECT_FALSE(orvex::WrapError(AnyError::Foreign("\xff\xfe"), nullptr, "m").String().empty());
}

// Equal compares every field, including Time and the cause's text. A null pointer is never equal,
// and a record equals itself.
TEST(Error, Equal) {
  const Error a = orvex::NewError(&orvex::ErrorForbidden, "m");
  Error b = a.Copy();
  EXPECT_TRUE(a.Equal(&b));
  EXPECT_TRUE(a.Equal(&a));
  EXPECT_FALSE(a.Equal(nullptr));
  b.Time += 1;
  EXPECT_FALSE(a.Equal(&b));

  Error x = a.Copy(), y = a.Copy();
  x.Err = orvex::ErrorCause(orvex::ErrorString{"one"});
  y.Err = orvex::ErrorCause(orvex::ErrorString{"two"});
  EXPECT_FALSE(x.Equal(&y));
  y.Err = orvex::ErrorCause(orvex::ErrorString{"one"});
  EXPECT_TRUE(x.Equal(&y));
  // An empty cause differs from a text cause.
  y.Err = orvex::ErrorCause();
  EXPECT_FALSE(x.Equal(&y));
}

// Message() fills the protobuf form. Its time is set only when Time is non-zero, and err holds the
// cause as JSON text or stays empty.
TEST(Error, MessageAndStatus) {
  Error e = orvex::ErrorForbiddenBadCookie.Copy();
  e.Msg = "m";
  ::Error m = e.Message();
  EXPECT_FALSE(m.has_time());
  EXPECT_EQ(m.err(), "");
  EXPECT_EQ(m.stat(), 403u);
  EXPECT_EQ(m.grpc(), 7u);

  e.Time = 77;
  e.Err = orvex::ErrorCause(orvex::ErrorString{"why"});
  m = e.Message();
  ASSERT_TRUE(m.has_time());
  EXPECT_EQ(m.time().seconds(), 77);
  EXPECT_EQ(m.time().nanos(), 0);
  EXPECT_EQ(m.err(), R"({"message":"why"})");

  // GRPCStatus takes its code from GRPC and its message from Msg. It packs the record's protobuf
  // form as the single detail of a google.rpc.Status.
  auto st = e.GRPCStatus();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(st->error_message(), "m");
  google::rpc::Status details;
  ASSERT_TRUE(details.ParseFromString(st->error_details()));
  ASSERT_EQ(details.details_size(), 1);
  EXPECT_EQ(details.details(0).type_url(), "type.googleapis.com/Error");
  ::Error back;
  ASSERT_TRUE(details.details(0).UnpackTo(&back));
  EXPECT_EQ(back.code(), "Forbidden.BadCookie");
  EXPECT_EQ(back.msg(), "m");

  Error ok = e.Copy();
  // A zero gRPC code comes out as INTERNAL, both in the status and in the AnyError built from it.
  ok.GRPC = 0;
  EXPECT_EQ(ok.GRPCStatus()->error_code(), grpc::StatusCode::INTERNAL);
  const AnyError as_error = ok.GRPCError();
  EXPECT_EQ(as_error.code(), grpc::StatusCode::INTERNAL);
}

// Wrap yields an AnyError annotated with the record and a stack. Its text is the record's message,
// a colon, and the record's JSON.
TEST(Error, WrapAnnotatesWithMessageAndStack) {
  const Error e = orvex::NewError(&orvex::ErrorForbidden, "denied");
  const AnyError w = e.Wrap();
  ASSERT_NE(w.annotated(), nullptr);
  EXPECT_EQ(w.Error(), "denied: " + e.String());
  EXPECT_TRUE(w.annotated()->Cause().Equal(&e));
  EXPECT_FALSE(w.annotated()->Stack().empty());
  // Not itself a record: wrapping it again keeps its text as a foreign cause.
  EXPECT_EQ(orvex::PrepareError(w).Code, "InternalError");
}

}  // namespace
