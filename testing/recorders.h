// Test doubles shared by suites: a print logger that keeps its lines, and a sleep that
// records the waits asked of it instead of waiting.
#pragma once

#include <chrono>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/print_logger.h"
#include "retryhttp/client.h"

namespace testing_recorders {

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

}  // namespace testing_recorders
