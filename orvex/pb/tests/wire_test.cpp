/*
 * Checks how the generated protobuf messages behave on the wire and in JSON: which values are left
 * out of an encoding, how oneof members and packed repeated numbers are written, and that unknown
 * fields survive a parse and reserialize. It also checks that each listed file, message and
 * service is in the generated descriptor pool under its bare name. Bytes serializes a message so
 * each test can compare exact encodings.
 */
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "orvex/pb/acknowledgement.pb.h"
#include "orvex/pb/auth.pb.h"
#include "orvex/pb/contact_group.pb.h"
#include "orvex/pb/echo.pb.h"
#include "orvex/pb/orvex.pb.h"

namespace {

std::string Bytes(const google::protobuf::Message& m) { return m.SerializeAsString(); }

TEST(Wire, DefaultsAreNotWritten) {
  EXPECT_EQ(Bytes(HealthCheck()), "");
  Telemetry t;
  t.set_all(false);
  EXPECT_EQ(Bytes(t), "");
  EXPECT_EQ(Bytes(AuthenticateRequest()), "");

  AuthenticateResponse r;
  r.set_jwt("j");
  // A zero userid is a default and is left out, so the encoding holds only the jwt: tag 0x0a
  // (field 1, length-delimited), length 1, then 'j'.
  r.set_userid(0);
  AuthenticateResponse back;
  ASSERT_TRUE(back.ParseFromString(Bytes(r)));
  EXPECT_EQ(Bytes(r), std::string("\x0a\x01j", 3));
  EXPECT_EQ(back.userid(), 0);

  Error e;
  e.set_code("X");
  Error e2;
  ASSERT_TRUE(e2.ParseFromString(Bytes(e)));
  EXPECT_FALSE(e2.has_time());
}

TEST(Wire, SetOneofMembersAreWrittenEvenWhenEmpty) {
  AuthenticateRequest req;
  // An empty member still counts as set, so its tag and a zero length are written.
  req.mutable_cookie()->set_cookie("");
  EXPECT_EQ(Bytes(req), std::string("\x1a\x00", 2));
  req.mutable_token();
  EXPECT_EQ(Bytes(req), std::string("\x0a\x00", 2));  // one member at a time
  req.mutable_password();
  EXPECT_EQ(Bytes(req), std::string("\x12\x00", 2));

  Acknowledgement a;
  EXPECT_EQ(Bytes(a), "");
  // A scalar oneof member set to 0 is still written (tag 0x38, value 0), unlike an ordinary scalar
  // left at zero.
  a.set_untilnumber(0);
  EXPECT_EQ(Bytes(a), std::string("\x38\x00", 2));
  a.set_untilstring("later");
  EXPECT_EQ(a.AcknowledgedUntil_case(), Acknowledgement::kUntilString);
  EXPECT_EQ(a.untilnumber(), 0u);
  a.set_untilnumber(3);
  EXPECT_EQ(a.untilstring(), "");
}

TEST(Wire, PackedRepeatedNumbers) {
  ContactGroup g;
  EXPECT_EQ(Bytes(g), "");
  g.add_reminders(1);
  g.add_reminders(2);
  g.add_reminders(300);
  // One tag for the whole list, then a length of 4 for three numbers: 1 and 2 take one varint byte
  // each, and 300 takes two (0xac 0x02).
  EXPECT_EQ(Bytes(g), std::string("\x4a\x04\x01\x02\xac\x02", 6));
}

TEST(Wire, UnknownFieldsSurviveARoundTrip) {
  // HealthCheck with field 4 (Health) set, read as an EchoRequest, which has only field 1.
  HealthCheck h;
  h.set_service("s");
  h.set_health(9);
  EchoRequest e;
  // EchoRequest keeps the field it does not know as unknown bytes and writes them back out, so the
  // HealthCheck parsed from its encoding has health again.
  ASSERT_TRUE(e.ParseFromString(Bytes(h)));
  HealthCheck back;
  ASSERT_TRUE(back.ParseFromString(Bytes(e)));
  EXPECT_EQ(back.health(), 9u);
}

TEST(Wire, JSONNamesAreFieldNames) {
  std::string out;
  EchoRequest e;
  e.set_message("hi");
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(e, &out).ok());
  EXPECT_EQ(out, R"({"message":"hi"})");
  EchoResponse r;
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(R"({"message":"back"})", &r).ok());
  EXPECT_EQ(r.message(), "back");

  AuthenticateResponse a;
  a.set_accountid(2);
  out.clear();
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(a, &out).ok());
  // AccountID keeps its declared spelling, and as a 64-bit integer it is written as a JSON string.
  EXPECT_EQ(out, R"({"AccountID":"2"})");
}

TEST(Wire, EveryFileAndMessageIsRegisteredUnderItsName) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const char* file : {"orvex.proto", "auth.proto", "account.proto", "acknowledgement.proto", "alert.proto",
                           "annotation.proto", "contact_group.proto", "echo.proto", "user.proto"}) {
    const auto* f = pool->FindFileByName(file);
    ASSERT_NE(f, nullptr) << file;
    // An empty package is what lets the messages and services below be found by their bare names.
    EXPECT_EQ(f->package(), "") << file;
  }
  for (const char* msg : {"Error", "Result", "HealthCheck", "Telemetry", "AuthenticateRequest", "AccountInvite",
                          "AlertResponse", "ContactGroupContactsUser", "UserContactInfo", "EchoResponse"}) {
    EXPECT_NE(pool->FindMessageTypeByName(msg), nullptr) << msg;
  }
  const auto* svc = pool->FindServiceByName("AuthenticationService");
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(svc->method_count(), 3);
  const auto* get = pool->FindMethodByName("AccountService.GetAccounts");
  ASSERT_NE(get, nullptr);
  EXPECT_TRUE(get->server_streaming());
  EXPECT_FALSE(get->client_streaming());
  EXPECT_EQ(pool->FindServiceByName("AlertService")->method_count(), 3);
}

}  // namespace
