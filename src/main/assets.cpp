#include "main/assets.h"

#include <brotli/decode.h>

#include <memory>

namespace kelmo {

namespace {

constexpr std::string_view INDEX_KEY = "/index.html";

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

const AssetEntry* find_asset(const AssetTable& table, std::string_view key) {
  for (const AssetEntry& entry : table.entries)
    if (entry.key == key) return &entry;
  return nullptr;
}

const AssetEntry* lookup_asset(const AssetTable& table, std::string_view path) {
  if (path.empty() || path == "/") return find_asset(table, INDEX_KEY);
  std::string key(path);
  if (const AssetEntry* e = find_asset(table, key)) return e;
  if (const AssetEntry* e = find_asset(table, key + ".html")) return e;
  if (const AssetEntry* e = find_asset(table, key.append(INDEX_KEY))) return e;
  return find_asset(table, INDEX_KEY);
}

std::optional<std::string> decompress_asset(const AssetEntry& entry) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::string plain;
  const std::uint8_t* next_in = entry.compressed.data();
  size_t available_in = entry.compressed.size();
  for (;;) {
    std::uint8_t chunk[16384];
    std::uint8_t* next_out = chunk;
    size_t available_out = sizeof chunk;
    BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    plain.append(reinterpret_cast<const char*>(chunk), sizeof chunk - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return available_in == 0 ? std::optional(plain) : std::nullopt;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // an error, or a stream that ends early
  }
}

std::string_view content_type_for(std::string_view key) {
  if (ends_with(key, ".html")) return "text/html; charset=utf-8";
  if (ends_with(key, ".js")) return "text/javascript; charset=utf-8";
  if (ends_with(key, ".css")) return "text/css; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace kelmo
