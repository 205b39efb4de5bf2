/*
 * Reads a Config from JSON or YAML (text or file), writes it back as JSON, and deep-copies it.
 * Each section type has a table of FieldRefs pairing its keys with typed pointers into the
 * section, and SectionRef ties a section's key to the operations that create or drop it; both
 * decoders and the writer walk these same tables. Reading changes only what the document names:
 * unknown keys are skipped, and null clears lists and drops sections. A wrong-kind value is
 * recorded while decoding goes on, so a failed parse can leave the Config partly updated.
 * ParseDuration reads unit-suffixed durations for the YAML reader.
 */
#include "orvex/lib/config.h"

#include "base/gofmt.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <variant>

namespace orvex {

namespace {

using ordered_json = nlohmann::ordered_json;

// One field of a section: its JSON and YAML keys and where its value lives. Every
// operation (both readers, the writer) walks the same table, so a key is named once.
struct FieldRef {
  std::string_view json;
  std::string_view yaml;
  // The alternative held selects the matching Set overload in each decoder and the branch in
  // Encode; the pointer targets a section owned by the Config, so a table is only usable while
  // that section exists.
  std::variant<std::string*, bool*, int64_t*, Duration*, std::vector<std::string>*> ptr;
};

// The order of each list is the order String writes the fields in, since ordered_json keeps
// insertion order.
std::vector<FieldRef> Fields(ServiceConfig& s) {
  return {{"name", "name", &s.Name},          {"short", "short", &s.Short},
          {"long", "long", &s.Long},          {"version", "version", &s.Version},
          {"commit_id", "commit_id", &s.CommitID}, {"build_time", "build_time", &s.BuildTime}};
}
std::vector<FieldRef> Fields(ServerConfig& s) {
  return {{"addr", "addr", &s.Addr},
          {"log", "log", &s.Log},
          {"cert", "cert", &s.Cert},
          {"key", "key", &s.Key},
          {"cache", "cache:omitempty", &s.Cache}};
}
std::vector<FieldRef> Fields(TokenConfig& s) {
  return {{"algorithm", "algorithm", &s.SigningMethod},
          {"private_key", "private_key", &s.PrivKeyFile},
          {"public_key", "public_key", &s.PubKeyFile},
          {"hmac_key", "hmac_key", &s.HMACKeyFile},
          {"expires", "expires", &s.ExpiresIn},
          {"issuer", "issuer", &s.Issuer}};
}
std::vector<FieldRef> Fields(DatabaseConfig& s) { return {{"conn", "conn", &s.Conn}, {"type", "type", &s.Type}}; }
std::vector<FieldRef> Fields(CacheConfig& s) {
  return {{"type", "type:omitempty", &s.Type}, {"servers", "servers:omitempty", &s.Servers}};
}
std::vector<FieldRef> Fields(ClientConfig& s) {
  return {{"url", "url", &s.URL}, {"cert", "cert", &s.Cert}, {"timeout", "timeout", &s.Timeout}};
}
std::vector<FieldRef> Fields(StatsConfig& s) {
  return {{"debug", "debug", &s.Debug},
          {"interval", "interval", &s.Interval},
          {"submission_url", "submission_url", &s.SubmissionURL}};
}
std::vector<FieldRef> Fields(TraceConfig& s) {
  return {{"name", "name", &s.Name},       {"host", "host", &s.Host}, {"port", "port", &s.Port},
          {"log", "log", &s.Log},          {"size", "size", &s.Size}, {"interval", "interval", &s.Interval},
          {"disable", "disable", &s.Disable}};
}
std::vector<FieldRef> Fields(WebConfig& s) {
  return {{"base_domain", "base_domain", &s.BaseDomain}, {"login_domain", "login_domain", &s.LoginDomain}};
}

// The sections of a Config in their order, each with its key (the same in JSON and
// YAML) and the operations the readers and the writer need.
struct SectionRef {
  std::string_view key;
  // Taken when the table is built; neither ensure nor reset updates it afterwards.
  bool present;
  // Returns the section's fields, creating the section first if needed, so decoding into a section
  // the document introduces works.
  std::function<std::vector<FieldRef>()> ensure;  // creates the section if absent
  std::function<void()> reset;                    // makes it absent
};

// Both lambdas capture the Config's unique_ptr by reference, so a SectionRef must not outlive its
// Config. A section created by ensure is default-constructed, not built with NewStatsConfig or
// NewTraceConfig defaults.
template <class S>
SectionRef Section(std::string_view key, std::unique_ptr<S>& p) {
  return SectionRef{key, p != nullptr,
                    [&p] {
                      if (!p) p = std::make_unique<S>();
                      return Fields(*p);
                    },
                    [&p] { p.reset(); }};
}

// The position in this list is the index MatchJSONKey returns in ParseJSONText, and also the order
// String writes sections in.
std::vector<SectionRef> Sections(Config& c) {
  return {Section("service", c.Service), Section("server", c.Server), Section("token", c.Token),
          Section("db", c.DB),           Section("cache", c.Cache),   Section("client", c.Client),
          Section("stats", c.Stats),     Section("trace", c.Trace),   Section("web", c.Web)};
}

// Only A to Z are folded; any other byte, including those of multi-byte UTF-8, must match exactly.
// "Addr" equals "ADDR", while strings of different lengths are unequal at once.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The index of the entry whose key matches: exactly, else regardless of ASCII case.
template <class T, class KeyOf>
std::optional<size_t> MatchJSONKey(const std::vector<T>& entries, std::string_view key, KeyOf key_of) {
  for (size_t i = 0; i < entries.size(); ++i) {
    if (key_of(entries[i]) == key) return i;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    if (EqualFoldASCII(key_of(entries[i]), key)) return i;
  }
  return std::nullopt;
}

// --- JSON reading ---

// Go's rules: null leaves a scalar unchanged and clears a list or section; a value of
// the wrong kind is an error, but decoding goes on and the first error is reported.
class JSONDecoder {
 public:
  void Field(const FieldRef& f, const ordered_json& v) {
    std::visit([&](auto* p) { Set(f.json, p, v); }, f.ptr);
  }

  // Keys are applied in document order, so {"addr":"a","ADDR":"b"} sets Addr twice and leaves "b".
  // Keys that match no field are ignored without error.
  void Object(const std::vector<FieldRef>& fields, const ordered_json& obj) {
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      auto i = MatchJSONKey(fields, it.key(), [](const FieldRef& f) { return f.json; });
      if (i) Field(fields[*i], it.value());
    }
  }

  // Only the first failure is kept; callers keep decoding and check error once at the end.
  void Fail(std::string_view key, const ordered_json& v, std::string_view want) {
    if (error.empty()) {
      error = "json: cannot unmarshal " + std::string(v.type_name()) + " into field " + std::string(key) + " of type " +
              std::string(want);
    }
  }

  std::string error;

 private:
  void Set(std::string_view key, std::string* p, const ordered_json& v) {
    if (v.is_string()) {
      *p = v.get<std::string>();
    } else if (!v.is_null()) {
      Fail(key, v, "string");
    }
  }
  void Set(std::string_view key, bool* p, const ordered_json& v) {
    if (v.is_boolean()) {
      *p = v.get<bool>();
    } else if (!v.is_null()) {
      Fail(key, v, "bool");
    }
  }
  void Set(std::string_view key, int64_t* p, const ordered_json& v) {
    // Signed values are taken directly; unsigned values up to INT64_MAX are converted. Larger
    // ones, such as 9223372036854775808, and non-integers such as 1.5 fail as int64.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      *p = v.get<int64_t>();
    } else if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
      *p = static_cast<int64_t>(v.get<uint64_t>());
    } else if (!v.is_null()) {
      Fail(key, v, "int64");
    }
  }
  // A JSON duration is only an integer count; a string such as "1s" fails as int64. Starting from
  // the current count keeps null from changing it.
  void Set(std::string_view key, Duration* p, const ordered_json& v) {
    int64_t n = p->count();
    Set(key, &n, v);
    *p = Duration(n);
  }
  void Set(std::string_view key, std::vector<std::string>* p, const ordered_json& v) {
    // Null clears the list. Inside an array, a null element becomes "" silently, and a wrong-kind
    // element also becomes "" but records an error: ["a",null,1] gives {"a","",""} plus one error.
    if (v.is_null()) {
      p->clear();
    } else if (v.is_array()) {
      p->clear();
      for (const auto& e : v) {
        std::string s;
        Set(key, &s, e);
        p->push_back(std::move(s));
      }
    } else {
      Fail(key, v, "[]string");
    }
  }
};

// --- YAML reading ---

// Keys match exactly. Any scalar reads as text; null gives the zero value and an
// absent section; a value of the wrong kind is an error (the first is reported).
class YAMLDecoder {
 public:
  void Field(const FieldRef& f, const YAML::Node& v) {
    std::visit([&](auto* p) { Set(f.yaml, p, v); }, f.ptr);
  }

  // Non-scalar keys are skipped. Keys must equal the yaml text exactly, without case folding.
  void Object(const std::vector<FieldRef>& fields, const YAML::Node& map) {
    for (const auto& kv : map) {
      if (!kv.first.IsScalar()) continue;
      const std::string& key = kv.first.Scalar();
      for (const auto& f : fields) {
        if (f.yaml == key) {
          Field(f, kv.second);
          break;
        }
      }
    }
  }

  void Fail(std::string_view key, const YAML::Node& v, std::string_view want) {
    if (error.empty()) {
      // Mark().line counts from zero, hence the +1 in the message.
      error = "yaml: line " + std::to_string(v.Mark().line + 1) + ": cannot unmarshal value of " + std::string(key) +
              " into " + std::string(want);
    }
  }

  std::string error;

 private:
  void Set(std::string_view key, std::string* p, const YAML::Node& v) {
    // Unlike the JSON reader, a YAML null sets the zero value rather than leaving the field
    // unchanged.
    if (v.IsNull()) {
      p->clear();
    } else if (v.IsScalar()) {
      *p = v.Scalar();
    } else {
      Fail(key, v, "string");
    }
  }
  template <class T>
  void Convert(std::string_view key, T* p, const YAML::Node& v, std::string_view want) {
    if (v.IsNull()) {
      *p = T{};
      return;
    }
    T out{};
    // Only scalars are decoded, through yaml-cpp's converter; a sequence or map, or an
    // unconvertible scalar, records the error and leaves the field as it was.
    if (v.IsScalar() && YAML::convert<T>::decode(v, out)) {
      *p = out;
    } else {
      Fail(key, v, want);
    }
  }
  void Set(std::string_view key, bool* p, const YAML::Node& v) { Convert(key, p, v, "bool"); }
  void Set(std::string_view key, int64_t* p, const YAML::Node& v) { Convert(key, p, v, "int64"); }
  void Set(std::string_view key, Duration* p, const YAML::Node& v) {
    if (v.IsNull()) {
      *p = Duration(0);
      return;
    }
    int64_t n = 0;
    // A bare integer is taken as the raw count, and only then is the scalar parsed as a
    // unit-suffixed duration: "1500" gives Duration(1500), and "1.5s" goes through ParseDuration.
    if (v.IsScalar() && YAML::convert<int64_t>::decode(v, n)) {
      *p = Duration(n);
      return;
    }
    if (v.IsScalar()) {
      if (auto d = ParseDuration(v.Scalar())) {
        *p = *d;
        return;
      }
    }
    Fail(key, v, "time.Duration");
  }
  void Set(std::string_view key, std::vector<std::string>* p, const YAML::Node& v) {
    if (v.IsNull()) {
      p->clear();
    } else if (v.IsSequence()) {
      p->clear();
      for (const auto& e : v) {
        std::string s;
        Set(key, &s, e);
        p->push_back(std::move(s));
      }
    } else {
      Fail(key, v, "[]string");
    }
  }
};

// --- JSON writing ---

void Encode(ordered_json& out, const std::vector<FieldRef>& fields) {
  // Zero values (empty string, false, 0, zero duration, empty list) are omitted, so they read back
  // the same as absent keys. Durations are written as integer counts, which both readers accept.
  for (const auto& f : fields) {
    const std::string key(f.json);
    std::visit(
        [&](auto* p) {
          using T = std::remove_pointer_t<decltype(p)>;
          if constexpr (std::is_same_v<T, std::string>) {
            if (!p->empty()) out[key] = *p;
          } else if constexpr (std::is_same_v<T, bool>) {
            if (*p) out[key] = true;
          } else if constexpr (std::is_same_v<T, int64_t>) {
            if (*p != 0) out[key] = *p;
          } else if constexpr (std::is_same_v<T, Duration>) {
            if (p->count() != 0) out[key] = static_cast<int64_t>(p->count());
          } else {
            if (!p->empty()) out[key] = *p;
          }
        },
        f.ptr);
  }
}

// Whether text holds anything but blanks and comments: without it there is no document.
bool HasYAMLContent(std::string_view text) {
  // Scans line by line for a character that is not a blank and does not start a comment. "  #
  // c\n\n" gives false, and "~" gives true.
  size_t i = 0;
  while (i < text.size()) {
    const size_t end = std::min(text.find('\n', i), text.size());
    std::string_view line = text.substr(i, end - i);
    const size_t first = line.find_first_not_of(" \t\r");
    if (first != std::string_view::npos && line[first] != '#') return true;
    i = end + 1;
  }
  return false;
}

Error OpenFailure(const AnyError& cause) { return WrapError(cause, &ErrorInternal, "failed to open config"); }

base::Result<std::string, Error> ReadFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return base::Err(OpenFailure(AnyError::Foreign("open " + path + ": " + std::strerror(errno))));
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  // errno is saved before fclose, which may change it. ferror separates a read error from an
  // ordinary end of file.
  const int err = errno;
  std::fclose(f);
  if (failed) return base::Err(OpenFailure(AnyError::Foreign("read " + path + ": " + std::strerror(err))));
  return text;
}

}  // namespace

// --- parsing ---

base::Result<Duration, std::string> ParseDuration(std::string_view text) {
  // The input is kept whole because text is consumed below, and the error quotes the full original
  // string.
  const std::string orig(text);
  auto fail = [&] { return base::Err("time: invalid duration " + base::Quote(orig)); };
  bool neg = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  // Only a bare "0" (optionally signed) may omit a unit. "", "-" and "5" all fail.
  if (text == "0") return Duration(0);
  if (text.empty()) return fail();
  // Whole nanoseconds accumulate exactly; fractions are added per unit.
  unsigned __int128 total = 0;
  // The limit is 2^63, so a negative total may reach INT64_MIN while a positive one must stay
  // below it (see the final check).
  constexpr unsigned __int128 kLimit = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + 1;
  while (!text.empty()) {
    uint64_t whole = 0;
    size_t i = 0;
    bool digits = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Returns an error instead of letting the integer part wrap around.
      if (whole > (std::numeric_limits<uint64_t>::max() - 9) / 10) return fail();
      whole = whole * 10 + static_cast<uint64_t>(text[i] - '0');
      ++i;
      digits = true;
    }
    uint64_t frac = 0, scale = 1;
    if (i < text.size() && text[i] == '.') {
      ++i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        // Digits past the eighteenth are skipped, so scale stays at most 10^18 and frac*mult
        // cannot overflow 128 bits.
        if (scale < 1000000000000000000ULL) {  // further digits cannot change whole nanoseconds
          frac = frac * 10 + static_cast<uint64_t>(text[i] - '0');
          scale *= 10;
        }
        ++i;
        digits = true;
      }
    }
    // A term needs a digit on at least one side of the point: ".5s" and "1.s" parse, while "s" and
    // ".s" fail.
    if (!digits) return fail();
    text.remove_prefix(i);
    size_t u = 0;
    while (u < text.size() && text[u] != '.' && (text[u] < '0' || text[u] > '9')) ++u;
    const std::string_view unit = text.substr(0, u);
    text.remove_prefix(u);
    uint64_t mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") mult = 1000;
    else if (unit == "ms") mult = 1000000;
    else if (unit == "s") mult = 1000000000ULL;
    else if (unit == "m") mult = 60ULL * 1000000000ULL;
    else if (unit == "h") mult = 3600ULL * 1000000000ULL;
    else return fail();
    total += static_cast<unsigned __int128>(whole) * mult;
    // The fraction is truncated within each unit. For "1.5s", whole=1, frac=5, scale=10 and
    // mult=10^9, giving 10^9 + 5*10^9/10 = 1.5*10^9.
    total += static_cast<unsigned __int128>(frac) * mult / scale;
    // Checked after every term, so the running sum never grows far past 2^63 and the 128-bit total
    // cannot overflow.
    if (total > kLimit) return fail();
  }
  // "-9223372036854775808ns" is accepted as INT64_MIN, while the same magnitude without the sign
  // fails.
  if (!neg && total == kLimit) return fail();
  const auto v = static_cast<int64_t>(neg ? -static_cast<__int128>(total) : static_cast<__int128>(total));
  return Duration(v);
}

base::Result<void, Error> Config::ParseJSON(const std::string& path) {
  auto text = ReadFile(path);
  // ReadFile's errors are already wrapped as "failed to open config", so they pass through
  // unchanged.
  if (!text) return base::Err(std::move(text).error());
  return ParseJSONText(*text);
}

base::Result<void, Error> Config::ParseYAML(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return base::Err(std::move(text).error());
  return ParseYAMLText(*text);
}

base::Result<void, Error> Config::ParseJSONText(std::string_view text) {
  ordered_json doc;
  try {
    std::istringstream in{std::string(text)};
    in >> doc;  // the first value; what follows is not read
  } catch (const std::exception& e) {
    // Syntax errors from nlohmann surface here with the library's message.
    return base::Err(OpenFailure(AnyError::Foreign(e.what())));
  }
  // A document that is just null succeeds and leaves the Config unchanged.
  if (doc.is_null()) return {};
  JSONDecoder dec;
  if (!doc.is_object()) {
    // A top-level value that is not an object, such as [], fails with "json: cannot unmarshal
    // array into field config of type Config".
    dec.Fail("config", doc, "Config");
    return base::Err(OpenFailure(AnyError::Foreign(dec.error)));
  }
  auto sections = Sections(*this);
  // "services" is one more top-level key, matched by the same rule as the sections.
  std::vector<std::string_view> keys;
  for (const auto& s : sections) keys.push_back(s.key);
  keys.push_back("services");
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const ordered_json& v = it.value();
    auto i = MatchJSONKey(keys, it.key(), [](std::string_view k) { return k; });
    if (!i) continue;
    // The index one past the last section stands for "services", the key appended last to keys.
    if (*i == sections.size()) {
      dec.Field(FieldRef{"services", "services", &Services}, v);
    } else if (v.is_null()) {
      // Null drops the section; a wrong-kind value records an error and leaves the section as it
      // was.
      sections[*i].reset();
    } else if (v.is_object()) {
      dec.Object(sections[*i].ensure(), v);
    } else {
      dec.Fail(it.key(), v, "section");
    }
  }
  // Errors are reported only after the whole document is applied, so the fields decoded before and
  // after the first bad value are kept.
  if (!dec.error.empty()) return base::Err(OpenFailure(AnyError::Foreign(dec.error)));
  return {};
}

base::Result<void, Error> Config::ParseYAMLText(std::string_view text) {
  YAMLDecoder dec;
  try {
    // Only the first document is read: yaml-cpp's LoadAll never ends on some malformed
    // input (a lone ","), Load stops after one document.
    const YAML::Node root = YAML::Load(std::string(text));
    if (root.IsNull()) {
      // An empty or comment-only text fails with "EOF", while an explicit null document such as
      // "~" succeeds and changes nothing.
      if (!HasYAMLContent(text)) return base::Err(OpenFailure(AnyError::Foreign("EOF")));
      return {};
    }
    if (!root.IsMap()) {
      dec.Fail("config", root, "Config");
      return base::Err(OpenFailure(AnyError::Foreign(dec.error)));
    }
    auto sections = Sections(*this);
    for (const auto& kv : root) {
      if (!kv.first.IsScalar()) continue;
      const std::string& key = kv.first.Scalar();
      // "services" is checked before the sections, and all YAML keys are compared
      // case-sensitively, unlike in ParseJSONText.
      if (key == "services") {
        dec.Field(FieldRef{"services", "services", &Services}, kv.second);
        continue;
      }
      for (auto& s : sections) {
        if (s.key != key) continue;
        if (kv.second.IsNull()) {
          s.reset();
        } else if (kv.second.IsMap()) {
          dec.Object(s.ensure(), kv.second);
        } else {
          dec.Fail(key, kv.second, "section");
        }
        break;
      }
    }
  } catch (const std::exception& e) {
    // yaml-cpp parse errors and conversion exceptions become open failures; otherwise the
    // decoder's first recorded error is returned.
    return base::Err(OpenFailure(AnyError::Foreign(e.what())));
  }
  if (!dec.error.empty()) return base::Err(OpenFailure(AnyError::Foreign(dec.error)));
  return {};
}

// --- writing and copying ---

std::string Config::String() const {
  try {
    ordered_json out = ordered_json::object();
    // The readers' tables serve the writer too; nothing is changed through them.
    auto sections = Sections(const_cast<Config&>(*this));
    for (auto& s : sections) {
      // Checking present first means ensure never creates a section here, so the const_cast
      // changes nothing. A present section whose fields are all zero is still written, as {}.
      if (!s.present) continue;
      ordered_json obj = ordered_json::object();
      Encode(obj, s.ensure());
      out[std::string(s.key)] = std::move(obj);
    }
    if (!Services.empty()) out["services"] = Services;
    // The replace handler substitutes invalid UTF-8 instead of throwing; any other exception makes
    // String return an empty string.
    return out.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  } catch (const std::exception&) {
    return std::string();
  }
}

std::string HealthCheck::String() const {
  try {
    ordered_json out = ordered_json::object();
    if (!Service.empty()) out["service"] = Service;
    if (!CommitID.empty()) out["commit_id"] = CommitID;
    if (!BuildTime.empty()) out["build_time"] = BuildTime;
    // Like the other fields, a zero Health is left out of the output.
    if (Health != 0) out["health"] = Health;
    return out.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  } catch (const std::exception&) {
    return std::string();
  }
}

namespace {
template <class S>
std::unique_ptr<S> CopySection(const std::unique_ptr<S>& p) {
  // An absent section stays absent in the copy; a present one is rebuilt through its own Copy.
  return p ? std::make_unique<S>(p->Copy()) : nullptr;
}
}  // namespace

Config Config::Copy() const {
  Config c = NewConfig();
  c.Service = CopySection(Service);
  c.Server = CopySection(Server);
  c.Token = CopySection(Token);
  c.DB = CopySection(DB);
  c.Cache = CopySection(Cache);
  c.Client = CopySection(Client);
  c.Stats = CopySection(Stats);
  c.Trace = CopySection(Trace);
  c.Web = CopySection(Web);
  c.Services = Services;
  return c;
}

// Each copy equals its source field for field (the constructors' defaults never show).
ServiceConfig ServiceConfig::Copy() const { return *this; }
ServerConfig ServerConfig::Copy() const { return *this; }
TokenConfig TokenConfig::Copy() const { return *this; }
DatabaseConfig DatabaseConfig::Copy() const { return *this; }
CacheConfig CacheConfig::Copy() const { return *this; }
ClientConfig ClientConfig::Copy() const { return *this; }
StatsConfig StatsConfig::Copy() const { return *this; }
TraceConfig TraceConfig::Copy() const { return *this; }
WebConfig WebConfig::Copy() const { return *this; }

Config NewConfig() { return Config(); }
ServiceConfig NewServiceConfig() { return ServiceConfig(); }
WebConfig NewWebConfig() { return WebConfig(); }

StatsConfig NewStatsConfig() {
  StatsConfig s;
  // These defaults apply only through NewStatsConfig; a stats section created while reading a
  // document starts from StatsConfig's default constructor instead.
  s.Interval = "0";
  s.SubmissionURL = "none";
  return s;
}

TraceConfig NewTraceConfig() {
  TraceConfig t;
  t.Name = "orvex";
  t.Host = "localhost";
  t.Port = "6831";
  t.Size = 100;
  // Port is text here, while Size and Interval are numeric. A trace section created during reading
  // does not get these values.
  t.Interval = std::chrono::seconds(1);
  return t;
}

}  // namespace orvex
