// The key order and the omit rules of each record, as data for the generic codec.
#include "apiclient/records.h"

#include "apiclient/json_codec.h"

namespace apiclient {
namespace jsoncodec {

// Each tuple lists keys in the order they are written. Here name, tags and type are written even
// when empty, while result, status and units are dropped when empty.
template <>
struct Schema<CheckBundleMetric> {
  using R = CheckBundleMetric;
  static constexpr auto fields = std::make_tuple(
      Field("name", &R::Name, kAlways), Field("result", &R::Result, kOmitEmpty),
      Field("status", &R::Status, kOmitEmpty), Field("tags", &R::Tags, kAlways),
      Field("type", &R::Type, kAlways), Field("units", &R::Units, kOmitEmpty));
};

// _cid is left out when empty; metrics is always written.
template <>
struct Schema<CheckBundleMetrics> {
  using R = CheckBundleMetrics;
  static constexpr auto fields =
      std::make_tuple(Field("_cid", &R::CID, kOmitEmpty), Field("metrics", &R::Metrics, kAlways));
};

// Six keys are always written: brokers, config, display_name, metrics, target and type. Every
// other key, each underscore-prefixed one included, is omitted when its value counts as empty, so
// a bundle without a CID sends no _cid.
template <>
struct Schema<CheckBundle> {
  using R = CheckBundle;
  static constexpr auto fields = std::make_tuple(
      Field("brokers", &R::Brokers, kAlways), Field("_checks", &R::Checks, kOmitEmpty),
      Field("_check_uuids", &R::CheckUUIDs, kOmitEmpty), Field("_cid", &R::CID, kOmitEmpty),
      Field("config", &R::Config, kAlways), Field("_created", &R::Created, kOmitEmpty),
      Field("display_name", &R::DisplayName, kAlways), Field("_last_modifed_by", &R::LastModifedBy, kOmitEmpty),
      Field("_last_modified", &R::LastModified, kOmitEmpty), Field("metric_filters", &R::MetricFilters, kOmitEmpty),
      Field("metric_limit", &R::MetricLimit, kOmitEmpty), Field("metrics", &R::Metrics, kAlways),
      Field("notes", &R::Notes, kOmitEmpty), Field("period", &R::Period, kOmitEmpty),
      Field("_reverse_connection_urls", &R::ReverseConnectURLs, kOmitEmpty),
      Field("status", &R::Status, kOmitEmpty), Field("tags", &R::Tags, kOmitEmpty),
      Field("target", &R::Target, kAlways), Field("timeout", &R::Timeout, kOmitEmpty),
      Field("type", &R::Type, kAlways));
};

// Every key is always written, so empty text or zero values still appear in the encoded JSON.
template <>
struct Schema<Check> {
  using R = Check;
  static constexpr auto fields = std::make_tuple(
      Field("_active", &R::Active, kAlways), Field("_broker", &R::BrokerCID, kAlways),
      Field("_check_bundle", &R::CheckBundleCID, kAlways), Field("_check_uuid", &R::CheckUUID, kAlways),
      Field("_cid", &R::CID, kAlways), Field("_details", &R::Details, kAlways));
};

// All ten keys are always written; ipaddress is read into IP and minimum_version_required into
// MinVer.
template <>
struct Schema<BrokerDetail> {
  using R = BrokerDetail;
  static constexpr auto fields = std::make_tuple(
      Field("cn", &R::CN, kAlways), Field("external_host", &R::ExternalHost, kAlways),
      Field("external_port", &R::ExternalPort, kAlways), Field("ipaddress", &R::IP, kAlways),
      Field("minimum_version_required", &R::MinVer, kAlways), Field("modules", &R::Modules, kAlways),
      Field("port", &R::Port, kAlways), Field("skew", &R::Skew, kAlways), Field("status", &R::Status, kAlways),
      Field("version", &R::Version, kAlways));
};

// All keys are always written, underscore-prefixed ones included.
template <>
struct Schema<Broker> {
  using R = Broker;
  static constexpr auto fields = std::make_tuple(
      Field("_cid", &R::CID, kAlways), Field("_details", &R::Details, kAlways),
      Field("_latitude", &R::Latitude, kAlways), Field("_longitude", &R::Longitude, kAlways),
      Field("_name", &R::Name, kAlways), Field("_tags", &R::Tags, kAlways), Field("_type", &R::Type, kAlways));
};

// Every key carries kOmitEmpty, so encoding leaves out each field whose value counts as empty
// under IsEmpty.
template <>
struct Schema<Metric> {
  using R = Metric;
  static constexpr auto fields = std::make_tuple(
      Field("_active", &R::Active, kOmitEmpty), Field("_check_active", &R::CheckActive, kOmitEmpty),
      Field("_check_bundle", &R::CheckBundleCID, kOmitEmpty), Field("_check", &R::CheckCID, kOmitEmpty),
      Field("_check_tags", &R::CheckTags, kOmitEmpty), Field("_check_uuid", &R::CheckUUID, kOmitEmpty),
      Field("_cid", &R::CID, kOmitEmpty), Field("_histogram", &R::Histogram, kOmitEmpty),
      Field("link", &R::Link, kOmitEmpty), Field("_metric_name", &R::MetricName, kOmitEmpty),
      Field("_metric_type", &R::MetricType, kOmitEmpty), Field("notes", &R::Notes, kOmitEmpty),
      Field("tags", &R::Tags, kOmitEmpty), Field("units", &R::Units, kOmitEmpty));
};

}  // namespace jsoncodec

// Each line defines EncodeJSON, DecodeJSON and DecodeJSONList for one record through the generic
// codec. The lines come after the Schema specialisations because the templates need them complete.
APICLIENT_JSON_RECORD(CheckBundleMetric)
APICLIENT_JSON_RECORD(CheckBundleMetrics)
APICLIENT_JSON_RECORD(CheckBundle)
APICLIENT_JSON_RECORD(Check)
APICLIENT_JSON_RECORD(BrokerDetail)
APICLIENT_JSON_RECORD(Broker)
APICLIENT_JSON_RECORD(Metric)

}  // namespace apiclient
