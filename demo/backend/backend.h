// A demo HTTP backend that answers every request with what it received, as JSON:
//
//   {"backend":"b1","method":"GET","target":"/grafana/x?a=1","path":"/grafana/x",
//    "query":"a=1","version":"HTTP/1.1","headers":[["Host","..."],...],
//    "body_bytes":0,"body_fnv":"cbf29ce484222325"}
//
// The body is read in pieces and only counted and hashed (FNV-1a 64), so uploads of any
// size pass. A query "stream=N" asks for N bytes of "x" instead, sent chunked. Used by
// `make demo`, the gateway's tests and its benchmarks; it stands in for Grafana.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"

namespace demo {

struct BackendOptions {
  std::string name = "backend";       // the "backend" value of every answer
  std::string listen = "127.0.0.1:0"; // "host:port"; port 0 picks a free one
  std::string cert_pem, key_pem;      // both set: serve HTTPS with them
  unsigned threads = 1;
};

class Backend {
 public:
  static base::Result<std::unique_ptr<Backend>, std::string> Start(BackendOptions opts);
  ~Backend();  // stops serving

  uint16_t port() const;
  uint64_t requests() const;  // answered so far

  struct Impl;

 private:
  explicit Backend(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace demo
