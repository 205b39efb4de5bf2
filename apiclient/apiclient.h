// apiclient: client for version 2 of the metrics service's REST API.
//
// An API holds the service's base URL and one account's credentials. Its four verbs
// (Get, Post, Put, Delete) send one JSON request with the authentication headers
// through a retrying HTTP client and return the answer's body or an error; the
// resource operations (FetchCheckBundle, SearchBrokers, ...) are built on them.
//
// Two layers of retries: each call retries transport failures and 0, 429 and 5xx
// answers (5 attempts, 1 to 8 seconds apart); with EnableExponentialBackoff, a failed
// call is repeated without limit (except after a 403 answer), 1 to 32 seconds apart.
//
// An API may be used from several threads at once. Nothing throws.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/records.h"
#include "base/error.h"
#include "base/print_logger.h"
#include "retryhttp/client.h"

namespace apiclient {

using Error = base::Error;

// Host of the service's public API, used when Config::URL is empty or a bare host.
extern const char* const kDefaultAPIHost;

struct Config {
  std::string URL;             // base URL or bare host; empty: "https://" + kDefaultAPIHost + "/v2"
  std::string TokenKey;        // required
  std::string TokenApp;        // empty: "tarvisol-orvexclient"
  std::string TokenAccountID;  // empty: no account header
  std::optional<std::string> CACert;                // trusted roots (PEM) for an https API; absent: system roots
  std::optional<retryhttp::TLSSettings> TLSConfig;  // complete TLS settings; wins over CACert
  std::shared_ptr<base::PrintLogger> Log;           // absent: standard output when Debug, else discarded
  bool Debug = false;          // log request and response bodies and error texts
  // The waits of both retry layers; absent: real sleeps. Tests make them instant.
  retryhttp::Sleep Sleep;
};

class API;

// Fails with "invalid Tarvisol API configuration (nil)" for a null config, "Tarvisol
// API Token is required" without a token, or "parsing Tarvisol API URL: ..." when the
// base URL cannot be parsed.
Result<std::unique_ptr<API>> New(const Config* config);
inline Result<std::unique_ptr<API>> New(const Config& config) { return New(&config); }

class API {
 public:
  // Paths: "/check_bundle/1234", "check_bundle/1234" or "/v2/check_bundle/1234" alike;
  // a query string in the path travels unchanged.
  Result<std::string> Get(std::string_view path) const;
  Result<std::string> Delete(std::string_view path) const;
  Result<std::string> Post(std::string_view path, std::string_view body) const;
  Result<std::string> Put(std::string_view path, std::string_view body) const;

  void EnableExponentialBackoff();
  void DisableExponentialBackoff();

  bool Debug() const { return debug_; }
  base::PrintLogger& Log() const { return *log_; }
  // The base URL in text form.
  const std::string& URL() const { return api_url_.text; }

  // Check bundles.
  Result<CheckBundle> FetchCheckBundle(const CIDType& cid) const;
  Result<std::vector<CheckBundle>> FetchCheckBundles() const;
  Result<std::vector<CheckBundle>> SearchCheckBundles(const std::optional<SearchQueryType>& query,
                                                      const std::optional<SearchFilterType>& filter) const;
  Result<CheckBundle> CreateCheckBundle(const CheckBundle* cfg) const;
  Result<CheckBundle> UpdateCheckBundle(const CheckBundle* cfg) const;
  Result<bool> DeleteCheckBundle(const CheckBundle* cfg) const;
  Result<bool> DeleteCheckBundleByCID(const CIDType& cid) const;

  // The metric list of a check bundle.
  Result<CheckBundleMetrics> FetchCheckBundleMetrics(const CIDType& cid) const;
  Result<CheckBundleMetrics> UpdateCheckBundleMetrics(const CheckBundleMetrics* cfg) const;

  // Checks.
  Result<Check> FetchCheck(const CIDType& cid) const;
  Result<std::vector<Check>> FetchChecks() const;
  Result<std::vector<Check>> SearchChecks(const std::optional<SearchQueryType>& query,
                                          const std::optional<SearchFilterType>& filter) const;

  // Brokers.
  Result<Broker> FetchBroker(const CIDType& cid) const;
  Result<std::vector<Broker>> FetchBrokers() const;
  Result<std::vector<Broker>> SearchBrokers(const std::optional<SearchQueryType>& query,
                                            const std::optional<SearchFilterType>& filter) const;

  // Metrics.
  Result<Metric> FetchMetric(const CIDType& cid) const;
  Result<std::vector<Metric>> FetchMetrics() const;
  Result<Metric> UpdateMetric(const Metric* cfg) const;
  Result<std::vector<Metric>> SearchMetrics(const std::optional<SearchQueryType>& query,
                                            const std::optional<SearchFilterType>& filter) const;

  API(const API&) = delete;
  API& operator=(const API&) = delete;

 private:
  friend Result<std::unique_ptr<API>> New(const Config* config);
  struct ParsedURL {
    std::string text;    // as configured, less one trailing "/"
    std::string scheme;  // lower case
  };
  API() = default;

  Result<std::string> apiRequest(std::string_view method, std::string_view path,
                                 std::optional<std::string_view> body) const;
  Result<std::string> apiCall(std::string_view method, std::string_view path,
                              std::optional<std::string_view> body) const;
  bool backoffEnabled() const;

  ParsedURL api_url_;
  TokenKeyType key_;
  TokenAppType app_;
  TokenAccountIDType account_id_;
  std::optional<std::string> ca_cert_;
  std::optional<retryhttp::TLSSettings> tls_config_;
  bool debug_ = false;
  std::shared_ptr<base::PrintLogger> log_;
  retryhttp::Sleep sleep_;
  mutable std::mutex backoff_mu_;
  bool use_exponential_backoff_ = false;  // guarded by backoff_mu_
};

// The search parameters as a query string: "search" with the query when it is not
// empty, then each filter name once per value; names in byte order, values escaped
// as in a form ("(active:1)" becomes "%28active%3A1%29", a blank "+").
std::string EncodeSearchQuery(const std::optional<SearchQueryType>& query,
                              const std::optional<SearchFilterType>& filter);

}  // namespace apiclient
