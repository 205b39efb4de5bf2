// Rules about request and response heads that the server and the proxy share: what is
// refused before any handler sees it, and what never crosses the proxy.
#pragma once

#include <optional>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>

namespace gateway {

namespace http = boost::beast::http;

// Why a request head is refused before any handler sees it (400, 505), or none: framing
// that two parsers could read differently (request smuggling), a missing or doubled
// Host, a version other than 1.0 and 1.1.
std::optional<http::status> CheckHead(const http::request<http::buffer_body>& req);

// Removes the hop-by-hop headers and every header named in Connection.
void RemoveHopByHop(http::fields& f);

}  // namespace gateway
