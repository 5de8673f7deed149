#include "server/text.h"

#include <cstdint>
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

// The text itself when it is valid UTF-8, else its lossy decoding.
std::string valid_utf8(std::string_view text) {
  return is_valid_utf8(text) ? std::string(text) : decode_utf8_lossy(text);
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  bool valid = true;
  for_each_code_point(bytes, [&](UChar32 c, std::size_t, std::size_t) {
    valid = c >= 0;
    return valid;
  });
  return valid;
}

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
  const std::string valid = valid_utf8(text);
  std::size_t first = valid.size();
  std::size_t last = 0;
  for_each_code_point(valid, [&](UChar32 c, std::size_t begin, std::size_t end) {
    if (!u_isUWhiteSpace(c)) {
      if (first == valid.size()) first = begin;
      last = end;
    }
    return true;
  });
  if (first >= last) return {};
  return valid.substr(first, last - first);
}

std::string to_lower_unicode(std::string_view text) {
  const std::string valid = valid_utf8(text);
  if (valid.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  // The root locale gives the language-neutral full mapping (SpecialCasing without Turkic rules).
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status),
                                                           &ucasemap_close);
  if (U_FAILURE(status)) return valid;
  const auto length = static_cast<std::int32_t>(valid.size());
  std::string out(valid.size(), '\0');
  std::int32_t needed = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<std::int32_t>(out.size()),
                                             valid.data(), length, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.assign(static_cast<std::size_t>(needed), '\0');
    needed = ucasemap_utf8ToLower(map.get(), out.data(), needed, valid.data(), length, &status);
  }
  if (U_FAILURE(status)) return valid;
  out.resize(static_cast<std::size_t>(needed));
  return out;
}

std::string take_chars(std::string_view text, std::size_t count) {
  const std::string valid = valid_utf8(text);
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
  return valid.substr(0, cut);
}

}  // namespace kelmo
