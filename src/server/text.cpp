#include "server/text.h"

#include <cstdint>
#include <cstring>
#include <memory>

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

namespace kelmo {

namespace {

constexpr char REPLACEMENT_CHARACTER[] = "\xEF\xBF\xBD";

// Calls `fn(code_point, begin, end)` for every code point; an invalid sequence (its maximal
// subpart, as ICU's U8_NEXT delimits it) arrives as a negative code point.
template <typename Fn>
void for_each_code_point(std::string_view text, Fn&& fn) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t offset = 0;
  while (offset < length) {
    const std::int32_t begin = offset;
    UChar32 c;
    U8_NEXT(bytes, offset, length, c);
    if (!fn(c, static_cast<std::size_t>(begin), static_cast<std::size_t>(offset))) return;
  }
}

// The length of the leading run of ASCII bytes, eight at a time.
std::size_t ascii_prefix_length(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (word & 0x8080808080808080ull) break;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

// Lower-cases ASCII text eight bytes at a time: a byte gets 0x20 when it lies in "A".."Z".
void lower_ascii(std::string& text) {
  constexpr std::uint64_t ONES = 0x0101010101010101ull;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    const std::uint64_t at_least_a = word + (0x80 - 'A') * ONES;  // high bit where byte >= 'A'
    const std::uint64_t above_z = word + (0x7F - 'Z') * ONES;     // high bit where byte > 'Z'
    word |= ((at_least_a & ~above_z) & (0x80 * ONES)) >> 2;
    std::memcpy(text.data() + i, &word, 8);
  }
  for (; i < text.size(); ++i)
    if (text[i] >= 'A' && text[i] <= 'Z') text[i] = static_cast<char>(text[i] + ('a' - 'A'));
}

// The text itself when it is valid UTF-8, else its lossy decoding in `repaired`.
std::string_view valid_utf8(std::string_view text, std::string& repaired) {
  if (is_valid_utf8(text)) return text;
  repaired = decode_utf8_lossy(text);
  return repaired;
}

const UCaseMap* root_case_map() {
  // The root locale gives the language-neutral full mapping (SpecialCasing without Turkic rules).
  static const UCaseMap* const map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* made = ucasemap_open("", 0, &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return map;
}

}  // namespace

std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes) {
  // The well-formed byte sequences of the Unicode Standard (table 3-7), with an ASCII fast path.
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t size = bytes.size();
  const auto continuation = [&](std::size_t at, std::uint8_t low = 0x80, std::uint8_t high = 0xBF) {
    return at < size && data[at] >= low && data[at] <= high;
  };
  // The sequence at `at` breaks after its first `length` bytes.
  const auto fault = [&](std::size_t at, std::size_t length) {
    return Utf8Fault{at, length, at + length >= size};
  };
  for (std::size_t i = 0; i < size;) {
    if (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, data + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (data[i] < 0x80) {
      ++i;
      continue;
    }
    // Only the second byte's range depends on the lead.
    const std::uint8_t lead = data[i];
    if (lead >= 0xC2 && lead <= 0xDF) {
      if (!continuation(i + 1)) return fault(i, 1);
      i += 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      const std::uint8_t low = lead == 0xE0 ? 0xA0 : 0x80;   // overlong below U+0800
      const std::uint8_t high = lead == 0xED ? 0x9F : 0xBF;  // surrogates
      if (!continuation(i + 1, low, high)) return fault(i, 1);
      if (!continuation(i + 2)) return fault(i, 2);
      i += 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      const std::uint8_t low = lead == 0xF0 ? 0x90 : 0x80;   // overlong below U+10000
      const std::uint8_t high = lead == 0xF4 ? 0x8F : 0xBF;  // past U+10FFFF
      if (!continuation(i + 1, low, high)) return fault(i, 1);
      if (!continuation(i + 2)) return fault(i, 2);
      if (!continuation(i + 3)) return fault(i, 3);
      i += 4;
    } else {
      return Utf8Fault{i, 1, false};
    }
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view bytes) { return !first_utf8_fault(bytes); }

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for_each_code_point(bytes, [&](UChar32 c, std::size_t begin, std::size_t end) {
    if (c < 0)
      out += REPLACEMENT_CHARACTER;
    else
      out.append(bytes.substr(begin, end - begin));
    return true;
  });
  return out;
}

std::string trim_unicode(std::string_view text) {
  std::string repaired;
  const std::string_view valid = valid_utf8(text, repaired);
  // Only the ends are looked at, so the cost is one validation and one copy.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(valid.data());
  const auto length = static_cast<std::int32_t>(valid.size());
  std::int32_t first = 0;
  while (first < length) {
    std::int32_t next = first;
    UChar32 c;
    U8_NEXT_UNSAFE(bytes, next, c);
    if (!u_isUWhiteSpace(c)) break;
    first = next;
  }
  std::int32_t last = length;
  while (last > first) {
    std::int32_t previous = last;
    UChar32 c;
    U8_PREV_UNSAFE(bytes, previous, c);
    if (!u_isUWhiteSpace(c)) break;
    last = previous;
  }
  return std::string(valid.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first)));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  lower_ascii(out);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return ascii_lower(static_cast<unsigned char>(x)) == ascii_lower(static_cast<unsigned char>(y));
  });
}

std::string percent_decode(std::string_view input, bool plus_as_space) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    const char c = input[i];
    if (c == '%' && i + 2 < input.size() && hex_value(static_cast<unsigned char>(input[i + 1])) >= 0 &&
        hex_value(static_cast<unsigned char>(input[i + 2])) >= 0) {
      out += static_cast<char>(hex_value(static_cast<unsigned char>(input[i + 1])) * 16 +
                               hex_value(static_cast<unsigned char>(input[i + 2])));
      i += 2;
    } else {
      out += plus_as_space && c == '+' ? ' ' : c;
    }
  }
  return out;
}

std::string to_lower_unicode(std::string_view text) {
  if (ascii_prefix_length(text) == text.size()) return ascii_lower(text);
  std::string repaired;
  const std::string_view valid = valid_utf8(text, repaired);
  const UCaseMap* map = root_case_map();
  if (!map) return std::string(valid);
  UErrorCode status = U_ZERO_ERROR;
  const auto length = static_cast<std::int32_t>(valid.size());
  std::string out(valid.size(), '\0');
  std::int32_t needed = ucasemap_utf8ToLower(map, out.data(), static_cast<std::int32_t>(out.size()),
                                             valid.data(), length, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.assign(static_cast<std::size_t>(needed), '\0');
    needed = ucasemap_utf8ToLower(map, out.data(), needed, valid.data(), length, &status);
  }
  if (U_FAILURE(status)) return std::string(valid);
  out.resize(static_cast<std::size_t>(needed));
  return out;
}

std::string take_chars(std::string_view text, std::size_t count) {
  std::string repaired;
  const std::string_view valid = valid_utf8(text, repaired);
  std::size_t taken = 0;
  std::size_t cut = valid.size();
  for_each_code_point(valid, [&](UChar32, std::size_t begin, std::size_t) {
    if (taken == count) {
      cut = begin;
      return false;
    }
    ++taken;
    return true;
  });
  return std::string(valid.substr(0, cut));
}

}  // namespace kelmo
