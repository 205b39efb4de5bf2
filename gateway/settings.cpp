/*
 * Turns the command line, then the environment, into the gateway's three settings and checks them.
 * ParseFlags first writes each kFlags default into a fresh Settings through the row's member
 * pointer, then overwrites fields from the arguments. ApplyEnvironment fills only fields that are
 * still empty. CheckSettings refuses the result if any field is empty. The usage text comes from
 * the same table.
 */
#include "gateway/settings.h"

#include "base/gofmt.h"

namespace gateway {
namespace {

struct Flag {
  std::string_view name, usage, def;
  std::string Settings::*field;
};

// Each row names a flag and the Settings field it writes, so parsing, defaults and usage share one
// table in this order.
constexpr Flag kFlags[] = {
    {"auth", "Auth Service GRPC Address", "", &Settings::auth},
    {"grafanas", "Grafana Hosts", "", &Settings::grafanas},
    {"listen", "Listen address", ":8099", &Settings::listen},
};

std::string Usage(std::string_view program) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const Flag& f : kFlags) {
    out += "  -" + std::string(f.name) + " string\n    \t" + std::string(f.usage);
    if (!f.def.empty()) out += " (default " + base::Quote(f.def) + ")";
    out += "\n";
  }
  return out;
}

}  // namespace

base::Result<Settings, FlagError> ParseFlags(const std::vector<std::string_view>& args, std::string_view program) {
  Settings s;
  // Defaults go in first, so a flag given later overwrites them.
  for (const Flag& f : kFlags) s.*f.field = std::string(f.def);
  const auto fail = [&](std::string message) { return base::Err(FlagError{std::move(message), Usage(program)}); };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // A lone "-" or a word without a leading dash ends parsing, and later arguments are not read.
    if (a.size() < 2 || a[0] != '-') break;  // first non-flag argument
    a.remove_prefix(1);
    if (a[0] == '-') {
      a.remove_prefix(1);
      if (a.empty()) break;  // "--"
    }
    // Once one or two dashes are stripped, a name that is empty or starts with "-" or "=" is
    // refused, as in "---x" or "-=v".
    if (a.empty() || a[0] == '-' || a[0] == '=') return fail("bad flag syntax: " + std::string(args[i]));
    const size_t eq = a.find('=');
    const std::string_view name = a.substr(0, eq);
    if (name == "h" || name == "help") return fail("");
    const Flag* flag = nullptr;
    for (const Flag& f : kFlags) {
      if (f.name == name) flag = &f;
    }
    if (!flag) return fail("flag provided but not defined: -" + std::string(name));
    if (eq != std::string_view::npos) {
      s.*flag->field = std::string(a.substr(eq + 1));
    } else if (i + 1 < args.size()) {
      // Without "=", the next argument is the value, even if it starts with a dash.
      s.*flag->field = std::string(args[++i]);
    } else {
      return fail("flag needs an argument: -" + std::string(name));
    }
  }
  return s;
}

void ApplyEnvironment(Settings& s, const std::function<std::string(const char*)>& getenv) {
  if (s.auth.empty()) s.auth = getenv("AUTH_SERVICE");
  // The built-in address applies only when AUTH_SERVICE was also empty.
  if (s.auth.empty()) s.auth = "localhost:8091";
  if (s.grafanas.empty()) s.grafanas = getenv("GRAFANAS");
  if (s.listen.empty()) s.listen = getenv("LISTEN");
}

base::Result<void, std::string> CheckSettings(const Settings& s) {
  if (!s.auth.empty() && !s.grafanas.empty() && !s.listen.empty()) return {};
  return base::Err(base::Sprintf(
      "failed to start, need AUTH_SERVICE and GRAFANAS and LISTEN defined.  AuthService: %s, Grafanas: %s, Listen: %s",
      s.auth, s.grafanas, s.listen));
}

}  // namespace gateway
