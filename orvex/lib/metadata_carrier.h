// The carrier through which a tracer writes and reads span context in a call's
// outgoing gRPC metadata.
#pragma once

#include <opentracing/propagation.h>

#include <map>
#include <string>

namespace orvex {

class MetadataReaderWriter final : public opentracing::HTTPHeadersWriter, public opentracing::HTTPHeadersReader {
 public:
  explicit MetadataReaderWriter(std::multimap<std::string, std::string>* md) : md_(md) {}

  // Lower-cases the key and appends the value to that key's list.
  opentracing::expected<void> Set(opentracing::string_view key, opentracing::string_view value) const override {
    std::string k(key.data(), key.size());
    for (char& c : k) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    md_->emplace(std::move(k), std::string(value.data(), value.size()));
    return {};
  }

  // Calls f for every value of every key, stopping at (and returning) its first failure.
  opentracing::expected<void> ForeachKey(
      std::function<opentracing::expected<void>(opentracing::string_view, opentracing::string_view)> f)
      const override {
    for (const auto& [k, v] : *md_) {
      auto r = f(k, v);
      if (!r) return r;
    }
    return {};
  }

 private:
  std::multimap<std::string, std::string>* md_;
};

}  // namespace orvex
