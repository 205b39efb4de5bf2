// Parsers of what reaches the gateway from outside: cookies, percent escapes, request
// targets, URLs of the Grafana pool. Pure functions, no I/O.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace gateway {

// The session cookie's two names.
inline constexpr std::string_view kSessionCookie = "tarvisol_session";
inline constexpr std::string_view kSessionCookieEncoded = "tarvisol%5fsession";
// Requests under this prefix (case-sensitive, on the decoded path) go to Grafana.
inline constexpr std::string_view kGrafanaPrefix = "/grafana";

// The value of the first well-formed cookie called `name` in the Cookie header lines
// (each "name=value; name2=value2"), surrounding double quotes removed. Pairs with an
// invalid name or value are skipped, as browsers and servers usually do.
std::optional<std::string_view> FindCookie(std::span<const std::string_view> lines, std::string_view name);

// The text of a failed cookie lookup.
inline constexpr std::string_view kNoCookie = "http: named cookie not present";

// Decodes "%XX" escapes as in a URL path ("+" stays "+"). Error: `invalid URL escape "%zz"`.
base::Result<std::string, std::string> PathUnescape(std::string_view s);

bool HasGrafanaPrefix(std::string_view decoded_path);

// A request target split into its parts. Origin form "/p?q", absolute form
// "http://host/p?q" (host then taken from the target) and "*".
struct Target {
  std::string_view raw_path;   // as sent; "/" when an absolute form had no path
  std::string_view raw_query;  // after "?", without it
  bool has_query = false;
  std::string_view host;       // absolute form only
  std::string path;            // raw_path percent-decoded
};
base::Result<Target, std::string> ParseTarget(std::string_view target);

// A URL of the Grafana pool: scheme and host are what forwarding uses.
struct URL {
  std::string scheme;  // "http" or "https" in a pool
  std::string host;    // host name or address, with ":port" when written
  std::string rest;    // path, query and fragment as written
};
base::Result<URL, std::string> ParseURL(std::string_view s);

// Splits the Grafana hosts text at every single blank. Each piece without an "http://"
// or "https://" prefix gets "http://" in front; pieces that do not parse are skipped.
std::vector<URL> ParseBackendPool(std::string_view hosts);

// "host:port", "[v6]:port" -> host (without brackets) and port. Error when there is no
// port: `address g1: missing port in address`.
struct HostPort {
  std::string_view host, port;
};
base::Result<HostPort, std::string> SplitHostPort(std::string_view addr);

// The address a transport wants for a URL host: the host with the scheme's default port
// when it has none ("g1" + https -> "g1:443").
std::string CanonicalAddr(std::string_view scheme, std::string_view host);

// Host name without port and brackets: what TLS names and verifies.
std::string_view HostName(std::string_view host);

}  // namespace gateway
