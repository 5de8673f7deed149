// The `AssetTable`: the page's six web files, compiled in as brotli streams by kelmo-embed,
// and the rules by which the window's scheme serves them. Nothing is read from disk at run
// time; a file is decompressed each time it is served.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelmo {

struct AssetEntry {
  std::string_view key;  // "/" and the file name, e.g. "/index.html"
  std::span<const std::uint8_t> compressed;
};

struct AssetTable {
  std::span<const AssetEntry> entries;
};

// The table generated from ui/ at build time.
const AssetTable& embedded_assets();

const AssetEntry* find_asset(const AssetTable& table, std::string_view key);

// The entry served for a request path: "/" gives "/index.html"; otherwise the path itself,
// then with ".html", then with "/index.html" appended, and finally "/index.html". Null only
// when the table holds no page at all.
const AssetEntry* lookup_asset(const AssetTable& table, std::string_view path);

// The plain bytes of an entry; none when its stream is damaged.
std::optional<std::string> decompress_asset(const AssetEntry& entry);

// HTML, JavaScript or CSS (UTF-8) by the key's extension; anything else is plain bytes.
std::string_view content_type_for(std::string_view key);

}  // namespace kelmo
