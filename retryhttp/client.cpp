/*
 * Sends HTTP requests through libcurl, retrying them under a policy with exponential backoff, on a
 * fresh connection for each attempt. NewRequest checks the method and percent-encodes the URL
 * before curl parses it. Client::Do loops over attempts, each calling Perform. Perform builds a
 * curl easy handle from the Request and Transport, gathers status, headers and body through
 * callbacks that share an Exchange, and yields either a Response or an Error. Between attempts
 * Backoff sets the wait, and the sleep watches the request's stop token, which the progress
 * callback also polls to abort a running transfer.
 */
#include "retryhttp/client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <variant>

namespace retryhttp {
namespace {

void GlobalInit() {
  static std::once_flag once;
  // curl_global_init must run once per process before any handle is made. Perform and NewRequest
  // both call this first.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool IsAsciiAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Accepts the token characters of HTTP, the only ones a method may contain.
bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (IsAsciiAlnum(u)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Characters a path may carry as they are; others travel percent-encoded.
bool IsPathChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (IsAsciiAlnum(u)) return true;
  return std::string_view("-._~!$&'()*+,;=:@[]/%").find(c) != std::string_view::npos;
}

bool IsHex(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Digits pass through u <= '9'. Setting bit 0x20 folds 'A'–'F' to 'a'–'f', so 'C' passes while
  // 'g' and 'G' fail.
  return IsAsciiAlnum(u) && (u <= '9' || (u | 0x20) <= 'f');
}

void DefaultSleep(std::chrono::nanoseconds wait, const std::stop_token& stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate never holds, so only the timeout or a stop request ends the wait; spurious
  // wakeups just keep waiting.
  cv.wait_for(lock, stop, wait, [] { return false; });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// What one attempt collects while curl runs.
struct Exchange {
  const Context* ctx = nullptr;
  Response response;
  // Set by each status line and read only by the blank line that ends a header block.
  bool in_final_headers = false;
  // True once the blank line after the last status line's headers was seen. Perform uses it to
  // tell a broken body from a failed exchange.
  bool headers_done = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  ex->response.body.append(data, size * n);
  // Returning a count other than the bytes given would make curl fail the transfer.
  return size * n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: interim (1xx) or proxy answers come before the final one.
    ex->response.headers.clear();
    // Each status line clears the collected headers, so after a 100 Continue only the final
    // answer's headers remain.
    ex->in_final_headers = true;
    return size * n;
  }
  if (line.empty()) {
    if (ex->in_final_headers) ex->headers_done = true;
    return size * n;
  }
  const size_t colon = line.find(':');
  // Lines without a colon are dropped; the first colon splits name from value, so "Host: a:80"
  // keeps "a:80".
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    ex->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  // A non-zero return makes curl abort the transfer with CURLE_ABORTED_BY_CALLBACK, which Perform
  // reports as "context canceled".
  return ex->ctx->stop_token().stop_requested() ? 1 : 0;
}

bool AddPemCertificates(X509_STORE* store, const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                 &BIO_free);
  if (!bio) return false;
  int added = 0;
  // Reads certificates until none is left; only those the store accepts are counted.
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  ERR_clear_error();  // the end of the text reads as an error
  // False when not one certificate was added, which the caller turns into a handshake failure.
  return added > 0;
}

// Runs in curl's TLS set-up of every connection: trusted roots and the expected name.
CURLcode OnSslContext(CURL*, void* ssl_ctx, void* user) {
  // The settings live inside the Transport the caller passed to Perform, so they outlast the
  // transfer that uses them.
  const auto* tls = static_cast<const TLSSettings*>(user);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (!tls->ca_pem.empty() && !AddPemCertificates(SSL_CTX_get_cert_store(ctx), tls->ca_pem)) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  if (!tls->server_name.empty()) {
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    // An address is matched against the certificate's IP entries, a name against its
    // DNS entries.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, tls->server_name.c_str()) != 1 &&
        X509_VERIFY_PARAM_set1_host(param, tls->server_name.c_str(), tls->server_name.size()) != 1) {
      return CURLE_SSL_CONNECT_ERROR;
    }
  }
  return CURLE_OK;
}

bool SslBackendIsOpenSsl() {
  // OnSslContext treats curl's context as an OpenSSL SSL_CTX; this check keeps that hook off any
  // other backend.
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return info && info->ssl_version && std::string_view(info->ssl_version).starts_with("OpenSSL");
}

std::string UrlForTransport(const Request& request, const Transport& transport) {
  // A socket URL names the socket only for the caller; on the socket it is plain HTTP.
  constexpr std::string_view kSocketScheme = "http+unix://";
  if (!transport.unix_socket_path.empty() && request.url.size() > kSocketScheme.size() &&
      EqualFold(std::string_view(request.url).substr(0, kSocketScheme.size()), kSocketScheme)) {
    return "http://" + request.url.substr(kSocketScheme.size());
  }
  return request.url;
}

std::string Env(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  // The upper-case variable wins unless it is unset or empty.
  if (v == nullptr || *v == '\0') v = std::getenv(lower);
  return v ? std::string(v) : std::string();
}

// The proxy for a URL from HTTPS_PROXY / HTTP_PROXY (either case), empty for none.
// Requests to localhost and loopback addresses never go through a proxy; NO_PROXY is
// applied by curl. HTTP_PROXY is ignored in a CGI environment, where a client could
// set it through the Proxy header.
std::string ProxyFromEnvironment(const std::string& url) {
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  // A URL curl cannot parse gets no proxy.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
  const std::string s = scheme ? scheme : "";
  std::string h = host ? host : "";
  curl_free(scheme);
  curl_free(host);
  // Lower-cased first so that "LOCALHOST" or "Foo.Localhost" also bypass the proxy.
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (h == "localhost" || h.ends_with(".localhost") || h.starts_with("127.") || h == "[::1]") return {};
  if (s == "https") return Env("HTTPS_PROXY", "https_proxy");
  if (s == "http" && std::getenv("REQUEST_METHOD") == nullptr) return Env("HTTP_PROXY", "http_proxy");
  return {};
}

using Outcome = std::variant<Response, Error>;

// Makes one attempt and returns the Response, or an Error when no usable answer arrived; retries
// are the caller's concern.
Outcome Perform(const Request& request, const Transport& transport) {
  GlobalInit();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Error("retryhttp: cannot create a transfer");
  CURL* c = curl.get();
  Exchange ex;
  // The Exchange points at the request's context, so the progress callback can see a stop
  // requested during the transfer.
  ex.ctx = &request.context;
  // curl writes its detailed message here on failure; zeroed so an empty buffer can be told from a
  // filled one.
  char errbuf[CURL_ERROR_SIZE] = {};
  const std::string url = UrlForTransport(request, transport);

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Limits the transfer, including any redirects, to HTTP and HTTPS.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for timeouts, which matters when Do runs on several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
  // The transfer callback is only called with progress turned on, and cancellation depends on it.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  // One connection per attempt, none kept.
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(transport.connect_timeout.count()));
  if (transport.attempt_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(transport.attempt_timeout.count()));
  }
  if (transport.keepalive_period.count() > 0) {
    // Keep-alive is set in whole seconds: 30000 ms gives 30, and anything under 1000 ms rounds up
    // to 1.
    const long secs = std::max<long>(1, static_cast<long>(transport.keepalive_period.count() / 1000));
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, secs);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, secs);
  }
  // The proxy is decided here rather than by curl's own environment lookup, so that
  // the rules are the same for every caller (see ProxyFromEnvironment).
  const std::string proxy = transport.proxy_from_environment && transport.unix_socket_path.empty()
                                ? ProxyFromEnvironment(url)
                                : std::string();
  // An empty proxy string makes curl use no proxy, which stops its own environment lookup.
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  if (!proxy.empty()) {
    const std::string no_proxy = Env("NO_PROXY", "no_proxy");
    curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());
  }
  // An empty string asks for every encoding this curl build can decode.
  if (transport.compression) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  if (!transport.unix_socket_path.empty()) {
    curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, transport.unix_socket_path.c_str());
  }
  if (transport.tls) {
    const TLSSettings& tls = *transport.tls;
    const bool custom = !tls.ca_pem.empty() || !tls.server_name.empty();
    if (custom && !SslBackendIsOpenSsl()) {
      return Error("retryhttp: custom TLS trust needs libcurl built with OpenSSL");
    }
    if (!tls.ca_pem.empty() && !tls.system_roots_too) {
      // Only the given roots: keep curl from loading the system's.
      curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
    if (!tls.server_name.empty()) {
      // The name check moves into the handshake (see OnSslContext).
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (custom) {
      curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
      curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, const_cast<TLSSettings*>(&tls));
    }
    if (!tls.client_cert_pem.empty()) {
      // CURL_BLOB_COPY makes curl copy the bytes, so the local curl_blob may go out of scope right
      // after setopt.
      curl_blob cert{const_cast<char*>(tls.client_cert_pem.data()), tls.client_cert_pem.size(), CURL_BLOB_COPY};
      curl_easy_setopt(c, CURLOPT_SSLCERT_BLOB, &cert);
      curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM");
    }
    if (!tls.client_key_pem.empty()) {
      curl_blob key{const_cast<char*>(tls.client_key_pem.data()), tls.client_key_pem.size(), CURL_BLOB_COPY};
      curl_easy_setopt(c, CURLOPT_SSLKEY_BLOB, &key);
      curl_easy_setopt(c, CURLOPT_SSLKEYTYPE, "PEM");
    }
  }

  // POST, PUT and PATCH always carry a body, empty when none was given; any method with a body
  // present sends it.
  const bool sends_body = request.body.has_value() || request.method == "POST" || request.method == "PUT" ||
                          request.method == "PATCH";
  // A GET with a body falls through to the custom-method branch, since HTTPGET would drop the
  // body.
  if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET" && !sends_body) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (sends_body) {
    // The request keeps the body, so each attempt points curl at the same bytes.
    static const char kEmpty[] = "";
    // A non-null pointer even for an empty body; with size 0 nothing is sent.
    const char* data = request.body ? request.body->data() : kEmpty;
    const size_t size = request.body ? request.body->size() : 0;
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, data);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
  }

  // Exactly the caller's headers: curl's own Accept, Expect and (for bodies)
  // Content-Type defaults are removed unless the caller sets them.
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  // The list head is handed to curl_slist_append and the head it returns is taken back into
  // ownership.
  auto add = [&](const std::string& line) { headers.reset(curl_slist_append(headers.release(), line.c_str())); };
  bool has_accept = false, has_content_type = false, has_expect = false;
  for (const auto& [name, value] : request.headers) {
    has_accept |= EqualFold(name, "Accept");
    has_content_type |= EqualFold(name, "Content-Type");
    has_expect |= EqualFold(name, "Expect");
    // In curl's header list, "Name;" sends the header with an empty value, while "Name:" removes
    // it.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!has_accept) add("Accept:");
  if (!has_expect) add("Expect:");
  if (sends_body && !has_content_type) add("Content-Type:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  // Stays 0 when no status line arrived.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  ex.response.status = static_cast<int>(status);
  if (rc == CURLE_OK) return std::move(ex.response);

  std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  // Any abort by the progress callback comes from the stop token, so it reads as a cancellation.
  if (rc == CURLE_ABORTED_BY_CALLBACK) detail = "context canceled";
  Error err(base::Sprintf("%s %q: %s", request.method, request.url, detail));
  // Cancellation is always an error for the exchange, even after the headers have arrived.
  if (ex.headers_done && status > 0 && rc != CURLE_ABORTED_BY_CALLBACK) {
    // The answer came but its body broke off: that is the response's failure, not the
    // exchange's.
    ex.response.body_error = std::move(err);
    return std::move(ex.response);
  }
  return err;
}

}  // namespace

std::optional<Error> Context::Err() const {
  if (stop_.stop_requested()) return Error("context canceled");
  return std::nullopt;
}

std::string_view Response::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    // A linear scan returning the first match, so repeated headers yield their earliest value.
    if (EqualFold(n, name)) return v;
  }
  return {};
}

Result<Request> NewRequest(std::string_view method, std::string_view url, std::optional<std::string> body) {
  if (method.empty() || !std::all_of(method.begin(), method.end(), IsTokenChar)) {
    return base::Err(base::Errorf("net/http: invalid method %q", method));
  }
  // The path runs from the first "/" after the authority to "?" or "#".
  const size_t authority = url.find("://");
  const size_t path_begin = authority == std::string_view::npos ? 0 : url.find_first_of("/?#", authority + 3);
  const size_t path_end = path_begin == std::string_view::npos ? path_begin : url.find_first_of("?#", path_begin);
  std::string encoded;
  encoded.reserve(url.size());
  for (size_t i = 0; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    // Outside the path, only blanks and bytes from 0x80 up are encoded; inside it, any byte
    // IsPathChar refuses is encoded too.
    const bool in_path = path_begin != std::string_view::npos && i >= path_begin && i < path_end;
    if (c < 0x20 || c == 0x7f) {
      return base::Err(base::Errorf("parse %q: net/url: invalid control character in URL", url));
    }
    // The escape needs two hex digits after "%"; "%4" at the end or "%zz" is refused.
    if (c == '%' && (i + 2 >= url.size() || !IsHex(url[i + 1]) || !IsHex(url[i + 2]))) {
      return base::Err(base::Errorf("parse %q: invalid URL escape %q", url, url.substr(i, 3)));
    }
    if (c == ' ' || c >= 0x80 || (in_path && !IsPathChar(static_cast<char>(c)))) {
      // A blank becomes "%20". An existing "%41" passes unchanged, because '%' is a path
      // character.
      encoded += base::Sprintf("%%%02X", static_cast<unsigned>(c));
    } else {
      encoded.push_back(static_cast<char>(c));
    }
  }
  GlobalInit();
  std::unique_ptr<CURLU, CurlUrlDeleter> parsed(curl_url());
  if (!parsed) return base::Err(Error("retryhttp: cannot parse URLs"));
  // Only curl's parse is checked here; the request keeps the encoded text, not curl's normalised
  // form.
  const CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, encoded.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (uc != CURLUE_OK) {
    return base::Err(base::Errorf("parse %q: %s", url, curl_url_strerror(uc)));
  }
  Request request;
  request.method = std::string(method);
  request.url = std::move(encoded);
  request.body = std::move(body);
  return request;
}

Decision DefaultRetryPolicy(const Context& ctx, const Response* response, const Error* error) {
  // Cancellation ends retrying even when a response arrived, and Do then returns this error rather
  // than that response.
  if (auto err = ctx.Err()) return Decision{false, std::move(err)};
  // Transport errors are retried, and the error is kept for the give-up message.
  if (error) return Decision{true, *error};
  // response is non-null whenever error is null, as Do passes exactly one of them.
  if (response->status == 0 || response->status == 429 || (response->status >= 500 && response->status != 501)) {
    return Decision{true, std::nullopt};
  }
  return Decision{false, std::nullopt};
}

std::chrono::nanoseconds Backoff(std::chrono::nanoseconds min_wait, std::chrono::nanoseconds max_wait,
                                 int attempt) {
  std::chrono::nanoseconds wait = min_wait;
  for (int i = 0; i < attempt && wait < max_wait; ++i) {
    // Doubling is replaced by max_wait once it would pass max_wait/2, which keeps it from
    // overflowing. With 1 s and 30 s, attempt 3 gives 8 s and attempt 5 gives 30 s, because 16 s
    // is past 15 s.
    wait = wait.count() > max_wait.count() / 2 ? max_wait : wait * 2;
  }
  return std::min(wait, max_wait);
}

Client::Client(Options options) : options_(std::move(options)) {
  if (!options_.retry_policy) options_.retry_policy = &DefaultRetryPolicy;
  if (!options_.clock) options_.clock = [] { return std::chrono::steady_clock::now(); };
  if (!options_.sleep) options_.sleep = &DefaultSleep;
  // A negative count is clamped, so at least one attempt is always made.
  if (options_.retry_max < 0) options_.retry_max = 0;
}

Result<Response> Client::Do(const Request& request) const {
  base::PrintLogger* log = options_.logger;
  std::optional<Error> last_error;
  int attempt = 0;
  for (;; ++attempt) {
    if (options_.attempt_hook) options_.attempt_hook(log, request, attempt);
    if (log) log->Printf("[DEBUG] %s %s", request.method, request.url);
    const auto start = options_.clock();
    Outcome outcome = Perform(request, options_.transport);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(options_.clock() - start);
    Response* response = std::get_if<Response>(&outcome);
    Error* transport_error = std::get_if<Error>(&outcome);
    if (log && transport_error) {
      log->Printf("[ERR] %s %s request failed after %dms: %s", request.method, request.url, took.count(),
                  *transport_error);
    }

    // Exactly one of response and transport_error is non-null, since the Outcome holds one
    // alternative.
    Decision decision = options_.retry_policy(request.context, response, transport_error);
    if (!decision.retry) {
      if (decision.error) return base::Err(std::move(*decision.error));
      if (response) return std::move(*response);
      return base::Err(std::move(*transport_error));
    }
    if (decision.error) {
      // Kept across attempts, so the give-up error wraps the last attempt's reason; a plain
      // retried status resets it.
      last_error = std::move(decision.error);
    } else if (transport_error) {
      last_error = *transport_error;
    } else {
      last_error.reset();
    }

    // With retry_max 4, attempts 0 through 4 run. At attempt 4 nothing remains, and the message
    // reports 5 attempts.
    const int remaining = options_.retry_max - attempt;
    if (remaining <= 0) break;
    const auto wait = Backoff(options_.min_wait, options_.max_wait, attempt);
    if (log) {
      const std::string what = response ? base::Sprintf("status: %d", response->status) : std::string("error");
      log->Printf("[DEBUG] %s %s (%s): retrying in %dms (%d left)", request.method, request.url, what,
                  std::chrono::duration_cast<std::chrono::milliseconds>(wait).count(), remaining);
    }
    // The stop token cuts the wait short; the check below then returns at once instead of making
    // another attempt.
    options_.sleep(wait, request.context.stop_token());
    if (auto err = request.context.Err()) return base::Err(std::move(*err));
  }
  std::string message =
      base::Sprintf("%s %s giving up after %d attempt(s)", request.method, request.url, attempt + 1);
  if (log) log->Printf("[ERR] %s", message);
  if (last_error) return base::Err(Error(message, std::move(*last_error)));
  return base::Err(Error(std::move(message)));
}

}  // namespace retryhttp
