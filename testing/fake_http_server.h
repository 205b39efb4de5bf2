// FakeHttpServer: an HTTP server on 127.0.0.1 and an ephemeral port for tests. It
// records every request and answers from a script: queued responses first, in order,
// then a handler when one is set, then the default response (200, empty body).
// Safe to use from the test thread while the server's threads answer.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace testing_http {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query exactly as sent
  std::string path;    // target up to "?"
  std::string query;   // raw text after "?", empty when none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  bool HasHeader(const std::string& name) const;
  // First value of the header (name compared without case), or empty.
  std::string Header(const std::string& name) const;
};

struct ScriptedResponse {
  ScriptedResponse() = default;
  ScriptedResponse(int status, std::string body = {}, std::string content_type = "application/json",  // NOLINT
                   std::vector<std::pair<std::string, std::string>> headers = {})
      : status(status), body(std::move(body)), content_type(std::move(content_type)), headers(std::move(headers)) {}

  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
};

class FakeHttpServer {
 public:
  using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

  FakeHttpServer();  // plain HTTP, listening when constructed
  // HTTPS with this certificate and key (PEM); url() then begins "https://".
  FakeHttpServer(const std::string& cert_pem, const std::string& key_pem);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>"

  void Enqueue(ScriptedResponse response);
  void SetHandler(Handler handler);
  void SetDefault(ScriptedResponse response);

  std::vector<RecordedRequest> requests() const;
  size_t request_count() const;

 private:
  void Start();
  ScriptedResponse Answer(const RecordedRequest& request);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool tls_ = false;
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
  std::vector<ScriptedResponse> queue_;
  size_t next_ = 0;
  Handler handler_;
  ScriptedResponse default_;
};

}  // namespace testing_http
