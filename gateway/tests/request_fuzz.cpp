// Outside input as the gateway meets it: a request head (read by Beast, then checked,
// its target split and decoded, its cookies looked up, its hop-by-hop headers removed),
// and the same bytes as a Grafana hosts text, a listen address and a URL.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/beast/http.hpp>

#include "gateway/headers.h"
#include "gateway/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  namespace http = boost::beast::http;

  http::request_parser<http::buffer_body> p;
  p.header_limit(64 * 1024);
  p.body_limit(boost::none);
  p.eager(false);
  boost::beast::error_code ec;
  p.put(boost::asio::buffer(in.data(), in.size()), ec);
  if (!ec && p.is_header_done() && !gateway::CheckHead(p.get())) {
    auto& req = p.get();
    if (auto t = gateway::ParseTarget(req.target())) {
      (void)gateway::HasGrafanaPrefix(t->path);
    }
    std::vector<std::string_view> lines;
    const auto [first, last] = req.equal_range(http::field::cookie);
    for (auto h = first; h != last; ++h) lines.push_back(h->value());
    if (!gateway::FindCookie(lines, gateway::kSessionCookie)) {
      if (auto v = gateway::FindCookie(lines, gateway::kSessionCookieEncoded)) (void)gateway::PathUnescape(*v);
    }
    gateway::RemoveHopByHop(req);
  }

  for (const auto& u : gateway::ParseBackendPool(in)) {
    (void)gateway::CanonicalAddr(u.scheme, u.host);
    (void)gateway::HostName(u.host);
    (void)gateway::SplitHostPort(u.host);
  }
  (void)gateway::SplitHostPort(in);
  (void)gateway::PathUnescape(in);
  (void)gateway::ParseURL(in);
  return 0;
}
