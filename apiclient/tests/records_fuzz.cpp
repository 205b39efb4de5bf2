// Decodes outside input as every API record: no crash, and whatever decodes must encode
// and decode back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "apiclient/records.h"

namespace {

template <class R>
void RoundTrip(std::string_view text) {
  auto decoded = apiclient::DecodeJSON<R>(text);
  if (!decoded.ok()) return;
  auto encoded = apiclient::EncodeJSON(*decoded);
  if (!encoded.ok()) return;  // a timeout that JSON cannot hold is refused, not written
  auto again = apiclient::DecodeJSON<R>(*encoded);
  if (!again.ok() || !(*again == *decoded)) std::abort();
}

template <class R>
void ListOf(std::string_view text) {
  auto list = apiclient::DecodeJSONList<R>(text);
  (void)list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  RoundTrip<apiclient::CheckBundle>(text);
  RoundTrip<apiclient::CheckBundleMetrics>(text);
  RoundTrip<apiclient::Check>(text);
  RoundTrip<apiclient::Broker>(text);
  RoundTrip<apiclient::Metric>(text);
  ListOf<apiclient::CheckBundle>(text);
  ListOf<apiclient::Broker>(text);
  return 0;
}
