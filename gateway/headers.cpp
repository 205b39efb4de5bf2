/*
 * Enforces the head rules that the server and the proxy share: CheckHead looks at a parsed request
 * head and returns a refusal status or none, and RemoveHopByHop strips connection-scoped fields
 * from a field set in place. Neither keeps any state.
 */
#include "gateway/headers.h"

#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/core/string.hpp>
#include <boost/container/small_vector.hpp>

namespace gateway {
namespace {

// Strips only spaces and tabs, the blanks that may surround header values and list items.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<http::status> CheckHead(const http::request<http::buffer_body>& req) {
  if (req.version() != 10 && req.version() != 11) return http::status::http_version_not_supported;
  const size_t hosts = req.count(http::field::host);
  // A 1.0 request may omit Host, but a 1.1 request must carry exactly one; two Host fields are
  // refused in either version.
  if (hosts > 1 || (req.version() == 11 && hosts == 0)) return http::status::bad_request;
  const size_t te = req.count(http::field::transfer_encoding);
  if (te > 0) {
    // Transfer-Encoding together with Content-Length, or spread over two fields, leaves the body
    // length open to two readings, so it is refused with 400.
    if (te > 1 || req.count(http::field::content_length) > 0) return http::status::bad_request;
    // Only the single coding "chunked", in any case and with blanks around it, passes; a list such
    // as "gzip, chunked" is refused.
    if (!boost::beast::iequals(Trim(req[http::field::transfer_encoding]), "chunked")) return http::status::bad_request;
  }
  return std::nullopt;
}

namespace {

bool IsHopByHop(http::field name) {
  switch (name) {
    case http::field::connection:
    case http::field::proxy_connection:
    case http::field::keep_alive:
    case http::field::proxy_authenticate:
    case http::field::proxy_authorization:
    case http::field::te:
    case http::field::trailer:
    case http::field::transfer_encoding:
    case http::field::upgrade:
      return true;
    default:
      return false;
  }
}

}  // namespace

void RemoveHopByHop(http::fields& f) {
  // The names listed in Connection, as views into its values: those go in the same pass
  // as the hop-by-hop fields, Connection itself at the end.
  boost::container::small_vector<std::string_view, 8> named;
  const auto [first, last] = f.equal_range(http::field::connection);
  for (auto h = first; h != last; ++h) {
    std::string_view v = h->value();
    while (!v.empty()) {
      const size_t comma = v.find(',');
      const std::string_view token = Trim(v.substr(0, comma));
      if (!token.empty()) named.push_back(token);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  for (auto it = f.begin(); it != f.end();) {
    const http::field name = it->name();
    bool drop = name != http::field::connection && IsHopByHop(name);
    for (size_t i = 0; !drop && i < named.size(); ++i) drop = boost::beast::iequals(it->name_string(), named[i]);
    if (drop && name != http::field::connection) {
      it = f.erase(it);
    } else {
      ++it;
    }
  }
  // Erased only now: the views in `named` point into Connection's values, and removing it inside
  // the loop would leave them dangling.
  f.erase(http::field::connection);
}

}  // namespace gateway
