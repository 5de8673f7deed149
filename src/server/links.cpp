#include "server/links.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "server/text.h"
#include "server/url.h"

namespace kelmo {

namespace {

// Image and media file extensions, in the order they are tried.
constexpr std::array<std::string_view, 10> MEDIA_EXTENSIONS = {
    ".jpg", ".jpeg", ".png", ".webp", ".gif", ".svg", ".bmp", ".ico", ".tiff", ".avif"};

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool is_media_path(std::string_view path) {
  for (const auto extension : MEDIA_EXTENSIONS)
    if (path.ends_with(extension)) return true;
  // Shop image servers put the file name mid-path ("/media/products/x.jpg/resize").
  if (contains(path, "/media/") && (contains(path, "/products/") || contains(path, "/image/"))) {
    for (const auto extension : MEDIA_EXTENSIONS)
      if (contains(path, extension)) return true;
  }
  return false;
}

bool is_media_text(std::string_view text) {
  for (const auto extension : MEDIA_EXTENSIONS) {
    if (text.ends_with(extension) || contains(text, std::string(extension) + "?") ||
        contains(text, std::string(extension) + "#"))
      return true;
  }
  return false;
}

bool is_web_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// is_media_url's answer from its trimmed text and that text's parse.
bool is_media_answer(const std::optional<Url>& parsed, const std::string& trimmed) {
  if (parsed) return is_media_path(to_lower_unicode(parsed->path));
  return is_media_text(to_lower_unicode(trimmed));
}

// The key from the already trimmed link.
std::string key_of_trimmed(const std::string& trimmed) {
  std::string key = to_lower_unicode(trimmed);
  key.resize(std::min(key.find('#'), key.size()));
  key.resize(std::min(key.find('?'), key.size()));
  return key;
}

bool is_ascii_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Whether the parser sees the same input in the link and in its trimmed form: trimming took
// nothing, or only ASCII white space, which the parser strips as well. Comparing the bytes
// also tells a repaired trimmed form of invalid UTF-8 apart.
bool parses_as_trimmed(std::string_view link, const std::string& trimmed) {
  std::size_t front = 0;
  while (front < link.size() && is_ascii_white_space(link[front])) ++front;
  std::size_t back = 0;
  while (back < link.size() - front && is_ascii_white_space(link[link.size() - 1 - back])) ++back;
  return trimmed.size() + front + back == link.size() && link.substr(front, trimmed.size()) == trimmed;
}

}  // namespace

bool is_web_url(std::string_view text) {
  const auto url = parse_url(text);
  return url && is_web_scheme(url->scheme);
}

bool is_media_url(std::string_view text) {
  const std::string trimmed = trim_unicode(text);
  return is_media_answer(parse_url(trimmed), trimmed);
}

std::string url_key(std::string_view url) { return key_of_trimmed(trim_unicode(url)); }

LinkVerdict judge_link(std::string_view link) {
  LinkVerdict verdict;
  std::optional<Url> parsed = parse_url(link);
  verdict.web = parsed && is_web_scheme(parsed->scheme);
  if (!verdict.web) return verdict;
  const std::string trimmed = trim_unicode(link);
  if (!parses_as_trimmed(link, trimmed)) parsed = parse_url(trimmed);
  verdict.media = is_media_answer(parsed, trimmed);
  if (verdict.accepted()) verdict.key = key_of_trimmed(trimmed);
  return verdict;
}

}  // namespace kelmo
