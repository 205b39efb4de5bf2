// The packaged metrics document: what a recorder hands to its trap and what a
// service's stats reply carries. A map from metric name (with any stream-tag suffix) to
// a one-letter type and a value; its JSON form is one object whose members come in
// ascending byte order of the names, each {"_type":...,"_value":...}.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include "base/result.h"

namespace trapmetrics {

struct Metric {
  std::string Type;        // "_type": L, i, I, l, n, h or s
  nlohmann::json Value;    // "_value": number, bool, null, text or list of texts
};

// std::map orders std::string keys by unsigned byte comparison.
using Metrics = std::map<std::string, Metric>;

namespace metrics_detail {

inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The member for key: an exact match, else one that differs only in ASCII case.
inline const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key) {
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

}  // namespace metrics_detail

// The JSON text of a document (integers as integers, floats in their shortest
// round-trip form, invalid UTF-8 replaced).
inline std::string MetricsJSON(const Metrics& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, metric] : m) {
    if (!first) out += ',';
    first = false;
    out += nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += R"(:{"_type":)";
    out += nlohmann::json(metric.Type).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += R"(,"_value":)";
    out += metric.Value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += '}';
  }
  out += '}';
  return out;
}

// Decodes the first JSON value of text into a document; what follows it is not
// examined. The value must be an object of objects (null counts as empty); members
// other than "_type" and "_value" are ignored.
inline base::Result<Metrics, std::string> ParseMetrics(std::string_view text) {
  nlohmann::json doc;
  try {
    std::istringstream in{std::string(text)};
    in >> doc;  // reads one value, leaves the rest
  } catch (const std::exception& e) {
    return base::Err(std::string(e.what()));
  }
  Metrics out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) return base::Err(std::string("metrics: document is not an object"));
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const nlohmann::json& v = it.value();
    Metric m;
    if (v.is_object()) {
      if (const auto* t = metrics_detail::Member(v, "_type"); t && !t->is_null()) {
        if (!t->is_string()) return base::Err("metrics: _type of " + it.key() + " is not a text");
        m.Type = t->get<std::string>();
      }
      if (const auto* val = metrics_detail::Member(v, "_value")) m.Value = *val;
    } else if (!v.is_null()) {
      return base::Err("metrics: " + it.key() + " is not an object");
    }
    out[it.key()] = std::move(m);
  }
  return out;
}

}  // namespace trapmetrics
