// The JSON records of the metrics service's resources and their codecs.
//
// JSON rules of every record: keys are written in the order of the fields below;
// fields marked "omitted when empty" are left out when zero, false, empty or absent;
// every other field is always written, an absent value (std::nullopt) as null. Map
// keys are written in byte order. Reading ignores keys a record does not have, and
// null leaves a field at its default. Keys beginning with "_" are the service's own:
// the client sends them back unchanged in updates.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace apiclient {

template <class T>
using Result = base::Result<T, base::Error>;

using IDType = int64_t;                    // numeric id of a resource
using CIDType = std::optional<std::string>;  // "/check_bundle/1234", or only "1234"
using URLType = std::string;
using TagType = std::vector<std::string>;  // "category:value" or a bare word
using SearchQueryType = std::string;       // the "search" query parameter
using SearchFilterType = std::map<std::string, std::vector<std::string>>;  // "f__tags_has" -> values
using TokenKeyType = std::string;
using TokenAppType = std::string;
using TokenAccountIDType = std::string;

// Type-specific settings of a check bundle; keys such as "submission_url",
// "reverse:secret_key", "asynch_metrics", "secret".
using Key = std::string;
using CheckBundleConfig = std::map<Key, std::string>;
using CheckDetails = std::map<Key, std::string>;

// One entry of a bundle's metric list.
struct CheckBundleMetric {
  std::string Name;                           // "name"
  std::optional<std::string> Result;          // "result", omitted when empty
  std::string Status;                         // "status", omitted when empty
  std::optional<std::vector<std::string>> Tags;  // "tags"
  std::string Type;                           // "type"
  std::optional<std::string> Units;           // "units", omitted when empty

  bool operator==(const CheckBundleMetric&) const = default;
};

// The metric list of a bundle as a resource of its own.
struct CheckBundleMetrics {
  std::string CID;                                         // "_cid", omitted when empty
  std::optional<std::vector<CheckBundleMetric>> Metrics;   // "metrics"

  bool operator==(const CheckBundleMetrics&) const = default;
};

struct CheckBundle {
  std::optional<std::vector<std::string>> Brokers;        // "brokers"
  std::vector<std::string> Checks;                        // "_checks", omitted when empty
  std::vector<std::string> CheckUUIDs;                    // "_check_uuids", omitted when empty
  std::string CID;                                        // "_cid", omitted when empty
  std::optional<CheckBundleConfig> Config;                // "config"
  uint64_t Created = 0;                                   // "_created", omitted when empty
  std::string DisplayName;                                // "display_name"
  std::string LastModifedBy;                              // "_last_modifed_by", omitted when empty
  uint64_t LastModified = 0;                              // "_last_modified", omitted when empty
  std::vector<std::vector<std::string>> MetricFilters;    // "metric_filters", omitted when empty
  int64_t MetricLimit = 0;                                // "metric_limit", omitted when empty
  std::optional<std::vector<CheckBundleMetric>> Metrics;  // "metrics"
  std::optional<std::string> Notes;                       // "notes", omitted when empty
  uint64_t Period = 0;                                    // "period", omitted when empty
  std::vector<std::string> ReverseConnectURLs;            // "_reverse_connection_urls", omitted when empty
  std::string Status;                                     // "status", omitted when empty
  TagType Tags;                                           // "tags", omitted when empty
  std::string Target;                                     // "target"
  float Timeout = 0;                                      // "timeout", omitted when empty
  std::string Type;                                       // "type"

  bool operator==(const CheckBundle&) const = default;
};

// One check (read only); every key is always written.
struct Check {
  bool Active = false;                  // "_active"
  std::string BrokerCID;                // "_broker"
  std::string CheckBundleCID;           // "_check_bundle"
  std::string CheckUUID;                // "_check_uuid"
  std::string CID;                      // "_cid"
  std::optional<CheckDetails> Details;  // "_details"

  bool operator==(const Check&) const = default;
};

// One instance of a broker; every key is always written.
struct BrokerDetail {
  std::string CN;                                   // "cn"
  std::optional<std::string> ExternalHost;          // "external_host"
  uint16_t ExternalPort = 0;                        // "external_port"
  std::optional<std::string> IP;                    // "ipaddress"
  uint64_t MinVer = 0;                              // "minimum_version_required"
  std::optional<std::vector<std::string>> Modules;  // "modules"
  std::optional<uint16_t> Port;                     // "port"
  std::optional<std::string> Skew;                  // "skew"
  std::string Status;                               // "status"
  std::optional<uint64_t> Version;                  // "version"

  bool operator==(const BrokerDetail&) const = default;
};

// One broker (read only); every key is always written.
struct Broker {
  std::string CID;                                   // "_cid"
  std::optional<std::vector<BrokerDetail>> Details;  // "_details"
  std::optional<std::string> Latitude;               // "_latitude"
  std::optional<std::string> Longitude;              // "_longitude"
  std::string Name;                                  // "_name"
  std::optional<std::vector<std::string>> Tags;      // "_tags"
  std::string Type;                                  // "_type": "tarvisol" or "enterprise"

  bool operator==(const Broker&) const = default;
};

// One metric as a resource of its own; every key is omitted when empty.
struct Metric {
  bool Active = false;                // "_active"
  bool CheckActive = false;           // "_check_active"
  std::string CheckBundleCID;         // "_check_bundle"
  std::string CheckCID;               // "_check"
  TagType CheckTags;                  // "_check_tags"
  std::string CheckUUID;              // "_check_uuid"
  std::string CID;                    // "_cid"
  std::string Histogram;              // "_histogram"
  std::optional<std::string> Link;    // "link"
  std::string MetricName;             // "_metric_name"
  std::string MetricType;             // "_metric_type"
  std::optional<std::string> Notes;   // "notes"
  TagType Tags;                       // "tags"
  std::optional<std::string> Units;   // "units"

  bool operator==(const Metric&) const = default;
};

// JSON text of a record (fails only for a number JSON cannot hold: NaN, infinities).
template <class R>
Result<std::string> EncodeJSON(const R& record);

// A record from JSON text (an object, or null for an empty record).
template <class R>
Result<R> DecodeJSON(std::string_view text);

// A list of records from a JSON array (null gives an empty list).
template <class R>
Result<std::vector<R>> DecodeJSONList(std::string_view text);

#define APICLIENT_DECLARE_JSON_RECORD(R)                     \
  template <>                                                \
  Result<std::string> EncodeJSON<R>(const R& record);        \
  template <>                                                \
  Result<R> DecodeJSON<R>(std::string_view text);            \
  template <>                                                \
  Result<std::vector<R>> DecodeJSONList<R>(std::string_view text);

APICLIENT_DECLARE_JSON_RECORD(CheckBundleMetric)
APICLIENT_DECLARE_JSON_RECORD(CheckBundleMetrics)
APICLIENT_DECLARE_JSON_RECORD(CheckBundle)
APICLIENT_DECLARE_JSON_RECORD(Check)
APICLIENT_DECLARE_JSON_RECORD(BrokerDetail)
APICLIENT_DECLARE_JSON_RECORD(Broker)
APICLIENT_DECLARE_JSON_RECORD(Metric)

}  // namespace apiclient
