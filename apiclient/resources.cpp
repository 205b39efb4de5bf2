// The resources of the API as data, and their operations handed to the one generic
// mechanism of resource.h.
#include <nlohmann/json.hpp>

#include "apiclient/resource.h"

namespace apiclient {
namespace internal {

// Derives each resource's operation texts, masks secret values in debug JSON, and defines every
// resource as a function-local static Resource that the API's one-line methods hand to the generic
// FetchOne, FetchAll, Search, Create, Update, DeleteByCID and DeleteRecord. Each static is built
// once on first use, so its RE2 pattern is compiled once and then shared read-only by all later
// calls. Spec fills the path, the CID pattern and the standard texts. Only check bundles add
// secret pointers; no resource here sets default_cid or create_debug_after_post.
ResourceTexts StandardTexts(std::string_view one, std::string_view several) {
  ResourceTexts t;
  t.none = base::Sprintf("invalid %s CID (none)", one);
  // The doubled %% survives this Sprintf as a literal %s, so invalid_cid is itself a format that
  // CompleteCID and Update later fill with the CID; e.g. one = "check" gives "invalid check CID
  // (%s)".
  t.invalid_cid = base::Sprintf("invalid %s CID (%%s)", one);
  t.absent_record = base::Sprintf("invalid %s config (nil)", one);
  t.fetch = base::Sprintf("fetching %s", one);
  t.fetch_all = base::Sprintf("fetching %s", several);
  t.parse = base::Sprintf("parsing %s", one);
  t.parse_all = base::Sprintf("parsing %s", several);
  t.search = base::Sprintf("searching %s", several);
  // A search answer that does not decode gets the same context as FetchAll, e.g. "parsing checks".
  t.parse_search = t.parse_all;
  t.create = base::Sprintf("creating %s", one);
  t.update = base::Sprintf("updating %s", one);
  t.remove = base::Sprintf("deleting %s", one);
  // Each debug format keeps one %s for the masked JSON body that FetchOne, Create or Update
  // passes.
  t.fetch_debug = base::Sprintf("fetch %s, received JSON: %%s", one);
  t.create_debug = base::Sprintf("create %s, sending JSON: %%s", one);
  t.update_debug = base::Sprintf("update %s, sending JSON: %%s", one);
  return t;
}

std::string MaskSecrets(std::string_view json, const std::vector<std::string>& pointers) {
  // With no pointers there is nothing to hide, so the text is returned as is, even if it is not
  // JSON.
  if (pointers.empty()) return std::string(json);
  try {
    // With allow_exceptions false, bad input gives a discarded value instead of throwing;
    // ordered_json keeps the keys in their received order, so the logged line lists them as they
    // arrived.
    auto j = nlohmann::ordered_json::parse(json.begin(), json.end(), nullptr, false);
    if (j.is_discarded()) return base::Sprintf("(%d bytes that are not JSON, not shown)", json.size());
    for (const auto& p : pointers) {
      // The json_pointer constructor throws on a malformed pointer, such as one not starting with
      // "/"; the catch below turns that into the not-shown line.
      const nlohmann::ordered_json::json_pointer ptr(p);
      // The contains check matters because operator[] with a pointer would create a missing key;
      // without it a bundle with no "secret" would be logged with one.
      if (j.contains(ptr)) j[ptr] = "****";
    }
    // Compact output; the replace handler substitutes invalid UTF-8 in strings instead of throwing
    // during the dump.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception&) {
    return base::Sprintf("(%d bytes not shown)", json.size());
  }
}

namespace {

ResourceSpec Spec(std::string path, std::string pattern, std::string_view one, std::string_view several) {
  ResourceSpec s;
  s.path = std::move(path);
  s.pattern = std::move(pattern);
  s.texts = StandardTexts(one, several);
  return s;
}

const Resource<CheckBundle>& CheckBundles() {
  // The lambda runs once and builds a spec that needs more than Spec's four arguments.
  static const Resource<CheckBundle> r = [] {
    ResourceSpec s = Spec("/check_bundle", "^(/check_bundle/([0-9]+))$", "check bundle", "check bundles");
    // Both pointers address keys of the config map, so those values show as "****" in fetch,
    // create and update debug lines.
    s.secret_pointers = {"/config/secret", "/config/reverse:secret_key"};
    return Resource<CheckBundle>(std::move(s));
  }();
  return r;
}

const Resource<CheckBundleMetrics>& CheckBundleMetricLists() {
  static const Resource<CheckBundleMetrics> r(Spec("/check_bundle_metrics", "^(/check_bundle_metrics/([0-9]+))$",
                                                   "check bundle metrics", "check bundle metrics"));
  return r;
}

const Resource<Check>& Checks() {
  static const Resource<Check> r(Spec("/check", "^(/check/([0-9]+))$", "check", "checks"));
  return r;
}

const Resource<Broker>& Brokers() {
  static const Resource<Broker> r(Spec("/broker", "^(/broker/([0-9]+))$", "broker", "brokers"));
  return r;
}

const Resource<Metric>& Metrics() {
  // A metric CID needs digits, an underscore and at least one non-space character:
  // "/metric/1234_load" matches, "/metric/1234" does not.
  static const Resource<Metric> r(Spec("/metric", "^(/metric/(([0-9]+)_([^[:space:]]+)))$", "metric", "metrics"));
  return r;
}

}  // namespace
}  // namespace internal

using namespace internal;

// FetchOne completes a bare "1234" to "/check_bundle/1234" before the GET and fails with the
// "(none)" text for an absent or empty CID.
Result<CheckBundle> API::FetchCheckBundle(const CIDType& cid) const { return FetchOne(*this, CheckBundles(), cid); }
Result<std::vector<CheckBundle>> API::FetchCheckBundles() const { return FetchAll(*this, CheckBundles()); }
Result<std::vector<CheckBundle>> API::SearchCheckBundles(const std::optional<SearchQueryType>& query,
                                                         const std::optional<SearchFilterType>& filter) const {
  return Search(*this, CheckBundles(), query, filter);
}
Result<CheckBundle> API::CreateCheckBundle(const CheckBundle* cfg) const { return Create(*this, CheckBundles(), cfg); }
// Update sends the record's CID as given, so a CID without the "/check_bundle/" prefix fails with
// invalid_cid instead of being completed.
Result<CheckBundle> API::UpdateCheckBundle(const CheckBundle* cfg) const { return Update(*this, CheckBundles(), cfg); }
// A null record fails with absent_record; otherwise the record's CID goes through completion as in
// DeleteByCID, unlike Update.
Result<bool> API::DeleteCheckBundle(const CheckBundle* cfg) const { return DeleteRecord(*this, CheckBundles(), cfg); }
Result<bool> API::DeleteCheckBundleByCID(const CIDType& cid) const {
  return DeleteByCID(*this, CheckBundles(), cid);
}

Result<CheckBundleMetrics> API::FetchCheckBundleMetrics(const CIDType& cid) const {
  return FetchOne(*this, CheckBundleMetricLists(), cid);
}
// Metric lists have only fetch and update; there is no list, search, create or delete for them.
Result<CheckBundleMetrics> API::UpdateCheckBundleMetrics(const CheckBundleMetrics* cfg) const {
  return Update(*this, CheckBundleMetricLists(), cfg);
}

Result<Check> API::FetchCheck(const CIDType& cid) const { return FetchOne(*this, Checks(), cid); }
Result<std::vector<Check>> API::FetchChecks() const { return FetchAll(*this, Checks()); }
Result<std::vector<Check>> API::SearchChecks(const std::optional<SearchQueryType>& query,
                                             const std::optional<SearchFilterType>& filter) const {
  return Search(*this, Checks(), query, filter);
}

Result<Broker> API::FetchBroker(const CIDType& cid) const { return FetchOne(*this, Brokers(), cid); }
Result<std::vector<Broker>> API::FetchBrokers() const { return FetchAll(*this, Brokers()); }
Result<std::vector<Broker>> API::SearchBrokers(const std::optional<SearchQueryType>& query,
                                               const std::optional<SearchFilterType>& filter) const {
  return Search(*this, Brokers(), query, filter);
}

Result<Metric> API::FetchMetric(const CIDType& cid) const { return FetchOne(*this, Metrics(), cid); }
Result<std::vector<Metric>> API::FetchMetrics() const { return FetchAll(*this, Metrics()); }
// Metrics can be updated but not created or deleted through this API.
Result<Metric> API::UpdateMetric(const Metric* cfg) const { return Update(*this, Metrics(), cfg); }
Result<std::vector<Metric>> API::SearchMetrics(const std::optional<SearchQueryType>& query,
                                               const std::optional<SearchFilterType>& filter) const {
  return Search(*this, Metrics(), query, filter);
}

}  // namespace apiclient
