// Fuzzes the readers of outside input: the binary form and the JSON string form. What
// they accept must write back to a form that reads as an equal histogram.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "llhist/histogram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto h = llhist::Histogram::Deserialize(in)) {
    std::string out;
    if (!h->Serialize(out)) std::abort();
    auto again = llhist::Histogram::Deserialize(out);
    if (!again || !again->Equals(*h)) std::abort();
    (void)h->DecStrings();
    (void)h->ValueAtQuantile(0.5);
  }

  llhist::Histogram receiver;
  if (receiver.UnmarshalJSON(in)) {
    auto json = receiver.MarshalJSON();
    llhist::Histogram again;
    if (!json || !again.UnmarshalJSON(*json) || !again.Equals(receiver)) std::abort();
  }
  return 0;
}
