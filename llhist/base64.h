// Standard base64 (RFC 4648 section 4: the standard alphabet, "=" padding, no line
// breaks) for the histogram's portable forms.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "llhist/histogram.h"

namespace llhist::b64 {

void Append(std::string& out, std::string_view bytes);
// Fails with "illegal base64 data at input byte N" (N counted from 0).
base::Result<std::string, Error> Decode(std::string_view text);

}  // namespace llhist::b64
