// The configuration readers on arbitrary bytes: no crash, no leak, no exception out.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "orvex/lib/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  orvex::Config json;
  (void)json.ParseJSONText(text);
  (void)json.String();
  orvex::Config yaml;
  (void)yaml.ParseYAMLText(text);
  (void)yaml.Copy().String();
  return 0;
}
