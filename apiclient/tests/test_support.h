// Helpers shared by the API client suites: a logger that keeps lines, a sleep that
// records its waits, and an API pointed at a fake server.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apiclient/apiclient.h"
#include "testing/fake_http_server.h"

namespace apiclient_test {

class Lines : public base::PrintLogger {
 public:
  void PrintLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

struct Waits {
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> asked;
  retryhttp::Sleep sleep() {
    return [this](std::chrono::nanoseconds d, const std::stop_token&) {
      std::lock_guard lock(mu);
      asked.push_back(d);
    };
  }
  std::vector<std::chrono::nanoseconds> get() {
    std::lock_guard lock(mu);
    return asked;
  }
};

constexpr char kToken[] = "tok-3f9a1c-SECRET";

struct Harness {
  testing_http::FakeHttpServer server;
  std::shared_ptr<Lines> log = std::make_shared<Lines>();
  Waits waits;
  std::unique_ptr<apiclient::API> api;

  explicit Harness(bool debug = false, std::string account = "") {
    apiclient::Config cfg;
    cfg.URL = server.url() + "/v2";
    cfg.TokenKey = kToken;
    cfg.TokenAccountID = std::move(account);
    cfg.Log = log;
    cfg.Debug = debug;
    cfg.Sleep = waits.sleep();
    auto made = apiclient::New(cfg);
    EXPECT_TRUE(made.ok());
    if (made.ok()) api = std::move(made).value();
  }
};

}  // namespace apiclient_test
