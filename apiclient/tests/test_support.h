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
#include "testing/recorders.h"

namespace apiclient_test {

using testing_recorders::Lines;
using testing_recorders::Waits;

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
