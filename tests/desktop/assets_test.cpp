// The asset table: what each request path serves, and that the compiled-in files are the
// files of ui/ byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "main/assets.h"

namespace kelmo {
namespace {

// Entries need a valid pointer but no content: each points at this one byte with length zero,
// since lookups only read keys.
const std::uint8_t NO_BYTES[] = {0};
const AssetEntry ENTRIES[] = {
    {"/index.html", {NO_BYTES, 0}},
    {"/app.js", {NO_BYTES, 0}},
    {"/styles.css", {NO_BYTES, 0}},
    {"/guide.html", {NO_BYTES, 0}},
    {"/docs/index.html", {NO_BYTES, 0}},
};
const AssetTable TABLE{ENTRIES};

// The cases trace lookup_asset: "" and "/" give the page, "/guide" finds "/guide.html", "/docs"
// finds "/docs/index.html", and anything unmatched, including another letter case or a trailing
// slash, falls back to "/index.html" rather than failing.
TEST(LookupAsset, FollowsTheServingRules) {
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/app.js", "/app.js"},
      {"/styles.css", "/styles.css"},
      {"/guide", "/guide.html"},          // ".html" appended
      {"/docs", "/docs/index.html"},      // "/index.html" appended
      {"/nothing.js", "/index.html"},     // unknown: the page
      {"/APP.JS", "/index.html"},         // keys are exact
      {"/app.js/", "/index.html"},
  };
  for (const Case& c : cases) {
    const AssetEntry* entry = lookup_asset(TABLE, c.path);
    // ASSERT so that a null entry ends this case before it is dereferenced.
    ASSERT_NE(entry, nullptr) << c.path;
    EXPECT_EQ(entry->key, c.key) << c.path;
  }
}

// With no "/index.html" there is nothing to fall back on, so "/" and unknown paths give null while
// an exact key still resolves.
TEST(LookupAsset, GivesNothingWithoutAPage) {
  const AssetEntry only_script[] = {{"/app.js", {NO_BYTES, 0}}};
  EXPECT_EQ(lookup_asset(AssetTable{only_script}, "/"), nullptr);
  EXPECT_EQ(lookup_asset(AssetTable{only_script}, "/other"), nullptr);
  EXPECT_NE(lookup_asset(AssetTable{only_script}, "/app.js"), nullptr);
}

TEST(ContentType, FollowsTheExtension) {
  EXPECT_EQ(content_type_for("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_for("/kelmo-art.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for("/styles.css"), "text/css; charset=utf-8");
}

TEST(DecompressAsset, RefusesADamagedStream) {
  const std::uint8_t garbage[] = {0x1b, 0xff, 0xff, 0xff, 0x00, 0x12};
  EXPECT_FALSE(decompress_asset({"/x.js", garbage}).has_value());
  // An empty result must be an empty string, not nullopt, so empty output stays distinct from a
  // refused stream.
  const std::uint8_t empty_stream[] = {0x06};  // a valid empty stream
  EXPECT_EQ(decompress_asset({"/x.js", empty_stream}), std::string());
}

TEST(EmbeddedAssets, AreTheWebFilesByteForByte) {
  const char* names[] = {"bridge-ws.js", "kelmo-art.js", "styles.css",
                         "index.html",   "app.js",       "mock-bridge.js"};
  const std::filesystem::path ui = std::filesystem::path(KELMO_SOURCE_DIR) / "ui";
  // Counts the files found in ui/, so the size check at the end ties the table to the files on
  // disk: a file absent there must be absent from the table too.
  std::size_t present = 0;
  for (const char* name : names) {
    const AssetEntry* entry = find_asset(embedded_assets(), std::string("/") + name);
    std::ifstream in(ui / name, std::ios::binary);
    if (!in) {
      EXPECT_EQ(entry, nullptr) << name;
      continue;
    }
    ++present;
    ASSERT_NE(entry, nullptr) << name;
    ASSERT_FALSE(entry->compressed.empty());
    EXPECT_EQ(entry->compressed[0], 0x1b) << name << ": not a 22-bit window";
    // The file is read whole in binary mode, so the comparison is byte for byte with no newline
    // translation.
    std::string file(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(decompress_asset(*entry), file) << name;
  }
  EXPECT_EQ(embedded_assets().entries.size(), present) << "only the six web files go in";
}

}  // namespace
}  // namespace kelmo
