/*
 * Sends authenticated JSON requests to the service and builds the API object from a Config. New
 * checks and normalises the base URL, then fills the API's fields. The four verbs pass a method,
 * path and optional body to apiRequest. While back-off is enabled, apiRequest repeats apiCall with
 * a jittered, growing wait between tries. apiCall joins the path onto the base URL, adds the auth
 * headers and runs one retryhttp::Client whose retry policy remembers the last transport or server
 * error for the final message. The back-off flag is shared state guarded by a mutex, and the
 * stdout logger and jitter generator are process-wide singletons.
 */
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "apiclient/apiclient.h"

#ifndef APICLIENT_DEFAULT_API_HOST
// A build can define APICLIENT_DEFAULT_API_HOST beforehand to change the host New uses when
// Config::URL is empty or has no '/'.
#define APICLIENT_DEFAULT_API_HOST "api.tarvisol.com"
#endif

namespace apiclient {

const char* const kDefaultAPIHost = APICLIENT_DEFAULT_API_HOST;

namespace {

// Sent as the app-name header when Config::TokenApp is empty.
constexpr char kDefaultApp[] = "tarvisol-orvexclient";

// Standard output, each line after the local date and time ("2006/01/02 15:04:05 ").
class StdoutLogger : public base::PrintLogger {
 public:
  // The line is built before locking, so the mutex covers only the write. The stamp makes out
  // non-empty before back() is read. A missing newline is added, so each call yields one
  // terminated line.
  void PrintLine(std::string_view line) override {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string out(stamp);
    out.append(line);
    if (out.back() != '\n') out.push_back('\n');
    std::lock_guard lock(mu_);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }

 private:
  // Serialises writes from concurrent callers so that their lines do not interleave.
  std::mutex mu_;
};

// Chosen when no logger is configured and Debug is off; every line is dropped.
class DiscardLogger : public base::PrintLogger {
 public:
  void PrintLine(std::string_view) override {}
};

// One function-local instance for the whole process. It is shared by every API in debug mode and
// by the HTTP client's logger, and lives until exit.
base::PrintLogger* SharedStdoutLogger() {
  static StdoutLogger logger;
  return &logger;
}

// The process-wide generator behind the back-off jitter, seeded once from a
// cryptographic source (the clock when that fails).
class Random {
 public:
  // std::random_device may throw when no entropy source is available; the wall clock then supplies
  // the seed.
  Random() {
    uint64_t seed = 0;
    try {
      std::random_device rd;
      seed = ((static_cast<uint64_t>(rd()) << 32) | rd()) % ((uint64_t{1} << 63) - 1);
    } catch (...) {
      seed = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count());
    }
    gen_.seed(seed);
  }
  double Unit() {  // uniform in [0, 1)
    // The lock serialises draws, since every API object shares this single engine.
    std::lock_guard lock(mu_);
    return std::uniform_real_distribution<double>(0.0, 1.0)(gen_);
  }

 private:
  std::mutex mu_;
  std::mt19937_64 gen_;
};

Random& Generator() {
  static Random r;
  return r;
}

// Between half the interval and the interval, in whole seconds.
int backoff(int interval) {
  const double r = Generator().Unit();
  // interval*(1+r)/2 lies in [interval/2, interval); adding 0.5 and flooring rounds it to whole
  // seconds. For interval 8, r=0 gives 4.5 and then 4, while r close to 1 gives just under 8.5 and
  // then 8.
  return static_cast<int>(std::floor(static_cast<double>(interval) * (1.0 + r) / 2.0 + 0.5));
}

// Strips leading and trailing bytes that std::isspace classifies as space; it tidies a response
// body for an error message.
std::string TrimSpace(std::string_view s) {
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Scheme of a URL, or an error text when curl cannot parse it.
Result<std::string> ParseScheme(const std::string& text) {
  // Any byte below 0x20, or 0x7f, fails here with its own message before curl is called.
  if (std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
      })) {
    return base::Err(base::Errorf("parse %q: net/url: invalid control character in URL", text));
  }
  CURLU* u = curl_url();
  if (!u) return base::Err(Error("cannot parse URLs"));
  std::string scheme;
  // CURLU_NON_SUPPORT_SCHEME lets URLs whose scheme curl cannot fetch still parse, and
  // CURLU_ALLOW_SPACE accepts blanks; only the scheme is kept from the parse.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE);
  if (rc == CURLUE_OK) {
    char* part = nullptr;
    rc = curl_url_get(u, CURLUPART_SCHEME, &part, 0);
    if (rc == CURLUE_OK) scheme = part;
    curl_free(part);
  }
  // The handle is released on every path; rc holds whichever of the set or get steps failed, for
  // the message.
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return base::Err(base::Errorf("parse %q: %s", text, curl_url_strerror(rc)));
  // Lower-cased so that apiCall can compare it with "https" exactly.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme;
}

}  // namespace

// Validates the config, then copies it field by field into a new API; nothing refers to config
// after return.
Result<std::unique_ptr<API>> New(const Config* config) {
  if (config == nullptr) return base::Err(Error("invalid Tarvisol API configuration (nil)"));
  if (config->TokenKey.empty()) return base::Err(Error("Tarvisol API Token is required"));

  std::string url = config->URL;
  if (url.empty()) {
    url = std::string("https://") + kDefaultAPIHost + "/v2";
  } else if (url.find('/') == std::string::npos) {
    url = base::Sprintf("https://%s/v2", url);
  }
  if (!url.empty() && url.back() == '/') url.pop_back();
  auto scheme = ParseScheme(url);
  if (!scheme) return base::Err(base::Wrap(std::move(scheme).error(), "parsing Tarvisol API URL"));

  std::unique_ptr<API> api(new API());
  api->api_url_ = API::ParsedURL{url, *scheme};
  api->key_ = config->TokenKey;
  api->app_ = config->TokenApp.empty() ? std::string(kDefaultApp) : config->TokenApp;
  api->account_id_ = config->TokenAccountID;
  api->ca_cert_ = config->CACert;
  api->tls_config_ = config->TLSConfig;
  api->debug_ = config->Debug;
  api->log_ = config->Log;
  // log_ is never null after this: debug mode falls back to the shared stdout logger and otherwise
  // to a discard logger.
  if (!api->log_) {
    if (api->debug_) {
      // Aliasing an empty owner gives a non-owning shared_ptr, so the static logger is never
      // deleted through it.
      api->log_ = std::shared_ptr<base::PrintLogger>(std::shared_ptr<void>(), SharedStdoutLogger());
    } else {
      api->log_ = std::make_shared<DiscardLogger>();
    }
  }
  api->sleep_ = config->Sleep;
  return api;
}

// The flag is read on each loop of apiRequest and in each apiCall, so a change from another thread
// takes effect at the next attempt of calls already running.
void API::EnableExponentialBackoff() {
  std::lock_guard lock(backoff_mu_);
  use_exponential_backoff_ = true;
}

void API::DisableExponentialBackoff() {
  std::lock_guard lock(backoff_mu_);
  use_exponential_backoff_ = false;
}

bool API::backoffEnabled() const {
  std::lock_guard lock(backoff_mu_);
  return use_exponential_backoff_;
}

Result<std::string> API::Get(std::string_view path) const { return apiRequest("GET", path, std::nullopt); }
Result<std::string> API::Delete(std::string_view path) const { return apiRequest("DELETE", path, std::nullopt); }
Result<std::string> API::Post(std::string_view path, std::string_view body) const {
  return apiRequest("POST", path, body);
}
Result<std::string> API::Put(std::string_view path, std::string_view body) const {
  return apiRequest("PUT", path, body);
}

// With back-off off, the first apiCall result is returned. With it on, failed calls repeat without
// limit, except when the error text contains "code 403", which apiCall produces for a 403 answer.
// The index grows to 5 and then stays, so the waits are 1–2, 2–4, 4–8, 8–16 and 16–32 seconds,
// then 16–32 for every later try.
Result<std::string> API::apiRequest(std::string_view method, std::string_view path,
                                    std::optional<std::string_view> body) const {
  static constexpr int kIntervals[] = {2, 4, 8, 16, 32};
  constexpr int kLast = static_cast<int>(std::size(kIntervals));
  int attempt = 0;
  for (;;) {
    auto result = apiCall(method, path, body);
    if (result) return result;
    // A 403 answer will not change by asking again.
    if (!backoffEnabled() || result.error().Message().find("code 403") != std::string::npos) return result;
    const int wait = backoff(attempt < kLast ? kIntervals[attempt] : 32);
    log_->Printf("Tarvisol API call failed %s, retrying in %d seconds.\n", result.error().Message(), wait);
    if (sleep_) {
      // A default-constructed stop_token is never signalled, so stopping cannot cut the wait
      // short.
      sleep_(std::chrono::seconds(wait), std::stop_token());
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(wait));
    }
    if (attempt < kLast) ++attempt;
  }
}

Result<std::string> API::apiCall(std::string_view method, std::string_view path,
                                 std::optional<std::string_view> body) const {
  std::string base = api_url_.text;
  if (path.empty()) return base::Err(Error("invalid Tarvisol API URL path (empty)"));
  if (!path.starts_with('/')) base += "/";
  if (path.starts_with("/v2")) path.remove_prefix(3);
  const std::string url = base + std::string(path);

  std::optional<std::string> payload;
  if (body) payload.emplace(*body);
  auto built = retryhttp::NewRequest(method, url, std::move(payload));
  if (!built) return base::Err(base::Errorf("creating Tarvisol API request: %s %+v", url, built.error()));
  retryhttp::Request request = std::move(built).value();
  request.headers.emplace_back("Accept", "application/json");
  request.headers.emplace_back("X-Tarvisol-Auth-Token", key_);
  request.headers.emplace_back("X-Tarvisol-App-Name", app_);
  // The account header is sent only when an account ID was configured.
  if (!account_id_.empty()) request.headers.emplace_back("X-Tarvisol-Account-ID", account_id_);

  retryhttp::Options opt;
  opt.transport.proxy_from_environment = true;
  opt.transport.connect_timeout = std::chrono::seconds(30);
  opt.transport.keepalive_period = std::chrono::seconds(30);
  opt.transport.compression = false;
  // TLS settings are set only for https. Full TLSConfig comes first, then settings carrying just
  // the CA PEM, then default settings.
  if (api_url_.scheme == "https") {
    if (tls_config_) {
      opt.transport.tls = *tls_config_;
    } else if (ca_cert_) {
      retryhttp::TLSSettings tls;
      tls.ca_pem = *ca_cert_;
      opt.transport.tls = std::move(tls);
    } else {
      opt.transport.tls = retryhttp::TLSSettings{};
    }
  }
  // With back-off, retry_max 0 leaves apiRequest as the only retry layer; without it, the client
  // itself makes up to 4 retries, 1 to 15 seconds apart.
  if (backoffEnabled()) {
    // The outer loop does the waiting: one attempt per call.
    opt.min_wait = std::chrono::nanoseconds(1);
    opt.max_wait = std::chrono::nanoseconds(2);
    opt.retry_max = 0;
  } else {
    opt.min_wait = std::chrono::seconds(1);
    opt.max_wait = std::chrono::seconds(15);
    opt.retry_max = 4;
  }
  opt.logger = debug_ ? SharedStdoutLogger() : nullptr;
  if (sleep_) opt.sleep = sleep_;

  // The policy lambda captures this by reference and runs only inside client.Do below, so it
  // outlives every write.
  std::optional<Error> last_http_error;
  opt.retry_policy = [&last_http_error](const retryhttp::Context& ctx, const retryhttp::Response* response,
                                        const Error* err) -> retryhttp::Decision {
    // A finished context stops retrying at once and reports its own error.
    if (auto ended = ctx.Err()) return {false, base::Wrap(std::move(*ended), "Tarvisol API call")};
    if (err) {
      last_http_error = *err;
      return {true, base::Wrap(*err, "Tarvisol API call")};
    }
    const int status = response->status;
    // Status 0, 429 and 5xx are retried, and the status plus the trimmed body (or the body read
    // error) is kept for the final message. Any other status, 4xx included, is returned without a
    // retry.
    if (status == 0 || status == 429 || status >= 500) {
      const std::string text =
          response->body_error ? response->body_error->Message() : TrimSpace(response->body);
      last_http_error = base::Errorf("- response: %d %s", status, text);
      return {true, std::nullopt};
    }
    return {false, std::nullopt};
  };

  const retryhttp::Client client(std::move(opt));
  auto response = client.Do(request);
  if (!response) {
    // When the client gives up, the remembered error, which carries the status and body, is
    // preferred over the client's own.
    if (last_http_error) return base::Err(std::move(*last_http_error));
    return base::Err(base::Errorf("Tarvisol API call - %s: %+v", url, response.error()));
  }
  // A failed body read is an error even when the status is 2xx.
  if (response->body_error) return base::Err(base::Wrap(*response->body_error, "reading Tarvisol API response"));
  if (response->status >= 200 && response->status <= 299) return std::move(response->body);

  // Its "code %d" wording is what apiRequest matches to stop retrying on 403.
  const std::string msg = base::Sprintf("API response code %d: %s", response->status, response->body);
  if (debug_) log_->Printf("%s\n", msg);
  return base::Err(Error(msg));
}

// Values are gathered per name in a std::map, so a filter named search joins the query's value,
// and a name with an empty list produces nothing. Example: query "a b" with filter {type: ["x"]}
// gives search=a+b&type=x.
std::string EncodeSearchQuery(const std::optional<SearchQueryType>& query,
                              const std::optional<SearchFilterType>& filter) {
  std::map<std::string, std::vector<std::string>> values;
  if (query && !query->empty()) values["search"].push_back(*query);
  if (filter) {
    for (const auto& [name, list] : *filter) {
      for (const auto& v : list) values[name].push_back(v);
    }
  }
  auto escape = [](std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char ch : s) {
      const auto c = static_cast<unsigned char>(ch);
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      // Unreserved characters pass through and a blank becomes '+'. Every other byte becomes %XX
      // in upper-case hex, so ':' (0x3A) becomes %3A.
      if (alnum || c == '-' || c == '_' || c == '.' || c == '~') {
        out.push_back(ch);
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
      }
    }
  };
  std::string out;
  for (const auto& [name, list] : values) {  // std::map: names in byte order
    for (const auto& v : list) {
      if (!out.empty()) out.push_back('&');
      escape(out, name);
      out.push_back('=');
      escape(out, v);
    }
  }
  return out;
}

}  // namespace apiclient
