/*
 * Checks that parse_json accepts text nested up to 256 levels, with arrays and objects counted
 * alike along each path. Anything deeper, unclosed, malformed or followed by extra text must come
 * back discarded, and accepted text must equal what json::parse gives.
 */
#include <gtest/gtest.h>

#include "server/json_parse.h"

namespace kelmo {
namespace {

// `levels` alternating arrays and objects, the outermost an array: [{"k":[{"k":…}]}].
std::string mixed(std::size_t levels) {
  std::string text;
  // Built from the inside out: i runs from levels-1 down to 0, odd i wraps the text in an object
  // under "k" (null innermost) and even i in an array, so mixed(2) is [{"k":null}].
  for (std::size_t i = levels; i-- > 0;)
    text = i % 2 ? "{\"k\":" + (text.empty() ? "null" : text) + "}" : "[" + text + "]";
  return text;
}

TEST(ParseJson, NestingUpToTheLimitParsesAndOneLevelMoreIsInvalid) {
  const std::string arrays_at_limit = std::string(256, '[') + std::string(256, ']');
  const struct {
    const char* what;
    std::string text;
    bool valid;
  } cases[] = {
      {"arrays at the limit", arrays_at_limit, true},
      {"arrays past it", "[" + arrays_at_limit + "]", false},
      {"mixed at the limit", mixed(256), true},
      {"mixed past it", mixed(257), false},
      {"object outermost past it", "{\"a\":" + mixed(256) + "}", false},
      // Depth is counted per path, not in total.
      {"siblings each at the limit", "[" + mixed(255) + "," + mixed(255) + "]", true},
      {"scalars at the limit", "[" + std::string(254, '[') + "1,\"s\",null" + std::string(255, ']'), true},
      {"unclosed at the limit", std::string(256, '['), false},
      {"invalid text", "{\"a\":1,}", false},
      {"trailing text", "[] x", false},
  };
  for (const auto& c : cases) {
    const json value = parse_json(c.text);
    EXPECT_EQ(!value.is_discarded(), c.valid) << c.what;
    if (c.valid) { EXPECT_EQ(value, json::parse(c.text)) << c.what; }
  }
}

}  // namespace
}  // namespace kelmo
