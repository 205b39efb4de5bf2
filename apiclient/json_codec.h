// Generic JSON codec of the API records (internal). A record is described once, by a
// Schema specialisation listing its fields in key order:
//
//   template <> struct Schema<Broker> {
//     static constexpr auto fields = std::make_tuple(
//         Field("_cid", &Broker::CID, kAlways), ...);
//   };
//
// and EncodeJSON / DecodeJSON / DecodeJSONList work for it. Field types: std::string,
// bool, signed and unsigned integers, float, std::optional of any of these, vectors,
// maps from text, nested records and nlohmann::json (any JSON value).
#pragma once

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "apiclient/records.h"

namespace apiclient::jsoncodec {

// Per-field rule for encoding only: kOmitEmpty skips the key when IsEmpty holds for the value, and
// decoding ignores the rule.
enum Write { kAlways, kOmitEmpty };

// One Schema entry: the JSON key, the member pointer read and written through r.*member, and the
// write rule.
template <class R, class M>
struct FieldDef {
  const char* key;
  M R::*member;
  Write write;
};

template <class R, class M>
constexpr FieldDef<R, M> Field(const char* key, M R::*member, Write write) {
  return {key, member, write};
}

// Left undefined; a type joins the codec only through an explicit specialisation whose fields
// tuple fixes the key order.
template <class R>
struct Schema;

// Satisfied by any type with a Schema specialisation; WriteValue and ReadValue send such types
// down the record path.
template <class R>
concept Record = requires { Schema<R>::fields; };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
// Matches only std::map with std::string keys and the default comparator and allocator; other maps
// fall to the record branch and fail its static_assert.
template <class T>
struct IsMap : std::false_type {};
template <class V>
struct IsMap<std::map<std::string, V>> : std::true_type {};

// Go's encoding of texts: invalid UTF-8 becomes U+FFFD; <, >, & and the line
// separators are escaped so that the text is safe inside HTML too.
void WriteString(std::string& out, std::string_view s);
// Shortest text that reads back to the same 32-bit value, as Go writes a float32.
bool WriteFloat32(std::string& out, float v, std::string& err);

// Empty in the sense of "omitted when empty".
template <class T>
bool IsEmpty(const T& v) {
  // An optional holding "" or 0 is not empty; only an absent optional, or one holding an empty
  // vector or map, is. Example: optional<string>{""} under kOmitEmpty is still written as "".
  if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return true;
    using Inner = typename T::value_type;
    if constexpr (IsVector<Inner>::value || IsMap<Inner>::value) return v->empty();
    return false;
  } else if constexpr (IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return v.is_null();
  } else {
    return false;  // nested records are never omitted
  }
}

template <class T>
bool WriteValue(std::string& out, const T& v, std::string& err);

// Fields are visited in tuple order by a fold expression. After the first failing field the rest
// are skipped, but the closing brace is still written, so a caller must discard out on false.
template <Record R>
bool WriteRecord(std::string& out, const R& r, std::string& err) {
  out.push_back('{');
  bool first = true;
  bool ok = true;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          if (!ok) return;
          const auto& value = r.*(field.member);
          if (field.write == kOmitEmpty && IsEmpty(value)) return;
          // The comma precedes each written field but the first, so omitted fields leave no stray
          // commas.
          if (!first) out.push_back(',');
          first = false;
          WriteString(out, field.key);
          out.push_back(':');
          ok = WriteValue(out, value, err);
        };
        (one(f), ...);
      },
      Schema<R>::fields);
  out.push_back('}');
  return ok;
}

template <class T>
bool WriteValue(std::string& out, const T& v, std::string& err) {
  // bool is tested before is_integral_v because bool is integral and would otherwise print as 0 or
  // 1.
  if constexpr (std::is_same_v<T, std::string>) {
    WriteString(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
  } else if constexpr (std::is_same_v<T, float>) {
    return WriteFloat32(out, v, err);
  } else if constexpr (std::is_integral_v<T>) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    out.append(buf, end);
  } else if constexpr (IsOptional<T>::value) {
    // An absent optional reaches this point only under kAlways, and it is written as null.
    if (!v) {
      out.append("null");
    } else {
      return WriteValue(out, *v, err);
    }
  } else if constexpr (IsVector<T>::value) {
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out.push_back(',');
      if (!WriteValue(out, v[i], err)) return false;
    }
    out.push_back(']');
  } else if constexpr (IsMap<T>::value) {
    out.push_back('{');  // std::map iterates in byte order of the keys
    bool first = true;
    for (const auto& [k, val] : v) {
      if (!first) out.push_back(',');
      first = false;
      WriteString(out, k);
      out.push_back(':');
      if (!WriteValue(out, val, err)) return false;
    }
    out.push_back('}');
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    // Compact output; invalid UTF-8 inside the value is replaced instead of throwing.
    out.append(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } else {
    static_assert(Record<T>, "apiclient JSON: field type has no codec");
    return WriteRecord(out, v, err);
  }
  return true;
}

const char* KindName(const nlohmann::json& j);

template <class T>
bool ReadValue(const nlohmann::json& j, T& v, std::string& err);

// R is unused. The message names the JSON kind found and the kind wanted; a number where text is
// wanted gives "json: cannot unmarshal number into a value of type string".
template <class T>
bool Mismatch(const nlohmann::json& j, const char* want, std::string& err) {
  err = std::string("json: cannot unmarshal ") + KindName(j) + " into a value of type " + want;
  return false;
}

// JSON keys with no field are ignored, and fields whose key is missing keep their current value.
// Each nesting level prefixes its key to an error, so a bad field b inside field a reads "a: b:
// json: ...".
template <Record R>
bool ReadRecord(const nlohmann::json& j, R& r, std::string& err) {
  // A null where a record is expected is accepted and leaves the record unchanged.
  if (j.is_null()) return true;
  if (!j.is_object()) return Mismatch<R>(j, "object", err);
  bool ok = true;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          if (!ok) return;
          auto it = j.find(field.key);
          if (it == j.end()) return;
          if (!ReadValue(*it, r.*(field.member), err)) {
            err = std::string(field.key) + ": " + err;
            ok = false;
          }
        };
        (one(f), ...);
      },
      Schema<R>::fields);
  return ok;
}

template <class T>
bool ReadValue(const nlohmann::json& j, T& v, std::string& err) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    v = j;
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      v.reset();
      return true;
    }
    // Decoded into a fresh inner value, so a failure leaves v as it was.
    typename T::value_type inner{};
    if (!ReadValue(j, inner, err)) return false;
    v = std::move(inner);
    return true;
  } else {
    if (j.is_null()) return true;  // null leaves a plain field alone
    if constexpr (std::is_same_v<T, std::string>) {
      if (!j.is_string()) return Mismatch<T>(j, "string", err);
      v = j.template get_ref<const std::string&>();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!j.is_boolean()) return Mismatch<T>(j, "bool", err);
      v = j.template get<bool>();
    } else if constexpr (std::is_same_v<T, float>) {
      if (!j.is_number()) return Mismatch<T>(j, "float32", err);
      const double d = j.template get<double>();
      // Values from here on round to infinity as a 32-bit float.
      static const double kOverflow = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);
      if (std::fabs(d) >= kOverflow) {
        err = "json: number " + j.dump() + " overflows float32";
        return false;
      }
      v = static_cast<float>(d);
    } else if constexpr (std::is_integral_v<T>) {
      // nlohmann keeps non-negative integers as unsigned and negative ones as signed. So the first
      // branch checks only the upper limit, and the second checks the range or refuses an unsigned
      // target. Example: 300 into a uint8_t exceeds 255 and fails. A number with a fraction, such
      // as 1.5, matches neither branch and is a mismatch.
      if (j.is_number_unsigned()) {
        const uint64_t u = j.template get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
          err = "json: number " + j.dump() + " overflows an integer field";
          return false;
        }
        v = static_cast<T>(u);
      } else if (j.is_number_integer()) {
        const int64_t s = j.template get<int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
          err = "json: number " + j.dump() + " does not fit an unsigned field";
          return false;
        } else {
          if (s < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
              s > static_cast<int64_t>(std::numeric_limits<T>::max())) {
            err = "json: number " + j.dump() + " overflows an integer field";
            return false;
          }
          v = static_cast<T>(s);
        }
      } else {
        return Mismatch<T>(j, "integer", err);
      }
    } else if constexpr (IsVector<T>::value) {
      if (!j.is_array()) return Mismatch<T>(j, "array", err);
      // Built in a temporary and assigned only on success, so a failing element leaves the field's
      // old contents intact.
      T out;
      out.reserve(j.size());
      for (const auto& e : j) {
        typename T::value_type item{};
        if (!ReadValue(e, item, err)) return false;
        out.push_back(std::move(item));
      }
      v = std::move(out);
    } else if constexpr (IsMap<T>::value) {
      if (!j.is_object()) return Mismatch<T>(j, "object", err);
      T out;
      for (auto it = j.begin(); it != j.end(); ++it) {
        typename T::mapped_type item{};
        if (!ReadValue(it.value(), item, err)) return false;
        out[it.key()] = std::move(item);
      }
      v = std::move(out);
    } else {
      static_assert(Record<T>, "apiclient JSON: field type has no codec");
      // A nested record is decoded into a fresh value, not merged: its keys missing from the JSON
      // take default values, not the ones previously held.
      T out{};
      if (!ReadRecord(j, out, err)) return false;
      v = std::move(out);
    }
    return true;
  }
}

// Parses text into a JSON value; false with a message when it is not JSON.
bool Parse(std::string_view text, nlohmann::json& j, std::string& err);

// Returns the whole text or the first error, and partial output is dropped.
template <Record R>
Result<std::string> Encode(const R& record) {
  std::string out, err;
  if (!WriteRecord(out, record, err)) return base::Err(base::Error(err));
  return out;
}

// Decoding starts from a value-initialised R, so keys missing from the text, or a top-level null,
// leave default values.
template <Record R>
Result<R> Decode(std::string_view text) {
  nlohmann::json j;
  std::string err;
  R r{};
  if (!Parse(text, j, err) || !ReadRecord(j, r, err)) return base::Err(base::Error(err));
  return r;
}

// The top level must be a JSON array, or null, which gives an empty list.
template <Record R>
Result<std::vector<R>> DecodeList(std::string_view text) {
  nlohmann::json j;
  std::string err;
  std::vector<R> list;
  if (!Parse(text, j, err) || !ReadValue(j, list, err)) return base::Err(base::Error(err));
  return list;
}

}  // namespace apiclient::jsoncodec

// Defines EncodeJSON, DecodeJSON and DecodeJSONList for a record with a Schema.
#define APICLIENT_JSON_RECORD(R)                                                                    \
  template <>                                                                                      \
  Result<std::string> EncodeJSON<R>(const R& record) { return jsoncodec::Encode(record); }        \
  template <>                                                                                      \
  Result<R> DecodeJSON<R>(std::string_view text) { return jsoncodec::Decode<R>(text); }           \
  template <>                                                                                      \
  Result<std::vector<R>> DecodeJSONList<R>(std::string_view text) {                               \
    return jsoncodec::DecodeList<R>(text);                                                         \
  }
