#include "server/links.h"

#include <array>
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

}  // namespace

bool is_web_url(std::string_view text) {
  const auto url = parse_url(text);
  return url && (url->scheme == "http" || url->scheme == "https");
}

bool is_media_url(std::string_view text) {
  const std::string trimmed = trim_unicode(text);
  if (const auto url = parse_url(trimmed)) return is_media_path(to_lower_unicode(url->path));
  return is_media_text(to_lower_unicode(trimmed));
}

std::string url_key(std::string_view url) {
  std::string key = to_lower_unicode(trim_unicode(url));
  key = key.substr(0, key.find('#'));
  return key.substr(0, key.find('?'));
}

}  // namespace kelmo
