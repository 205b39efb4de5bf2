// The gateway's three settings: command-line flags with environment fallbacks.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace gateway {

struct Settings {
  std::string auth;      // -auth, AUTH_SERVICE, then "localhost:8091"
  std::string grafanas;  // -grafanas, GRAFANAS
  std::string listen;    // -listen (default ":8099"), LISTEN
};

// Why the command line was refused: `message` (empty for -h) and the usage text,
// both for standard error; the process then ends with status 2.
struct FlagError {
  std::string message;
  std::string usage;
};

// Flags in the usual single-dash form: "-auth value" or "-auth=value" (two dashes work
// too); "--" or the first argument that is not a flag ends them.
base::Result<Settings, FlagError> ParseFlags(const std::vector<std::string_view>& args, std::string_view program);

// Fills empty settings from the environment (unset and empty are the same), and the
// authentication address from its built-in default after that.
void ApplyEnvironment(Settings& s, const std::function<std::string(const char*)>& getenv);

// Whether all three settings are there; otherwise the text of the fatal entry.
base::Result<void, std::string> CheckSettings(const Settings& s);

}  // namespace gateway
