#include "testing/fake_http_server.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace testing_http {
namespace {

// Compares ASCII letters without case. The cast to unsigned char keeps tolower defined for bytes
// above 127.
bool EqualFold(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool RecordedRequest::HasHeader(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (EqualFold(n, name)) return true;
  }
  return false;
}

// Returns the first value in arrival order when a header repeats.
std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (EqualFold(n, name)) return v;
  }
  return {};
}

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "fake HTTP server: %s\n", what);
  std::abort();
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

}  // namespace

FakeHttpServer::FakeHttpServer() : server_(std::make_unique<httplib::Server>()) { Start(); }

// Reads the PEM text through memory BIOs and aborts when either part cannot be parsed, since a
// test has no way to continue without its server.
FakeHttpServer::FakeHttpServer(const std::string& cert_pem, const std::string& key_pem) : tls_(true) {
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())),
                                               &BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())),
                                               &BIO_free);
  Cert cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr), &X509_free);
  Key key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!cert || !key) Die("cannot read the certificate or key");
  auto ssl = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
  if (!ssl->is_valid()) Die("cannot set up TLS");
  server_ = std::move(ssl);
  Start();
}

void FakeHttpServer::Start() {
  // Limits each connection to one request before it is closed.
  server_->set_keep_alive_max_count(1);
  // One handler for every path and method; registered per method because only the
  // method handlers see the request body.
  const httplib::Server::Handler handle = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.target = req.target;
    // When there is no "?", substr(0, npos) keeps the whole target and query stays empty.
    const size_t q = req.target.find('?');
    r.path = req.target.substr(0, q);
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [name, value] : req.headers) {
      // httplib adds these for its own bookkeeping; they were not sent.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
      r.headers.emplace_back(name, value);
    }
    r.body = req.body;
    const ScriptedResponse answer = Answer(r);
    res.status = answer.status;
    for (const auto& [name, value] : answer.headers) res.set_header(name, value);
    // An empty scripted body sets no content at all, so no Content-Type is sent for it.
    if (!answer.body.empty()) res.set_content(answer.body, answer.content_type);
  };
  server_->Get(".*", handle).Post(".*", handle).Put(".*", handle).Patch(".*", handle);
  server_->Delete(".*", handle).Options(".*", handle);
  // Binding to any port picks a free ephemeral port. A result of zero or less means the bind
  // failed.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) Die("cannot bind 127.0.0.1");
  // Start returns only once the listen loop is running, so a request made right after construction
  // finds the server ready.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::yield();
}

FakeHttpServer::~FakeHttpServer() {
  server_->stop();
  thread_.join();
}

std::string FakeHttpServer::url() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

void FakeHttpServer::Enqueue(ScriptedResponse response) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(response));
}

void FakeHttpServer::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void FakeHttpServer::SetDefault(ScriptedResponse response) {
  std::lock_guard lock(mu_);
  default_ = std::move(response);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

ScriptedResponse FakeHttpServer::Answer(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    // Queued responses are used once each, in order. next_ advances instead of erasing, so the
    // queue keeps its history.
    if (next_ < queue_.size()) return queue_[next_++];
    if (!handler_) return default_;
    handler = handler_;
  }
  // The handler is copied under the lock and called outside it, so a handler may call requests()
  // without deadlocking.
  return handler(request);  // outside the lock: a handler may look at the server
}

}  // namespace testing_http
