/*
 * Writes JSON strings and 32-bit floats into an output buffer, and wraps nlohmann parsing so that
 * failures come back as text instead of exceptions. The templated record codec calls WriteString
 * for every key and text value, WriteFloat32 for float fields, KindName for type-mismatch messages
 * and Parse before decoding.
 */
#include "apiclient/json_codec.h"

#include <cstdio>

#include "base/utf8.h"

namespace apiclient::jsoncodec {
namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void WriteString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out.append("\\\""); continue;
        case '\\': out.append("\\\\"); continue;
        case '\n': out.append("\\n"); continue;
        case '\r': out.append("\\r"); continue;
        case '\t': out.append("\\t"); continue;
        default: break;
      }
      if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
      } else {
        out.push_back(static_cast<char>(c));
      }
      continue;
    }
    char32_t r = 0;
    const size_t n = base::DecodeRune(s, i, r);
    if (n == 0) {
      out.append("\\ufffd");
      ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out.append(r == 0x2028 ? "\\u2028" : "\\u2029");
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

bool WriteFloat32(std::string& out, float v, std::string& err) {
  if (!std::isfinite(v)) {
    err = std::string("json: unsupported value: ") + (std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"));
    return false;
  }
  const float a = std::fabs(v);
  // Zero and magnitudes in [1e-6, 1e21) print in fixed form, and the rest in scientific form.
  // to_chars without a precision gives the shortest text that reads back to the same float.
  const bool exp_form = a != 0 && (a < 1e-6f || a >= 1e21f);
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v,
                                 exp_form ? std::chars_format::scientific : std::chars_format::fixed);
  (void)ec;
  std::string text(buf, end);
  if (exp_form) {
    // e-07 reads e-7, as Go writes it.
    const size_t n = text.size();
    // Only a negative exponent written with a leading zero is shortened, so 1e-07 becomes 1e-7
    // while e+21 stays as it is.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
  }
  out.append(text);
  return true;
}

// Maps the value's type to the word used in mismatch messages; any type not listed, such as
// binary, reads "value".
const char* KindName(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "number";
    default: return "value";
  }
}

// Parse errors and any other std::exception become a false return with the exception's text in
// err.
bool Parse(std::string_view text, nlohmann::json& j, std::string& err) {
  try {
    j = nlohmann::json::parse(text.begin(), text.end());
    return true;
  } catch (const nlohmann::json::exception& e) {
    err = e.what();
    return false;
  } catch (const std::exception& e) {
    err = e.what();
    return false;
  }
}

}  // namespace apiclient::jsoncodec
