// The framework's levelled, structured logging interface. A caller hands a Logger to
// the framework (NewClient, NewAuthClient, ...); the gateway's process logger is one.
//
// Operations, as every levelled logger of this system offers them:
//   Debug, Info, Warn, Error, Print (info), Fatal (then the process ends with status 1)
//   ... each as a plain form (operands joined), an f form (Go-style format, see
//   base/gofmt.h) and an ln form (operands separated by blanks);
//   WithField, WithFields, WithError: an entry carrying those fields, offering the same.
//
// Hot paths call Write directly with a span of fields: nothing is allocated for the
// fields and nothing is formatted when the level is disabled.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/gofmt.h"
#include "base/print_logger.h"

namespace orvex {

// Most severe first: a logger at level L writes entries whose level is <= L.
enum class Level : uint8_t { Panic, Fatal, Error, Warn, Info, Debug, Trace };

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
constexpr std::string_view LevelName(Level level) {
  constexpr std::string_view names[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  const auto i = static_cast<size_t>(level);
  return i < std::size(names) ? names[i] : std::string_view("unknown");
}

// A field's value: text, a signed or unsigned integer, a float or a truth value.
// Texts are views: the caller's storage must outlive the Write call (entries made by
// WithField/WithFields copy what they keep).
class FieldValue {
 public:
  using Storage = std::variant<std::string_view, int64_t, uint64_t, double, bool>;

  FieldValue(std::string_view v) : v_(v) {}           // NOLINT: implicit by design
  FieldValue(const std::string& v) : v_(std::string_view(v)) {}  // NOLINT
  FieldValue(const char* v) : v_(std::string_view(v)) {}         // NOLINT
  FieldValue(bool v) : v_(v) {}                                  // NOLINT
  FieldValue(double v) : v_(v) {}                                // NOLINT
  FieldValue(float v) : v_(static_cast<double>(v)) {}            // NOLINT
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
  FieldValue(T v) : v_(static_cast<int64_t>(v)) {}  // NOLINT
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
  FieldValue(T v) : v_(static_cast<uint64_t>(v)) {}  // NOLINT

  const Storage& get() const { return v_; }

 private:
  Storage v_;
};

struct Field {
  std::string_view key;
  FieldValue value;
};

class Logger : public base::PrintLogger {
 public:
  ~Logger() override = default;

  // Whether an entry of this level would be written.
  virtual bool IsEnabled(Level level) const = 0;

  // Writes one entry: this logger's own fields, then `fields`. A Fatal entry ends the
  // process with status 1 after it is written; Panic is written like Fatal.
  virtual void Write(Level level, std::string_view msg, std::span<const Field> fields) = 0;

  // An entry that carries `fields` (copied) after this logger's own; a field whose key
  // is already present replaces the old value in place.
  virtual std::shared_ptr<Logger> WithFields(std::span<const Field> fields) const = 0;

  void Write(Level level, std::string_view msg) { Write(level, msg, std::span<const Field>{}); }
  void Write(Level level, std::string_view msg, std::initializer_list<Field> fields) {
    Write(level, msg, std::span<const Field>(fields.begin(), fields.size()));
  }
  std::shared_ptr<Logger> WithFields(std::initializer_list<Field> fields) const {
    return WithFields(std::span<const Field>(fields.begin(), fields.size()));
  }
  std::shared_ptr<Logger> WithField(std::string_view key, FieldValue value) const {
    const Field f{key, value};
    return WithFields(std::span<const Field>(&f, 1));
  }
  // The error's text under the key "error". Anything base::Sprint can print works.
  template <class E>
  std::shared_ptr<Logger> WithError(const E& err) const {
    const std::string text = base::Sprint(err);
    return WithField("error", std::string_view(text));
  }

  // PrintLogger: a formatted print is an info entry.
  void PrintLine(std::string_view line) override { Write(Level::Info, line); }

#define ORVEX_LOGGER_LEVEL(Name, Lvl)                                                  \
  template <class... A>                                                                \
  void Name(const A&... a) {                                                           \
    if (IsEnabled(Lvl)) Write(Lvl, base::Sprint(a...));                                \
  }                                                                                    \
  template <class... A>                                                                \
  void Name##f(std::string_view format, const A&... a) {                               \
    if (IsEnabled(Lvl)) Write(Lvl, base::Sprintf(format, a...));                       \
  }                                                                                    \
  template <class... A>                                                                \
  void Name##ln(const A&... a) {                                                       \
    if (IsEnabled(Lvl)) {                                                              \
      std::string s = base::Sprintln(a...);                                            \
      s.pop_back();                                                                    \
      Write(Lvl, s);                                                                   \
    }                                                                                  \
  }
  ORVEX_LOGGER_LEVEL(Debug, Level::Debug)
  ORVEX_LOGGER_LEVEL(Info, Level::Info)
  ORVEX_LOGGER_LEVEL(Warn, Level::Warn)
  ORVEX_LOGGER_LEVEL(Error, Level::Error)
  ORVEX_LOGGER_LEVEL(Print, Level::Info)
  ORVEX_LOGGER_LEVEL(Fatal, Level::Fatal)
#undef ORVEX_LOGGER_LEVEL
};

}  // namespace orvex
