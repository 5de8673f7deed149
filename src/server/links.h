// The link tests every drop entry point applies before it dispatches a link, and the
// duplicate filter's key. All are pure: run them before taking the hub lock.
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

// What the drop paths need to know of a link, as the three calls above answer it.
struct LinkVerdict {
  bool web = false;    // is_web_url of the link as received
  bool media = false;  // is_media_url of the link; judged only for a web link, else false
  std::string key;     // url_key of the link; made only for an accepted link, else empty

  bool accepted() const { return web && !media; }
};

// Judges the link with as little work as the answers allow: one parse when trimming the
// link cannot change what the parser sees.
LinkVerdict judge_link(std::string_view link);

}  // namespace kelmo
