/*
 * Implements the pure parsers: cookie lookup, percent-decoding, request-target splitting, pool URL
 * checks and host/port splitting. Several results are views into the argument (FindCookie's value,
 * ParseTarget's raw parts and host, SplitHostPort, HostName), so the caller must keep that text
 * alive while it uses them. PathUnescape and ParseURL share BadEscape, so both refuse the same
 * malformed escapes with the same error text.
 */
#include "gateway/parse.h"

#include <algorithm>

#include "base/gofmt.h"

namespace gateway {
namespace {

// Printable ASCII other than double quote, semicolon and backslash; space and comma pass, so a
// value such as "a b" is accepted.
bool IsCookieValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string EscapeError(std::string_view s, size_t i) {
  return "invalid URL escape " + base::Quote(s.substr(i, 3));
}

// The position of the first malformed escape, or npos.
size_t BadEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // A '%' needs two hex digits after it. In "a%4" the '%' is at 1 and 1 + 2 >= 3, so 1 is
    // returned and the error quotes "%4".
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) return i;
    // The two digits are skipped, so in "%2541" only "%25" is read as an escape.
    i += 2;
  }
  return std::string_view::npos;
}

bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string_view> FindCookie(std::span<const std::string_view> lines, std::string_view name) {
  for (std::string_view line : lines) {
    while (!line.empty()) {
      const size_t semi = line.find(';');
      // Blanks around each pair are dropped, and empty pieces, as in "a=1;;b=2", are passed over.
      std::string_view part = TrimBlanks(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      if (part.empty()) continue;
      const size_t eq = part.find('=');
      const std::string_view n = TrimBlanks(part.substr(0, eq));
      if (n != name) continue;
      std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      // One pair of surrounding quotes is removed before the byte check: `s="ab"` yields ab, while
      // a lone `"` stays and fails the check, so that pair is skipped.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      if (!std::all_of(v.begin(), v.end(), [](char c) { return IsCookieValueByte(static_cast<unsigned char>(c)); })) {
        continue;  // a malformed pair is skipped; a later one of the same name may do
      }
      return v;
    }
  }
  return std::nullopt;
}

base::Result<std::string, std::string> PathUnescape(std::string_view s) {
  // Validation runs first, so the decode loop below can read s[i + 1] and s[i + 2] without bounds
  // checks, and nothing is built for bad input.
  if (const size_t bad = BadEscape(s); bad != std::string_view::npos) return base::Err(EscapeError(s, bad));
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // "%2F" gives 2 * 16 + 15 = 47, a '/', so "/a%2Fb" decodes to "/a/b".
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool HasGrafanaPrefix(std::string_view decoded_path) { return decoded_path.starts_with(kGrafanaPrefix); }

base::Result<Target, std::string> ParseTarget(std::string_view target) {
  Target t;
  std::string_view rest = target;
  if (target == "*") {
    t.raw_path = target;
    t.path = "*";
    return t;
  }
  if (!target.starts_with('/')) {
    // Absolute form: scheme "://" authority [path]. Only http and https make sense here.
    const size_t colon = target.find("://");
    const std::string_view scheme = colon == std::string_view::npos ? std::string_view() : target.substr(0, colon);
    // Any non-empty scheme made of letters, digits, '+', '-' and '.' passes this check.
    if (scheme.empty() || !std::all_of(scheme.begin(), scheme.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                 c == '-' || c == '.';
        })) {
      return base::Err(std::string("invalid request target"));
    }
    rest = target.substr(colon + 3);
    const size_t end = rest.find_first_of("/?");
    t.host = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  const size_t q = rest.find('?');
  t.raw_path = rest.substr(0, q);
  if (q != std::string_view::npos) {
    t.has_query = true;
    t.raw_query = rest.substr(q + 1);
  }
  if (t.raw_path.empty()) t.raw_path = "/";
  auto decoded = PathUnescape(t.raw_path);
  if (!decoded) return base::Err(std::move(decoded).error());
  t.path = std::move(*decoded);
  return t;
}

base::Result<URL, std::string> ParseURL(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return base::Err(std::string("net/url: invalid control character in URL"));
  }
  const size_t colon = s.find("://");
  if (colon == std::string_view::npos || colon == 0) return base::Err(std::string("missing protocol scheme"));
  URL u;
  u.scheme = std::string(s.substr(0, colon));
  std::string_view rest = s.substr(colon + 3);
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  const std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return base::Err(std::string("missing ']' in host"));
    const std::string_view after = authority.substr(close + 1);
    // Only nothing, or ':' plus digits, may follow the bracket; "[::1]:" passes because AllDigits
    // is true on empty text.
    if (!after.empty() && (after[0] != ':' || !AllDigits(after.substr(1)))) {
      return base::Err("invalid port " + base::Quote(after) + " after host");
    }
  } else if (const size_t c = authority.rfind(':'); c != std::string_view::npos) {
    // The last colon starts the port: "g1:3000" passes, while "g1:x" is refused with `invalid port
    // ":x" after host`.
    if (!AllDigits(authority.substr(c + 1))) {
      return base::Err("invalid port " + base::Quote(authority.substr(c)) + " after host");
    }
  }
  // Escapes must be well formed everywhere but in the query, which is kept raw.
  const std::string_view path_part = tail.substr(0, tail.find('?'));
  const size_t hash = tail.find('#');
  for (std::string_view part : {authority, path_part, hash == std::string_view::npos ? std::string_view() : tail.substr(hash)}) {
    if (const size_t bad = BadEscape(part); bad != std::string_view::npos) return base::Err(EscapeError(part, bad));
  }
  u.host = std::string(authority);
  u.rest = std::string(tail);
  return u;
}

std::vector<URL> ParseBackendPool(std::string_view hosts) {
  std::vector<URL> pool;
  while (true) {
    const size_t blank = hosts.find(' ');
    const std::string_view piece = hosts.substr(0, blank);
    std::string text;
    if (!piece.starts_with("http://") && !piece.starts_with("https://")) text = "http://";
    text.append(piece);
    if (auto u = ParseURL(text)) pool.push_back(std::move(*u));
    if (blank == std::string_view::npos) break;
    hosts.remove_prefix(blank + 1);
  }
  return pool;
}

base::Result<HostPort, std::string> SplitHostPort(std::string_view addr) {
  const auto missing = [&] { return base::Err("address " + std::string(addr) + ": missing port in address"); };
  if (addr.starts_with('[')) {
    const size_t close = addr.find(']');
    if (close == std::string_view::npos) return base::Err("address " + std::string(addr) + ": missing ']' in address");
    // A bracketed host needs ":port" right after ']': "[::1]" is refused as missing its port, and
    // "[::1]x" as unexpected text.
    if (close + 1 == addr.size()) return missing();
    if (addr[close + 1] != ':') return base::Err("address " + std::string(addr) + ": unexpected text after ']'");
    return HostPort{addr.substr(1, close - 1), addr.substr(close + 2)};
  }
  const size_t c = addr.rfind(':');
  if (c == std::string_view::npos) return missing();
  // An unbracketed address may hold only one colon, so "::1:80" is refused; ":8099" gives an empty
  // host and port "8099".
  if (addr.find(':') != c) return base::Err("address " + std::string(addr) + ": too many colons in address");
  return HostPort{addr.substr(0, c), addr.substr(c + 1)};
}

std::string_view HostName(std::string_view host) {
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    return close == std::string_view::npos ? host.substr(1) : host.substr(1, close - 1);
  }
  const size_t c = host.rfind(':');
  return c == std::string_view::npos ? host : host.substr(0, c);
}

std::string CanonicalAddr(std::string_view scheme, std::string_view host) {
  // Inside brackets the colons belong to the address, so only "]:" marks a port: "[::1]" with http
  // becomes "[::1]:80".
  const bool has_port = host.starts_with('[') ? host.find("]:") != std::string_view::npos
                                              : host.find(':') != std::string_view::npos;
  std::string out(host);
  // Any scheme other than "https" gets port 80.
  if (!has_port) out.append(scheme == "https" ? ":443" : ":80");
  return out;
}

}  // namespace gateway
