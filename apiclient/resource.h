// The one mechanism behind every resource operation (internal). A Resource is data:
// the resource's path, CID pattern and texts; FetchOne, FetchAll, Search, Create,
// Update and DeleteByCID work for any record type with a JSON codec. A new resource
// is a new Resource value and one-line operations of API that hand it over.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/apiclient.h"

namespace apiclient::internal {

// Every text of a resource's operations. Formats take the CID text. An empty context
// returns the cause unwrapped.
struct ResourceTexts {
  std::string none;           // no CID: "invalid check bundle CID (none)"
  std::string invalid_cid;    // "invalid check bundle CID (%s)"
  std::string absent_record;  // "invalid check bundle config (nil)"
  std::string fetch, fetch_all;          // "fetching check bundle" / "fetching check bundles"
  std::string parse, parse_all;          // "parsing check bundle" / "parsing check bundles"
  std::string search, parse_search;      // "searching check bundles" / decoding its answer
  std::string create, update, remove;    // "creating ...", "updating ...", "deleting ..."
  std::string fetch_debug;               // "fetch check bundle, received JSON: %s"
  std::string create_debug;              // "create check bundle, sending JSON: %s"
  std::string update_debug;              // "update check bundle, sending JSON: %s"
};

// The texts that follow from the resource's words ("check bundle", "check bundles").
ResourceTexts StandardTexts(std::string_view one, std::string_view several);

struct ResourceSpec {
  std::string path;     // "/check_bundle"
  std::string pattern;  // "^(/check_bundle/([0-9]+))$"
  ResourceTexts texts;
  // JSON pointers of values that debug lines show masked (secrets).
  std::vector<std::string> secret_pointers;
  // Fetching without a CID fetches this one instead of failing.
  std::optional<std::string> default_cid;
  // The create debug line is written after the POST succeeded, not before it.
  bool create_debug_after_post = false;
};

template <class R>
class Resource {
 public:
  explicit Resource(ResourceSpec spec) : spec_(std::move(spec)), re_(std::make_unique<RE2>(spec_.pattern)) {}

  const ResourceSpec& spec() const { return spec_; }
  const ResourceTexts& texts() const { return spec_.texts; }
  bool Matches(std::string_view cid) const { return RE2::PartialMatch(cid, *re_); }

 private:
  ResourceSpec spec_;
  std::unique_ptr<RE2> re_;
};

// The JSON text with the values at `pointers` replaced by "****"; text that is not
// JSON is not shown at all.
std::string MaskSecrets(std::string_view json, const std::vector<std::string>& pointers);

inline Error WrapIf(Error cause, const std::string& context) {
  return context.empty() ? std::move(cause) : base::Wrap(std::move(cause), context);
}

// Completes and checks a CID: a CID without the resource's path gets it in front.
template <class R>
Result<std::string> CompleteCID(const Resource<R>& res, const CIDType& cid) {
  std::string id;
  if (cid && !cid->empty()) {
    id = *cid;
  } else if (res.spec().default_cid) {
    id = *res.spec().default_cid;
  } else {
    return base::Err(Error(res.texts().none));
  }
  if (!id.starts_with(res.spec().path)) id = base::Sprintf("%s/%s", res.spec().path, id);
  if (!res.Matches(id)) return base::Err(base::Errorf(res.texts().invalid_cid, id));
  return id;
}

template <class R>
Result<R> FetchOne(const API& api, const Resource<R>& res, const CIDType& cid) {
  auto id = CompleteCID(res, cid);
  if (!id) return base::Err(std::move(id).error());
  auto body = api.Get(*id);
  if (!body) return base::Err(WrapIf(std::move(body).error(), res.texts().fetch));
  if (api.Debug()) api.Log().Printf(res.texts().fetch_debug, MaskSecrets(*body, res.spec().secret_pointers));
  auto record = DecodeJSON<R>(*body);
  if (!record) return base::Err(WrapIf(std::move(record).error(), res.texts().parse));
  return record;
}

// Fetch all with a query string appended to the path (none when empty).
template <class R>
Result<std::vector<R>> FetchList(const API& api, const Resource<R>& res, const std::string& query,
                                 const std::string& fetch_context, const std::string& parse_context) {
  const std::string path = query.empty() ? res.spec().path : res.spec().path + "?" + query;
  auto body = api.Get(path);
  if (!body) return base::Err(WrapIf(std::move(body).error(), fetch_context));
  auto list = DecodeJSONList<R>(*body);
  if (!list) return base::Err(WrapIf(std::move(list).error(), parse_context));
  return list;
}

template <class R>
Result<std::vector<R>> FetchAll(const API& api, const Resource<R>& res) {
  return FetchList(api, res, std::string(), res.texts().fetch_all, res.texts().parse_all);
}

template <class R>
Result<std::vector<R>> Search(const API& api, const Resource<R>& res, const std::optional<SearchQueryType>& query,
                              const std::optional<SearchFilterType>& filter) {
  const std::string encoded = EncodeSearchQuery(query, filter);
  if (encoded.empty()) return FetchAll(api, res);
  return FetchList(api, res, encoded, res.texts().search, res.texts().parse_search);
}

template <class R>
Result<R> Create(const API& api, const Resource<R>& res, const R* record) {
  if (record == nullptr) return base::Err(Error(res.texts().absent_record));
  auto json = EncodeJSON(*record);
  if (!json) return base::Err(std::move(json).error());
  const bool debug = api.Debug();
  const auto log_line = [&] {
    api.Log().Printf(res.texts().create_debug, MaskSecrets(*json, res.spec().secret_pointers));
  };
  if (debug && !res.spec().create_debug_after_post) log_line();
  auto body = api.Post(res.spec().path, *json);
  if (!body) return base::Err(WrapIf(std::move(body).error(), res.texts().create));
  if (debug && res.spec().create_debug_after_post) log_line();
  auto created = DecodeJSON<R>(*body);
  if (!created) return base::Err(WrapIf(std::move(created).error(), res.texts().parse));
  return created;
}

// Updates take the record's own CID unchanged: no completion.
template <class R>
Result<R> Update(const API& api, const Resource<R>& res, const R* record) {
  if (record == nullptr) return base::Err(Error(res.texts().absent_record));
  const std::string& cid = record->CID;
  if (!res.Matches(cid)) return base::Err(base::Errorf(res.texts().invalid_cid, cid));
  auto json = EncodeJSON(*record);
  if (!json) return base::Err(std::move(json).error());
  if (api.Debug()) api.Log().Printf(res.texts().update_debug, MaskSecrets(*json, res.spec().secret_pointers));
  auto body = api.Put(cid, *json);
  if (!body) return base::Err(WrapIf(std::move(body).error(), res.texts().update));
  auto stored = DecodeJSON<R>(*body);
  if (!stored) return base::Err(WrapIf(std::move(stored).error(), res.texts().parse));
  return stored;
}

template <class R>
Result<bool> DeleteByCID(const API& api, const Resource<R>& res, const CIDType& cid) {
  auto id = CompleteCID(res, cid);
  if (!id) return base::Err(std::move(id).error());
  auto body = api.Delete(*id);
  if (!body) return base::Err(WrapIf(std::move(body).error(), res.texts().remove));
  return true;
}

template <class R>
Result<bool> DeleteRecord(const API& api, const Resource<R>& res, const R* record) {
  if (record == nullptr) return base::Err(Error(res.texts().absent_record));
  return DeleteByCID(api, res, CIDType(record->CID));
}

}  // namespace apiclient::internal
