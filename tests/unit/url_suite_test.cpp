// Every case of the web-platform-tests URL suite that has no base URL.
#include "server/url.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace kelmo {
namespace {

using json = nlohmann::json;

json read_json(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return json::parse(text.str(), nullptr, false);
}

TEST(UrlSuite, EveryNullBaseCasePasses) {
  const json suite = read_json(KELMO_SOURCE_DIR "/tests/data/url/urltestdata.json");
  const json exclusions = read_json(KELMO_SOURCE_DIR "/tests/data/url/icu-exclusions.json");
  ASSERT_TRUE(suite.is_array());
  ASSERT_TRUE(exclusions.is_array());
  std::set<std::string> excluded;
  for (const auto& entry : exclusions) {
    ASSERT_TRUE(entry.is_object() && entry.value("input", json()).is_string() &&
                entry.value("reason", json()).is_string())
        << entry.dump();
    excluded.insert(entry["input"].get<std::string>());
  }

  std::size_t ran = 0;
  std::set<std::string> excluded_seen;
  for (const auto& test : suite) {
    if (!test.is_object() || !test.contains("base") || !test["base"].is_null()) continue;
    const std::string input = test["input"].get<std::string>();
    if (excluded.count(input)) {
      excluded_seen.insert(input);
      continue;
    }
    ++ran;
    const auto url = parse_url(input);
    if (test.value("failure", false)) {
      EXPECT_FALSE(url.has_value()) << "should fail: " << input << " gave " << url->href;
      continue;
    }
    if (!url) {
      ADD_FAILURE() << "should parse: " << input;
      continue;
    }
    EXPECT_EQ(url->href, test["href"].get<std::string>()) << input;
    EXPECT_EQ(url->scheme + ":", test["protocol"].get<std::string>()) << input;
    EXPECT_EQ(url->path, test["pathname"].get<std::string>()) << input;
    // The other parts of the record, as the suite's getters show them.
    const auto optional_part = [](const std::optional<std::string>& part, const char* prefix) {
      return part && !part->empty() ? prefix + *part : std::string();
    };
    EXPECT_EQ(url->username, test["username"].get<std::string>()) << input;
    EXPECT_EQ(url->password, test["password"].get<std::string>()) << input;
    EXPECT_EQ(url->host.value_or(""), test["hostname"].get<std::string>()) << input;
    EXPECT_EQ(url->port ? std::to_string(*url->port) : "", test["port"].get<std::string>()) << input;
    EXPECT_EQ(optional_part(url->query, "?"), test["search"].get<std::string>()) << input;
    EXPECT_EQ(optional_part(url->fragment, "#"), test["hash"].get<std::string>()) << input;
  }
  // A stale exclusion would hide nothing and should go.
  EXPECT_EQ(excluded_seen, excluded);
  EXPECT_GT(ran, 0u);
}

}  // namespace
}  // namespace kelmo
