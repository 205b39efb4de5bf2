#include "gateway/headers.h"

#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/core/string.hpp>

namespace gateway {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<http::status> CheckHead(const http::request<http::buffer_body>& req) {
  if (req.version() != 10 && req.version() != 11) return http::status::http_version_not_supported;
  const size_t hosts = req.count(http::field::host);
  if (hosts > 1 || (req.version() == 11 && hosts == 0)) return http::status::bad_request;
  const size_t te = req.count(http::field::transfer_encoding);
  if (te > 0) {
    if (te > 1 || req.count(http::field::content_length) > 0) return http::status::bad_request;
    if (!boost::beast::iequals(Trim(req[http::field::transfer_encoding]), "chunked")) return http::status::bad_request;
  }
  return std::nullopt;
}

void RemoveHopByHop(http::fields& f) {
  std::vector<std::string> named;
  const auto [first, last] = f.equal_range(http::field::connection);
  for (auto h = first; h != last; ++h) {
    std::string_view v = h->value();
    while (!v.empty()) {
      const size_t comma = v.find(',');
      const std::string_view token = Trim(v.substr(0, comma));
      if (!token.empty()) named.emplace_back(token);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  for (const auto& n : named) f.erase(n);
  for (http::field h : {http::field::connection, http::field::proxy_connection, http::field::keep_alive,
                        http::field::proxy_authenticate, http::field::proxy_authorization, http::field::te,
                        http::field::trailer, http::field::transfer_encoding, http::field::upgrade}) {
    f.erase(h);
  }
}

}  // namespace gateway
