/*
 * Checks the gateway's startup settings in the order they are used: flags parsed into a Settings
 * of auth, grafanas and listen, then empty fields filled from the environment, then a check that
 * refuses to start when one is missing. The environment is read through a callable, so the tests
 * pass a map.
 */
#include "gateway/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using gateway::Settings;

// Environment lookup over a map: an unset name yields an empty string, the same as a name set to
// empty, which the AUTH_SERVICE "" case relies on.
struct Env {
  std::map<std::string, std::string> vars;
  std::string operator()(const char* name) const {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  }
};

// Flags take one or two dashes and a value after "=" or as the next argument, and the last repeat
// wins. Parsing stops at the first non-flag or after "--", leaving later flags unread. listen
// defaults to ":8099".
TEST(Flags, Forms) {
  struct Case {
    std::vector<std::string_view> args;
    Settings want;
  };
  const Case cases[] = {
      {{}, {"", "", ":8099"}},
      {{"-auth", "a:1", "-grafanas", "g1:3000 g2:3000", "-listen", ":9000"}, {"a:1", "g1:3000 g2:3000", ":9000"}},
      {{"-auth=a:1", "--listen=:1"}, {"a:1", "", ":1"}},
      {{"-listen="}, {"", "", ""}},
      {{"-listen", ""}, {"", "", ""}},
      {{"-auth", "x", "-auth", "y"}, {"y", "", ":8099"}},
      {{"-auth", "x", "rest", "-listen", ":1"}, {"x", "", ":8099"}},  // the first non-flag ends the flags
      {{"--", "-listen", ":1"}, {"", "", ":8099"}},
  };
  for (const auto& tc : cases) {
    auto got = gateway::ParseFlags(tc.args, "gateway");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->auth, tc.want.auth);
    EXPECT_EQ(got->grafanas, tc.want.grafanas);
    EXPECT_EQ(got->listen, tc.want.listen);
  }
}

// Help requests fail with an empty message, and every refusal carries the same usage text naming
// each flag and listen's default.
TEST(Flags, Refusals) {
  struct Case {
    std::vector<std::string_view> args;
    std::string_view message;
  };
  const Case cases[] = {
      {{"-h"}, ""},
      {{"-help"}, ""},
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-auth"}, "flag needs an argument: -auth"},
      {{"---auth=x"}, "bad flag syntax: ---auth=x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& tc : cases) {
    auto got = gateway::ParseFlags(tc.args, "gateway");
    ASSERT_FALSE(got) << tc.args[0];
    EXPECT_EQ(got.error().message, tc.message);
    EXPECT_EQ(got.error().usage,
              "Usage of gateway:\n"
              "  -auth string\n    \tAuth Service GRPC Address\n"
              "  -grafanas string\n    \tGrafana Hosts\n"
              "  -listen string\n    \tListen address (default \":8099\")\n");
  }
}

// Only empty fields take the environment's value, so flags win. auth falls back to localhost:8091
// when both are empty, and whitespace counts as a value.
TEST(Settings, EnvironmentFallbacks) {
  struct Case {
    Settings flags;
    Env env;
    Settings want;
  };
  const Case cases[] = {
      {{"", "", ":8099"}, {}, {"localhost:8091", "", ":8099"}},
      {{"", "", ""}, {{{"AUTH_SERVICE", "a:1"}, {"GRAFANAS", "g:1"}, {"LISTEN", ":2"}}}, {"a:1", "g:1", ":2"}},
      {{"f:1", "fg:1", ":3"}, {{{"AUTH_SERVICE", "a:1"}, {"GRAFANAS", "g:1"}, {"LISTEN", ":2"}}}, {"f:1", "fg:1", ":3"}},
      {{"", "", ""}, {{{"AUTH_SERVICE", ""}}}, {"localhost:8091", "", ""}},
      {{"", "   ", ":1"}, {}, {"localhost:8091", "   ", ":1"}},
  };
  for (const auto& tc : cases) {
    Settings s = tc.flags;
    gateway::ApplyEnvironment(s, tc.env);
    EXPECT_EQ(s.auth, tc.want.auth);
    EXPECT_EQ(s.grafanas, tc.want.grafanas);
    EXPECT_EQ(s.listen, tc.want.listen);
  }
}

// The error for a missing field reports all three current values.
TEST(Settings, MissingOneIsFatal) {
  EXPECT_TRUE(gateway::CheckSettings({"a:1", "   ", ":1"}));
  auto missing = gateway::CheckSettings({"localhost:8091", "", ":8099"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "failed to start, need AUTH_SERVICE and GRAFANAS and LISTEN defined.  AuthService: localhost:8091, "
            "Grafanas: , Listen: :8099");
  EXPECT_FALSE(gateway::CheckSettings({"a:1", "g:1", ""}));
}

}  // namespace
