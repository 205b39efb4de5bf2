// The framework's gRPC client: a connection plus the telemetry that watches every call
// made over it. NewClient dials (without waiting) with two interceptors installed, one
// for single-reply calls and one for streams; they trace each call when there is a
// tracer, and measure its latency and count its failures when there is a stats
// recorder. With neither, no interceptor is created for a call at all.
//
// The connection carries no retry machinery (the framework retries nothing) and sends
// no bandwidth-probing pings, which small single-reply calls never need.
//
// Asynchronous calls go through a completion queue of the client's, driven by one thread
// of its own, which also starts them: the runtime then reads, writes and completes every
// call on that one thread, without hand-offs between its threads (see AsyncOp and
// Client::StartAsync).
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/support/client_interceptor.h>
#include <opentracing/tracer.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "orvex/lib/config.h"
#include "orvex/lib/context.h"
#include "orvex/lib/error.h"
#include "orvex/lib/logger.h"
#include "trapmetrics/metrics.h"

namespace orvex {

// A gauge's value: any numeric kind (or a truth value).
using GaugeValue = std::variant<int32_t, int64_t, uint32_t, uint64_t, double, bool>;

// How the framework records metrics. The stats recorder built from a stats section
// implements it; it must accept concurrent use.
class StatsRecorder {
 public:
  virtual ~StatsRecorder() = default;
  virtual void Add(const std::string& name, uint64_t amount) = 0;
  virtual void AddGauge(const std::string& name, GaugeValue value) = 0;
  virtual bool AddMetricTags(const std::string& name, const std::vector<std::string>& tags) = 0;
  virtual void Flush(bool all) = 0;
  virtual trapmetrics::Metrics FlushMetrics(bool all) = 0;
  virtual void Increment(const std::string& name) = 0;
  virtual bool Ready() = 0;
  virtual void RecordCountForValue(const std::string& name, double value, int64_t count) = 0;
  virtual void RecordDuration(const std::string& name, std::chrono::nanoseconds d) = 0;
  virtual void RecordValue(const std::string& name, double value) = 0;
  virtual void RemoveCounter(const std::string& name) = 0;
  virtual void RemoveGauge(const std::string& name) = 0;
  virtual void RemoveHistogram(const std::string& name) = 0;
  virtual void RemoveText(const std::string& name) = 0;
  virtual void Set(const std::string& name, uint64_t value) = 0;
  virtual void SetGauge(const std::string& name, GaugeValue value) = 0;
  virtual void SetHistogramValue(const std::string& name, double value) = 0;
  virtual bool SetMetricTags(const std::string& name, const std::vector<std::string>& tags) = 0;
  virtual void SetText(const std::string& name, const std::string& value) = 0;
};

// Builds the stats recorder of a stats section. Empty until the metrics recorder
// exists; NewTelemetry then refuses a stats section (see SetStatsFactory).
using StatsFactory = std::function<base::Result<std::shared_ptr<StatsRecorder>, Error>(
    const StatsConfig&, std::shared_ptr<Logger>)>;
// Builds the tracer of a trace section for a service name; returns the tracer and
// what releases it (flushes pending spans), or an error.
struct TracerParts {
  std::shared_ptr<opentracing::Tracer> tracer;
  std::function<AnyError()> closer;
};
using TracerFactory =
    std::function<base::Result<TracerParts, AnyError>(const TraceConfig&, const std::string& service)>;

// The process-wide builders NewTelemetry uses; set once at start, before any
// NewTelemetry (tests and the modules that provide them).
void SetStatsFactory(StatsFactory f);
void SetTracerFactory(TracerFactory f);

class Telemetry {
 public:
  std::string Service;                          // the service section's Name, else "orvex"
  std::string Host;                             // host name, or "unknown"
  std::shared_ptr<opentracing::Tracer> Tracer;  // none without a trace section
  std::shared_ptr<StatsRecorder> Stats;         // none without a stats section
  std::function<AnyError()> Closer;             // releases the tracer; none without one

  // metric + "|ST[component:orvex,service:<Service>,host:<Host>,kind:<kind>,operation:<operation>]"
  std::string Metric(std::string_view metric, std::string_view kind, std::string_view operation) const;
  // Flushes the since-last-flush statistics, then closes the tracer (its error).
  AnyError Close();
};

base::Result<std::shared_ptr<Telemetry>, Error> NewTelemetry(const Config& cfg, std::shared_ptr<Logger> log);

// One operation of an asynchronous call on a client's completion queue (see
// Client::StartAsync). The queue's thread starts it and, when it completes, runs Done,
// once. Cancel may run on any thread before that, when the client ends with the call
// still in flight. An operation handed over as the client ends is not started: Fail
// runs instead, once, with the status of a closed client.
class AsyncOp {
 public:
  virtual void Start(grpc::CompletionQueue* cq) = 0;  // starts the call with `this` as the tag
  virtual void Done(bool ok) = 0;
  virtual void Fail(const grpc::Status& status) = 0;
  virtual void Cancel() = 0;

 protected:
  ~AsyncOp() = default;

 private:
  friend class AsyncQueue;
  AsyncOp* prev_ = nullptr;  // the queue's list of operations in flight
  AsyncOp* next_ = nullptr;
};

class AsyncQueue;

class Client {
 public:
  Client() = default;
  ~Client();  // cancels the asynchronous calls still in flight and waits for their end
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  ClientConfig Cfg;                      // own copy of the client section
  std::shared_ptr<grpc::Channel> Conn;   // the dialled connection
  std::shared_ptr<Logger> Log;
  std::shared_ptr<Telemetry> Tel;

  // Runs one call under ctx: f(grpc::ClientContext&) starts it on Conn (through a stub)
  // and returns its grpc::Status. The ClientContext gets ctx's deadline and outgoing
  // metadata, is cancelled when ctx is, and the interceptors see ctx's span. After
  // Close the call is not made and the status is CANCELLED.
  template <class F>
  grpc::Status Call(const Context& ctx, F&& f) const {
    if (Closed()) return ClosedStatus();
    grpc::ClientContext call;
    Context::Registration cancel = Prepare(ctx, call);
    CallScope scope(ctx);
    return std::forward<F>(f)(call);
  }

  // Hands `op` to the queue's thread (started by the first call), which starts it and
  // runs op->Done. False after Close: nothing of `op` runs.
  bool StartAsync(AsyncOp* op);

  // Closes the connection (calls fail from now on), then the telemetry. Not to be
  // called while another thread reads Conn. Asynchronous calls in flight run their course.
  void Close();
  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  // What a call on a closed client returns.
  static grpc::Status ClosedStatus();

 private:
  std::atomic<bool> closed_{false};
  std::once_flag queue_once_;
  std::shared_ptr<AsyncQueue> queue_;

  Context::Registration Prepare(const Context& ctx, grpc::ClientContext& call) const;

  // Makes ctx the context that interceptors created on this thread see.
  class CallScope {
   public:
    explicit CallScope(const Context& ctx);
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

   private:
    const Context* prev_;
  };
};

// Fails "invalid client configuration" without a client section; dials Cfg.URL (TLS
// with the roots of Cfg.Cert when set) without waiting for the connection.
base::Result<std::shared_ptr<Client>, Error> NewClient(const Config& cfg, std::shared_ptr<Logger> log);

// The interceptor factories NewClient installs (exposed for channels made elsewhere).
std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> getUnaryInterceptor(
    std::shared_ptr<const Telemetry> tel);
std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> getStreamInterceptor(
    std::shared_ptr<const Telemetry> tel);

}  // namespace orvex
