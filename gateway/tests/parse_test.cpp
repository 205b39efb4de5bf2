/*
 * Table-driven checks of the gateway's parsing helpers: cookie lookup across Cookie header lines,
 * percent-decoding, the Grafana path prefix, request-target splitting, backend pool parsing and
 * host:port handling. Each table pairs an input with its expected result. Each loop puts the input
 * into the failure message so that a failing row can be found.
 */
#include "gateway/parse.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using gateway::FindCookie;

// The first matching cookie wins, both within a line and across lines in order. Values keep
// percent escapes, inner spaces and commas. One pair of surrounding quotes is dropped, and a bare
// name yields an empty value. The name match is exact and case-sensitive.
TEST(Cookies, Lookup) {
  struct Case {
    std::vector<std::string_view> lines;
    std::string_view name;
    // nullopt means not found, while an empty string means found with an empty value.
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {{"tarvisol_session=abc"}, "tarvisol_session", "abc"},
      {{"a=1; tarvisol_session=abc; b=2"}, "tarvisol_session", "abc"},
      {{"  a=1 ;   tarvisol_session=abc  "}, "tarvisol_session", "abc"},
      {{"tarvisol_session=first; tarvisol_session=second"}, "tarvisol_session", "first"},
      {{"x=1", "tarvisol_session=line2"}, "tarvisol_session", "line2"},
      {{"tarvisol_session=\"quoted\""}, "tarvisol_session", "quoted"},
      {{"tarvisol_session="}, "tarvisol_session", ""},
      {{"tarvisol_session"}, "tarvisol_session", ""},
      {{"tarvisol_session=a%2Fb"}, "tarvisol_session", "a%2Fb"},
      {{"tarvisol%5fsession=a%2Fb"}, "tarvisol%5fsession", "a%2Fb"},
      // A value with bytes no cookie may hold is skipped; a later good one is used.
      {{"tarvisol_session=a\\b; tarvisol_session=ok"}, "tarvisol_session", "ok"},
      {{"tarvisol_session=a\"b"}, "tarvisol_session", std::nullopt},
      {{"tarvisol_session=\x01"}, "tarvisol_session", std::nullopt},
      {{"Tarvisol_Session=abc"}, "tarvisol_session", std::nullopt},
      {{"other=abc"}, "tarvisol_session", std::nullopt},
      {{}, "tarvisol_session", std::nullopt},
      {{";;; ; "}, "tarvisol_session", std::nullopt},
      {{"tarvisol_session=a b,c"}, "tarvisol_session", "a b,c"},
  };
  for (const auto& tc : cases) {
    std::string shown;
    // Each line is followed by " | " so that a multi-line case shows every line in the failure
    // message.
    for (auto l : tc.lines) shown += std::string(l) + " | ";
    EXPECT_EQ(FindCookie(tc.lines, tc.name), tc.want) << shown;
  }
}

// A plus sign stays a plus, hex digits match in either case, and %00 yields a real NUL byte. The
// error quotes the bad escape: up to three characters from the "%", or fewer when the input ends
// first, as in "100%" and "a%4".
TEST(PathUnescape, Cases) {
  struct Case {
    std::string_view in;
    std::optional<std::string> want;  // none: fails
    // Compared only when want is nullopt.
    std::string_view err = "";
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a%2Fb", "a/b"},
      {"a%2fb", "a/b"},
      {"a+b", "a+b"},
      {"%41%42", "AB"},
      {"%00", std::string("\0", 1)},
      {"", ""},
      {"100%", std::nullopt, "invalid URL escape \"%\""},
      {"a%4", std::nullopt, "invalid URL escape \"%4\""},
      {"a%zzb", std::nullopt, "invalid URL escape \"%zz\""},
      {"a%4gb", std::nullopt, "invalid URL escape \"%4g\""},
  };
  for (const auto& tc : cases) {
    auto got = gateway::PathUnescape(tc.in);
    if (tc.want) {
      ASSERT_TRUE(got) << tc.in;
      EXPECT_EQ(*got, *tc.want) << tc.in;
    } else {
      ASSERT_FALSE(got) << tc.in;
      EXPECT_EQ(got.error(), tc.err) << tc.in;
    }
  }
}

// A plain case-sensitive prefix test on "/grafana" at the very start, so "/grafanax" passes while
// "//grafana" and "/Grafana/" fail.
TEST(GrafanaPrefix, Cases) {
  struct Case {
    std::string_view path;
    bool want;
  };
  const Case cases[] = {{"/grafana", true},   {"/grafana/", true},  {"/grafanax", true}, {"/grafana/api/x", true},
                        {"/Grafana/", false}, {"/", false},         {"", false},        {"/grafan", false},
                        {"grafana", false},   {"//grafana", false}};
  for (const auto& tc : cases) EXPECT_EQ(gateway::HasGrafanaPrefix(tc.path), tc.want) << tc.path;
}

// raw_path and raw_query keep escapes while path is decoded, so "/%67rafana/" yields "/grafana/".
// An absolute URL fills host and gives "/" when it has no path. "*" passes through. A bad escape,
// a missing leading slash or an empty target fails.
TEST(Target, Forms) {
  struct Case {
    std::string_view in;
    bool ok;
    std::string_view raw_path, query, host, path;
  };
  const Case cases[] = {
      {"/grafana/x?a=1&b=%20", true, "/grafana/x", "a=1&b=%20", "", "/grafana/x"},
      {"/%67rafana/", true, "/%67rafana/", "", "", "/grafana/"},
      {"/a%2Fb", true, "/a%2Fb", "", "", "/a/b"},
      {"http://h:1/grafana?q", true, "/grafana", "q", "h:1", "/grafana"},
      {"http://h", true, "/", "", "h", "/"},
      {"*", true, "*", "", "", "*"},
      {"/bad%zz", false, "", "", "", ""},
      {"grafana", false, "", "", "", ""},
      {"", false, "", "", "", ""},
      {"://x/", false, "", "", "", ""},
  };
  for (const auto& tc : cases) {
    auto t = gateway::ParseTarget(tc.in);
    ASSERT_EQ(t.ok(), tc.ok) << tc.in;
    if (!tc.ok) continue;
    EXPECT_EQ(t->raw_path, tc.raw_path) << tc.in;
    EXPECT_EQ(t->raw_query, tc.query) << tc.in;
    EXPECT_EQ(t->host, tc.host) << tc.in;
    EXPECT_EQ(t->path, tc.path) << tc.in;
  }
}

TEST(BackendPool, Parsing) {
  struct Case {
    std::string_view hosts;
    std::vector<std::string> want;  // scheme://host of each member
  };
  const Case cases[] = {
      {"g1:3000 https://g2:3443", {"http://g1:3000", "https://g2:3443"}},
      {"g1:3000  https://g2:3443", {"http://g1:3000", "http://", "https://g2:3443"}},
      {" g1:3000 ", {"http://", "http://g1:3000", "http://"}},
      {"HTTP://g1:3000", {"http://HTTP:"}},
      {"grafana1", {"http://grafana1"}},
      {"http://[::1]:3000 [::1]:4000", {"http://[::1]:3000", "http://[::1]:4000"}},
      // Unparsable pieces are skipped without a word.
      {"g1:abc g2:3000", {"http://g2:3000"}},
      {"http://[::1:3000", {}},
      {"g%zz:1 g3:1", {"http://g3:1"}},
      {std::string_view("g\x01:1 g4:1"), {"http://g4:1"}},
      {"", {"http://"}},
  };
  for (const auto& tc : cases) {
    std::vector<std::string> got;
    for (const auto& u : gateway::ParseBackendPool(tc.hosts)) got.push_back(u.scheme + "://" + u.host);
    EXPECT_EQ(got, tc.want) << tc.hosts;
  }
}

// SplitHostPort strips IPv6 brackets and needs a port. CanonicalAddr adds 80 or 443 by scheme only
// when no port is given. HostName drops the port and brackets and returns a bare host unchanged.
TEST(Addresses, SplitAndCanonical) {
  auto hp = gateway::SplitHostPort("g1:3000");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->host, "g1");
  EXPECT_EQ(hp->port, "3000");
  hp = gateway::SplitHostPort("[::1]:80");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->host, "::1");
  EXPECT_EQ(gateway::SplitHostPort("grafana1").error(), "address grafana1: missing port in address");
  EXPECT_FALSE(gateway::SplitHostPort("::1"));
  EXPECT_FALSE(gateway::SplitHostPort(""));

  EXPECT_EQ(gateway::CanonicalAddr("http", "g1"), "g1:80");
  EXPECT_EQ(gateway::CanonicalAddr("https", "g1"), "g1:443");
  EXPECT_EQ(gateway::CanonicalAddr("https", "g1:3443"), "g1:3443");
  EXPECT_EQ(gateway::CanonicalAddr("http", "[::1]"), "[::1]:80");
  EXPECT_EQ(gateway::HostName("g2:3443"), "g2");
  EXPECT_EQ(gateway::HostName("[::1]:3443"), "::1");
  EXPECT_EQ(gateway::HostName("g2"), "g2");
}

}  // namespace
