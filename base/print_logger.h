// PrintLogger: the one-operation logger (Printf) that the metrics recorder, the check
// manager and the API client write through. One object may serve all three; the
// framework's Logger is one (its Printf writes an info entry).
#pragma once

#include <string_view>

#include "base/gofmt.h"

namespace base {

class PrintLogger {
 public:
  virtual ~PrintLogger() = default;

  // Writes one already formatted line (no trailing line feed needed).
  virtual void PrintLine(std::string_view line) = 0;

  template <class... A>
  void Printf(std::string_view format, const A&... args) {
    PrintLine(Sprintf(format, args...));
  }
};

}  // namespace base
