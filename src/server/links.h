// The two link tests every drop entry point applies before it dispatches a link.
#pragma once

#include <string>
#include <string_view>

namespace kelmo {

// An absolute URL whose scheme is http or https.
bool is_web_url(std::string_view text);
// A link to an image or media file, judged by its path (or its text when it does not parse).
bool is_media_url(std::string_view text);
// The duplicate filter's key: trimmed, lower-cased, cut at the first "#" and then at "?".
std::string url_key(std::string_view url);

}  // namespace kelmo
