// Go-style formatting: Sprintf with the verbs %s %v %+v %d %q %x %X %t %f %e %g %%,
// optional flags (-, +, 0, space, #), width and precision; Sprint and Sprintln join
// values the way the logging and error texts of this system expect.
//
// Any argument works that is: text, a number, bool, a type with Error() or String()
// (errors and records print their text), a (smart) pointer to one of those (null prints
// "<nil>"), std::optional (empty prints "<nil>"), or a type with operator<<.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace base {

struct FormatSpec {
  char verb = 'v';
  bool plus = false, minus = false, zero = false, space = false, sharp = false;
  int width = -1, precision = -1;
};

// Type-erased argument: each argument renders itself for a spec.
struct FormatArg {
  const void* p;
  void (*render)(std::string& out, const FormatSpec& spec, const void* p);
  bool is_string;  // Sprint puts blanks only between operands that are not texts
};

namespace fmt_detail {

void RenderString(std::string& out, const FormatSpec& spec, std::string_view s);
void RenderSigned(std::string& out, const FormatSpec& spec, long long v);
void RenderUnsigned(std::string& out, const FormatSpec& spec, unsigned long long v);
void RenderFloat(std::string& out, const FormatSpec& spec, double v);
void RenderBool(std::string& out, const FormatSpec& spec, bool v);
void RenderNil(std::string& out, const FormatSpec& spec);

template <class T> concept HasError = requires(const T& t) { { t.Error() } -> std::convertible_to<std::string>; };
template <class T> concept HasString = requires(const T& t) { { t.String() } -> std::convertible_to<std::string>; };
template <class T> concept Streamable = requires(std::ostream& os, const T& t) { os << t; };
template <class T> concept Dereferencable = requires(const T& t) { *t; static_cast<bool>(t); };

template <class T>
void Render(std::string& out, const FormatSpec& spec, const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    RenderBool(out, spec, v);
  } else if constexpr (std::is_same_v<D, char>) {
    RenderString(out, spec, std::string_view(&v, 1));
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    RenderSigned(out, spec, v);
  } else if constexpr (std::is_integral_v<D>) {
    RenderUnsigned(out, spec, v);
  } else if constexpr (std::is_enum_v<D>) {
    RenderSigned(out, spec, static_cast<long long>(v));
  } else if constexpr (std::is_floating_point_v<D>) {
    RenderFloat(out, spec, static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    RenderString(out, spec, std::string_view(v));
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    RenderNil(out, spec);
  } else if constexpr (HasError<D>) {
    RenderString(out, spec, std::string(v.Error()));
  } else if constexpr (HasString<D>) {
    RenderString(out, spec, std::string(v.String()));
  } else if constexpr (Dereferencable<D>) {
    if (!v) {
      RenderNil(out, spec);
    } else {
      Render(out, spec, *v);
    }
  } else if constexpr (Streamable<D>) {
    std::ostringstream os;
    os << v;
    RenderString(out, spec, os.str());
  } else {
    static_assert(sizeof(D) == 0, "base::Sprintf: argument type cannot be formatted");
  }
}

template <class T>
FormatArg MakeArg(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_array_v<std::remove_reference_t<T>>) {
    // String literals and char arrays: the array itself is the text.
    return FormatArg{static_cast<const void*>(v),
                     [](std::string& out, const FormatSpec& spec, const void* p) {
                       RenderString(out, spec, std::string_view(static_cast<const char*>(p)));
                     },
                     true};
  } else {
    return FormatArg{&v,
                     [](std::string& out, const FormatSpec& spec, const void* p) {
                       Render(out, spec, *static_cast<const D*>(p));
                     },
                     std::is_convertible_v<const D&, std::string_view>};
  }
}

void SprintfImpl(std::string& out, std::string_view format, std::span<const FormatArg> args);
void SprintImpl(std::string& out, std::span<const FormatArg> args, bool line);

}  // namespace fmt_detail

// Appends to `out` (no allocation when `out` has room): the hot-path form.
template <class... A>
void AppendSprintf(std::string& out, std::string_view format, const A&... args) {
  const FormatArg list[] = {fmt_detail::MakeArg(args)..., FormatArg{nullptr, nullptr, false}};
  fmt_detail::SprintfImpl(out, format, std::span<const FormatArg>(list, sizeof...(A)));
}

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  std::string out;
  AppendSprintf(out, format, args...);
  return out;
}

// Operands joined; a blank between two operands when neither is a text.
template <class... A>
std::string Sprint(const A&... args) {
  const FormatArg list[] = {fmt_detail::MakeArg(args)..., FormatArg{nullptr, nullptr, false}};
  std::string out;
  fmt_detail::SprintImpl(out, std::span<const FormatArg>(list, sizeof...(A)), false);
  return out;
}

// Operands always separated by blanks, ended by a line feed.
template <class... A>
std::string Sprintln(const A&... args) {
  const FormatArg list[] = {fmt_detail::MakeArg(args)..., FormatArg{nullptr, nullptr, false}};
  std::string out;
  fmt_detail::SprintImpl(out, std::span<const FormatArg>(list, sizeof...(A)), true);
  return out;
}

// Double-quoted text with Go's escapes (\" \\ \n \t \r \a \b \f \v, \xNN for other
// control bytes and invalid UTF-8, \u/\U for non-printable code points).
std::string Quote(std::string_view s);

}  // namespace base
