// What the URL suite and the comparison with Node leave out: their inputs are valid UTF-8, and
// the parser reads bytes, so broken sequences in every part are checked here.
#include "server/url.h"

#include <gtest/gtest.h>

namespace kelmo {
namespace {

TEST(Url, InvalidUtf8CountsAsReplacementCharacters) {
  const struct {
    const char* input;
    const char* href;  // nullptr: no URL
  } cases[] = {
      {"https://x.com/a\xFF" "b?c\xC3#\xE2\x82", "https://x.com/a%EF%BF%BDb?c%EF%BF%BD#%EF%BF%BD"},
      {"https://u\xFF:p\xC3@x.com/", "https://u%EF%BF%BD:p%EF%BF%BD@x.com/"},
      {"sc:\xFF\xFE", "sc:%EF%BF%BD%EF%BF%BD"},                        // opaque path
      {"sc://h\xFF/p", "sc://h%EF%BF%BD/p"},                          // opaque host
      {"https://x.com/\xED\xA0\x80", "https://x.com/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},  // surrogate
      {"https://x.com/\xF0\x9F\x98 ?", "https://x.com/%EF%BF%BD%20?"},  // truncated emoji
      {"https://x.com/\xC3\xB1\t\n\xC3", "https://x.com/%C3%B1%EF%BF%BD"},
      {"https://a\xFF.com/", nullptr},                                 // U+FFFD is no domain code point
      {"\xFFhttps://x.com/", nullptr},
  };
  for (const auto& c : cases) {
    const auto url = parse_url(c.input);
    if (!c.href) {
      EXPECT_FALSE(url) << c.input;
      continue;
    }
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->href, c.href) << c.input;
  }
}

}  // namespace
}  // namespace kelmo
