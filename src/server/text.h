// Unicode text rules on ICU. Inputs are UTF-8; outputs are valid UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelmo {

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs).
bool is_valid_utf8(std::string_view bytes);
// Decodes UTF-8, putting U+FFFD in place of every invalid sequence.
std::string decode_utf8_lossy(std::string_view bytes);
// Removes Unicode White_Space from both ends.
std::string trim_unicode(std::string_view text);
// The full Unicode lower-case mapping ("İ" -> "i̇", "ẞ" -> "ß").
std::string to_lower_unicode(std::string_view text);
// The first `count` Unicode scalar values of the text.
std::string take_chars(std::string_view text, std::size_t count);

}  // namespace kelmo
