// The framework's configuration: one Config of optional sections. A present section
// switches on what uses it (client: the client connection; stats: the stats recorder;
// trace: tracing; token: signing keys). Read from JSON (keys matched regardless of
// letter case, an exact match preferred) or YAML (keys matched exactly, including the
// literal "...:omitempty" keys), written back as JSON by String(), copied by Copy().
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "orvex/lib/error.h"

namespace orvex {

using Duration = std::chrono::nanoseconds;

struct ServiceConfig {
  std::string Name;       // name
  std::string Short;      // short
  std::string Long;       // long
  std::string Version;    // version
  std::string CommitID;   // commit_id
  std::string BuildTime;  // build_time
  ServiceConfig Copy() const;
};

struct ServerConfig {
  std::string Addr;                // addr
  std::string Log;                 // log
  std::string Cert;                // cert
  std::string Key;                 // key
  std::vector<std::string> Cache;  // JSON cache, YAML "cache:omitempty"
  ServerConfig Copy() const;
};

struct TokenConfig {
  std::string SigningMethod;  // algorithm
  std::string PrivKeyFile;    // private_key
  std::string PubKeyFile;     // public_key
  std::string HMACKeyFile;    // hmac_key
  // Key material: never read from a file of this record, never written by String().
  std::vector<uint8_t> HMACKey;
  std::shared_ptr<EVP_PKEY> PrivKey;
  std::shared_ptr<EVP_PKEY> PubKey;
  Duration ExpiresIn{0};  // expires (nanoseconds; YAML also "1h30m")
  std::string Issuer;     // issuer
  TokenConfig Copy() const;
};

struct DatabaseConfig {
  std::string Conn;  // conn
  std::string Type;  // type
  DatabaseConfig Copy() const;
};

struct CacheConfig {
  std::string Type;                  // JSON type, YAML "type:omitempty"
  std::vector<std::string> Servers;  // JSON servers, YAML "servers:omitempty"
  CacheConfig Copy() const;
};

struct ClientConfig {
  std::string URL;      // url: gRPC target
  std::string Cert;     // cert: PEM file of trusted roots; TLS when set
  int64_t Timeout = 0;  // timeout: carried only
  ClientConfig Copy() const;
};

struct StatsConfig {
  bool Debug = false;         // debug
  std::string Interval;       // interval
  std::string SubmissionURL;  // submission_url
  StatsConfig Copy() const;
};

struct TraceConfig {
  std::string Name;     // name: carried only (the tracer uses the service's name)
  std::string Host;     // host: tracing agent
  std::string Port;     // port
  bool Log = false;     // log: log every reported span
  int64_t Size = 0;     // size: reporter queue size
  Duration Interval{0}; // interval: reporter flush interval
  bool Disable = false; // disable
  TraceConfig Copy() const;
};

struct WebConfig {
  std::string BaseDomain;   // base_domain
  std::string LoginDomain;  // login_domain
  WebConfig Copy() const;
};

// The framework's form of a service health report.
struct HealthCheck {
  std::string Service;    // service
  std::string CommitID;   // commit_id
  std::string BuildTime;  // build_time
  uint32_t Health = 0;    // health
  std::string String() const;  // JSON, empty fields omitted
};

class Config {
 public:
  std::unique_ptr<ServiceConfig> Service;
  std::unique_ptr<ServerConfig> Server;
  std::unique_ptr<TokenConfig> Token;
  std::unique_ptr<DatabaseConfig> DB;
  std::unique_ptr<CacheConfig> Cache;
  std::unique_ptr<ClientConfig> Client;
  std::unique_ptr<StatsConfig> Stats;
  std::unique_ptr<TraceConfig> Trace;
  std::unique_ptr<WebConfig> Web;
  std::vector<std::string> Services;

  // Read one document from the file into this record: keys present overwrite, sections
  // named are created, everything else is kept. Any failure (open, syntax, a value of
  // the wrong kind, an empty file) is "failed to open config"; what was decoded before
  // it stays.
  base::Result<void, Error> ParseJSON(const std::string& path);
  base::Result<void, Error> ParseYAML(const std::string& path);
  // The same from text in memory (what the file readers use after reading the file).
  base::Result<void, Error> ParseJSONText(std::string_view text);
  base::Result<void, Error> ParseYAMLText(std::string_view text);

  // JSON, empty fields and absent sections omitted, key material never written; empty
  // text if encoding fails.
  std::string String() const;
  // Every present section copied field by field; Services copied.
  Config Copy() const;
};

Config NewConfig();
ServiceConfig NewServiceConfig();
WebConfig NewWebConfig();
// Debug false, Interval "0", SubmissionURL "none".
StatsConfig NewStatsConfig();
// Name "orvex", Host "localhost", Port "6831", Size 100, Interval 1s.
TraceConfig NewTraceConfig();

// Go's duration text: decimal numbers with units ns, us (µs), ms, s, m, h ("1m30s",
// "1.5h", "-2s", "0"). Fails on anything else and on overflow.
base::Result<Duration, std::string> ParseDuration(std::string_view text);

}  // namespace orvex
