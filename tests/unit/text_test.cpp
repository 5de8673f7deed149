#include "server/text.h"

#include <gtest/gtest.h>

#include <string>

namespace kelmo {
namespace {

struct Case {
  const char* input;
  const char* expected;
};

TEST(Text, TrimRemovesUnicodeWhiteSpaceAtBothEnds) {
  const Case cases[] = {
      {"  Perfil 1  ", "Perfil 1"},
      {"\t\r\n x \v\f", "x"},
      {"\u00A0Tienda\u00A0", "Tienda"},    // non-breaking space
      {"\u3000東京\u3000", "東京"},          // ideographic space
      {"\u2028\u2003a b\u0085", "a b"},     // line separator, em space, next line
      {"a\u00A0b", "a\u00A0b"},             // inner white space stays
      {"\u200Bx\u200B", "\u200Bx\u200B"},   // zero-width space is not White_Space
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.input), c.expected) << c.input;
}

TEST(Text, LowerCaseIsTheFullUnicodeMapping) {
  const Case cases[] = {
      {"HTTPS://EXAMPLE.COM/A", "https://example.com/a"},
      {"ÁÉÍÓÚ ÑÜ Ç", "áéíóú ñü ç"},
      {"İstanbul", "i\u0307stanbul"},  // dotted capital I keeps its dot as U+0307
      {"ẞ", "ß"},
      {"ß", "ß"},
      {"ΟΔΟΣ", "οδος"},                // final sigma
      {"ＡＢＣ", "ａｂｃ"},
      {"😀 Ω", "😀 ω"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower_unicode(c.input), c.expected) << c.input;
}

TEST(Text, TakeCharsCountsScalarValuesNotBytes) {
  // A name of 30 characters, four of them emoji.
  const std::string name = "Perfil 😀 de compras 🛒🛒 ñandú 🎉";
  ASSERT_EQ(take_chars(name, 30), name);
  ASSERT_NE(take_chars(name, 29), name);
  EXPECT_EQ(take_chars(name, 24), "Perfil 😀 de compras 🛒🛒 ñ");
  EXPECT_EQ(take_chars("añb", 2), "añ");
  EXPECT_EQ(take_chars("abc", 24), "abc");
  EXPECT_EQ(take_chars("abc", 0), "");
}

TEST(Text, InvalidUtf8IsRejectedOrReplaced) {
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "café"},
      {"a\xFF" "b", "a\uFFFDb"},
      {"\xC3", "\uFFFD"},                    // truncated sequence
      {"\xC0\xAF", "\uFFFD\uFFFD"},          // overlong
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"\xF0\x9F\x98", "\uFFFD"},            // maximal subpart of a truncated emoji
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\x80", "\uFFFD"},                    // lone continuation byte
      {"\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD"},  // overlong, 3 bytes
      {"\xF0\x80\x80\xAF", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // overlong, 4 bytes
      {"\xF5\x80", "\uFFFD\uFFFD"},          // no such lead byte
      {"\xE2\x82x", "\uFFFDx"},               // cut short before more text
      // The last scalar values before each excluded range, and a run of ASCII long enough for
      // the eight-byte steps on both sides of a sequence.
      {"\xED\x9F\xBF \xF4\x8F\xBF\xBF \xEF\xBF\xBF", "\uD7FF \U0010FFFF \uFFFF"},
      {"abcdefghij\xC3\xA9klmnopqrstu", "abcdefghijéklmnopqrstu"},
      {"abcdefghijklmnop\xFF", "abcdefghijklmnop\uFFFD"},
  };
  for (const auto& c : cases) {
    const std::string input = c.input;
    EXPECT_EQ(decode_utf8_lossy(input), c.expected) << input;
    EXPECT_EQ(is_valid_utf8(input), input == c.expected) << input;
  }
  // The other rules never emit invalid UTF-8.
  EXPECT_EQ(trim_unicode(" \xFF "), "\uFFFD");
  EXPECT_EQ(to_lower_unicode("A\xFF"), "a\uFFFD");
  EXPECT_EQ(take_chars("\xFF\xFE", 1), "\uFFFD");
}

}  // namespace
}  // namespace kelmo
