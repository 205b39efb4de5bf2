/*
 * Go-style formatting behind base::Sprintf: SprintfImpl scans the format, reads flags, width,
 * precision and verb into a FormatSpec, and passes it with the next argument to that argument's
 * render function. The Render functions here build a body for strings, integers, floats, booleans
 * and nil, then pad it to the width with Pad or PadNumber. Format mistakes are written into the
 * output, as %!(NOVERB), %!x(MISSING) or %!(EXTRA ...), rather than reported. Quote builds a
 * Go-style double-quoted literal and is also used by the %q verb.
 */
#include "base/gofmt.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "base/utf8.h"

namespace base {
namespace fmt_detail {
namespace {

// Width counts bytes; a body as wide as the width or wider is kept whole, and the minus flag puts
// the spaces on the right, so width 5 and "ab" give "   ab" or "ab   ".
void Pad(std::string& out, const FormatSpec& spec, std::string_view body) {
  const int n = static_cast<int>(body.size());
  if (spec.width <= n) {
    out.append(body);
    return;
  }
  const size_t fill = static_cast<size_t>(spec.width - n);
  if (spec.minus) {
    out.append(body);
    out.append(fill, ' ');
  } else {
    out.append(fill, ' ');
    out.append(body);
  }
}

// Numbers pad with zeros after the sign when the 0 flag is set.
void PadNumber(std::string& out, const FormatSpec& spec, std::string_view body) {
  // Plain space padding is used when the 0 flag is off, when the body is left-justified, or when
  // there is no room to fill.
  if (!spec.zero || spec.minus || spec.width <= static_cast<int>(body.size())) {
    Pad(out, spec, body);
    return;
  }
  // Zeros go after any sign so it stays in front: "-42" at width 6 becomes "-00042".
  size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
  out.append(body.substr(0, sign));
  out.append(static_cast<size_t>(spec.width) - body.size(), '0');
  out.append(body.substr(sign));
}

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

}  // namespace

// q quotes, x and X write each byte as hex, and any other verb prints the text, cut to at most
// precision bytes, so %.2s of "hello" gives "he".
void RenderString(std::string& out, const FormatSpec& spec, std::string_view s) {
  switch (spec.verb) {
    case 'q':
      Pad(out, spec, Quote(s));
      return;
    case 'x':
    case 'X': {
      const char* digits = spec.verb == 'x' ? kHexLower : kHexUpper;
      std::string hex;
      hex.reserve(s.size() * 2);
      for (unsigned char c : s) {
        // High nibble first: byte 0x3f gives "3f".
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 0xf]);
      }
      Pad(out, spec, hex);
      return;
    }
    default:
      if (spec.precision >= 0 && static_cast<size_t>(spec.precision) < s.size()) {
        s = s.substr(0, static_cast<size_t>(spec.precision));
      }
      Pad(out, spec, s);
  }
}

void RenderUnsigned(std::string& out, const FormatSpec& spec, unsigned long long v) {
  char buf[32];
  int base = (spec.verb == 'x' || spec.verb == 'X') ? 16 : spec.verb == 'o' ? 8 : spec.verb == 'b' ? 2 : 10;
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, base);
  (void)ec;
  std::string body;
  // Plus wins over space when both flags are set.
  if (spec.plus) body.push_back('+');
  else if (spec.space) body.push_back(' ');
  // Only hex with the # flag gets a prefix; octal and binary get none.
  if (spec.sharp && base == 16) body.append(spec.verb == 'X' ? "0X" : "0x");
  std::string_view digits(buf, static_cast<size_t>(end - buf));
  std::string upper;
  if (spec.verb == 'X') {
    upper.assign(digits);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    digits = upper;
  }
  // Precision is a minimum digit count: %.4d of 7 gives "0007".
  if (spec.precision >= 0 && static_cast<size_t>(spec.precision) > digits.size()) {
    body.append(static_cast<size_t>(spec.precision) - digits.size(), '0');
  }
  body.append(digits);
  PadNumber(out, spec, body);
}

// 0ULL - v yields the magnitude even for the most negative long long, whose signed negation would
// overflow; the digits are rendered without sign flags and the "-" is added before padding, so the
// zero fill lands after it.
void RenderSigned(std::string& out, const FormatSpec& spec, long long v) {
  if (v >= 0) {
    RenderUnsigned(out, spec, static_cast<unsigned long long>(v));
    return;
  }
  FormatSpec s = spec;
  s.plus = s.space = false;
  std::string tmp;
  RenderUnsigned(tmp, FormatSpec{s.verb, false, false, false, false, s.sharp, -1, s.precision},
                 0ULL - static_cast<unsigned long long>(v));
  PadNumber(out, s, "-" + tmp);
}

void RenderFloat(std::string& out, const FormatSpec& spec, double v) {
  char verb = spec.verb;
  std::string body;
  // Only NaN compares unequal to itself.
  if (v != v) {
    body = "NaN";
  } else if (v == __builtin_inf() || v == -__builtin_inf()) {
    body = v > 0 ? "+Inf" : "-Inf";
  } else if ((verb == 'v' || verb == 'g' || verb == 's' || verb == 'd') && spec.precision < 0) {
    // Shortest text that reads back to the same value; exponent form when the
    // decimal exponent is below -4 or at least 6, as Go's shortest %v and %g do.
    char buf[64];
    // Scientific to_chars without a precision yields the shortest digits that read back to v, e.g.
    // 1234.5 gives "1.2345e+03"; sign and point are then stripped to leave the digits "12345" and
    // exponent 3.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    (void)ec;
    std::string_view sci(buf, static_cast<size_t>(end - buf));
    const size_t epos = sci.find('e');
    const int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
    std::string digits;
    bool neg = false;
    for (char c : sci.substr(0, epos)) {
      if (c == '-') neg = true;
      else if (c != '.') digits.push_back(c);
    }
    constexpr int eprec = 6;
    if (neg) body.push_back('-');
    else if (spec.plus) body.push_back('+');
    // Exponent form places the point after the first digit and pads the exponent to two digits:
    // 1e-7 gives "1e-07".
    if (exp < -4 || exp >= eprec) {
      body.push_back(digits[0]);
      if (digits.size() > 1) {
        body.push_back('.');
        body.append(digits, 1);
      }
      char e[16];
      std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
      body.append(e);
    } else if (exp < 0) {
      body.append("0.");
      body.append(static_cast<size_t>(-exp - 1), '0');
      body.append(digits);
    } else {
      const size_t intlen = static_cast<size_t>(exp) + 1;
      // Exponent 5 with digits "1" gives intlen 6 and "100000"; with digits "12345" and exponent 3
      // the point goes after four digits, "1234.5".
      if (digits.size() <= intlen) {
        body.append(digits);
        body.append(intlen - digits.size(), '0');
      } else {
        body.append(digits, 0, intlen);
        body.push_back('.');
        body.append(digits, intlen);
      }
    }
  } else {
    // Verbs other than e, E, f, F, g and G fall back to g; the printf format is rebuilt from the
    // flags with precision 6 when none is given, so %.3f becomes "%.3f".
    if (verb != 'e' && verb != 'E' && verb != 'f' && verb != 'F' && verb != 'g' && verb != 'G') verb = 'g';
    char f[16];
    std::snprintf(f, sizeof f, "%%%s%s.%d%c", spec.plus ? "+" : "", spec.sharp ? "#" : "",
                  spec.precision < 0 ? 6 : spec.precision, verb);
    char buf[512];
    std::snprintf(buf, sizeof buf, f, v);
    body = buf;
  }
  PadNumber(out, spec, body);
}

void RenderBool(std::string& out, const FormatSpec& spec, bool v) { Pad(out, spec, v ? "true" : "false"); }

void RenderNil(std::string& out, const FormatSpec& spec) { Pad(out, spec, "<nil>"); }

void SprintfImpl(std::string& out, std::string_view format, std::span<const FormatArg> args) {
  // Counts the arguments consumed so far; each verb other than %% takes the next one in order.
  size_t next = 0;
  for (size_t i = 0; i < format.size();) {
    const size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    FormatSpec spec;
    // Flags may come in any order and repeat; the first other character ends them.
    for (; i < format.size(); ++i) {
      const char c = format[i];
      if (c == '+') spec.plus = true;
      else if (c == '-') spec.minus = true;
      else if (c == '0') spec.zero = true;
      else if (c == ' ') spec.space = true;
      else if (c == '#') spec.sharp = true;
      else break;
    }
    // A '*' consumes no argument and sets -1, which the renderers treat as no width or precision;
    // with no digits the field keeps its value.
    auto number = [&](int& dst) {
      if (i < format.size() && format[i] == '*') {
        ++i;
        dst = -1;
        return;
      }
      if (i >= format.size() || format[i] < '0' || format[i] > '9') return;
      dst = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') dst = dst * 10 + (format[i++] - '0');
    };
    number(spec.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A bare '.' means precision 0, so "%.s" prints nothing.
      spec.precision = 0;
      number(spec.precision);
    }
    // A format that ends right after '%' or its flags gets %!(NOVERB) and stops.
    if (i >= format.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    spec.verb = format[i++];
    if (spec.verb == '%') {
      out.push_back('%');
      continue;
    }
    // A verb with no argument left writes e.g. %!d(MISSING) and continues.
    if (next >= args.size()) {
      out.append("%!");
      out.push_back(spec.verb);
      out.append("(MISSING)");
      continue;
    }
    const FormatArg& a = args[next++];
    a.render(out, spec, a.p);
  }
  // Unused arguments are listed after the text, comma separated, each rendered with a default
  // spec.
  if (next < args.size()) {
    out.append("%!(EXTRA ");
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out.append(", ");
      args[k].render(out, FormatSpec{}, args[k].p);
    }
    out.push_back(')');
  }
}

// With line set a space goes between every pair and a newline at the end; otherwise a space is
// added only between two neighbours that are both non-strings.
void SprintImpl(std::string& out, std::span<const FormatArg> args, bool line) {
  for (size_t k = 0; k < args.size(); ++k) {
    if (k > 0 && (line || (!args[k].is_string && !args[k - 1].is_string))) out.push_back(' ');
    args[k].render(out, FormatSpec{}, args[k].p);
  }
  if (line) out.push_back('\n');
}

}  // namespace fmt_detail

// Walks the text rune by rune; a byte that does not start valid UTF-8 becomes \x and two hex
// digits, and the walk advances by that one byte.
std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    char32_t r = 0;
    const size_t n = DecodeRune(s, i, r);
    if (n == 0) {
      out.append("\\x");
      out.push_back(fmt_detail::kHexLower[c >> 4]);
      out.push_back(fmt_detail::kHexLower[c & 0xf]);
      ++i;
      continue;
    }
    i += n;
    switch (r) {
      case '"': out.append("\\\""); continue;
      case '\\': out.append("\\\\"); continue;
      case '\a': out.append("\\a"); continue;
      case '\b': out.append("\\b"); continue;
      case '\f': out.append("\\f"); continue;
      case '\n': out.append("\\n"); continue;
      case '\r': out.append("\\r"); continue;
      case '\t': out.append("\\t"); continue;
      case '\v': out.append("\\v"); continue;
      default: break;
    }
    // Other control characters use \x, e.g. 0x01 gives "\x01", as does 0x7f.
    if (r < 0x20 || r == 0x7f) {
      out.append("\\x");
      out.push_back(fmt_detail::kHexLower[r >> 4]);
      out.push_back(fmt_detail::kHexLower[r & 0xf]);
    } else if (r >= 0x80 && (r < 0xa0 || r == 0xad || r == 0xfeff || (r >= 0x2028 && r <= 0x2029))) {
      // A few common non-printable code points; Go's table is larger, these are
      // the ones that matter for log and error texts.
      char buf[12];
      std::snprintf(buf, sizeof buf, r > 0xffff ? "\\U%08x" : "\\u%04x", static_cast<unsigned>(r));
      out.append(buf);
    } else {
      // A printable rune is copied as its original bytes, starting n bytes back from i.
      out.append(s.substr(i - n, n));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace base
