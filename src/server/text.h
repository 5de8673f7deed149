// Unicode text rules on ICU. Inputs are UTF-8; outputs are valid UTF-8.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelmo {

// The first ill-formed sequence of a UTF-8 text.
struct Utf8Fault {
  std::size_t index = 0;   // where it starts; every byte before it is well-formed
  std::size_t length = 0;  // its bytes that could begin a well-formed sequence (at least 1)
  bool truncated = false;  // the text ends after them, not a byte that breaks the sequence
};
// None when the bytes are well-formed UTF-8 (no surrogates, no overlongs, nothing past
// U+10FFFF). Runs of ASCII are stepped over eight bytes at a time.
std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes);
// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);
// Decodes UTF-8, putting U+FFFD in place of every invalid sequence.
std::string decode_utf8_lossy(std::string_view bytes);
// Removes Unicode White_Space from both ends.
std::string trim_unicode(std::string_view text);
// The full Unicode lower-case mapping ("İ" -> "i̇", "ẞ" -> "ß").
std::string to_lower_unicode(std::string_view text);
// The first `count` Unicode scalar values of the text.
std::string take_chars(std::string_view text, std::size_t count);

// ASCII-only rules, the same in every locale (the desktop's Qt application sets one).
constexpr int ascii_lower(int c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);
// The value of a hex digit, or -1.
constexpr int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Every "%" followed by two hex digits becomes that byte; with `plus_as_space`, as in a form
// field, "+" becomes a space first. Other bytes are kept, so the result may not be UTF-8.
std::string percent_decode(std::string_view input, bool plus_as_space = false);

}  // namespace kelmo
