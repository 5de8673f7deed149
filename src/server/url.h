// An absolute-URL parser that follows the WHATWG URL Standard (no base URL). No global state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelmo {

struct Url {
  std::string scheme;    // lower-cased, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialised host, none for a URL without one
  std::optional<std::uint16_t> port;
  std::string path;      // serialised path (opaque or "/"-joined segments)
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  std::string href;      // the whole serialised URL
};

// Parses `input` (UTF-8; invalid sequences count as U+FFFD) as an absolute URL; none on failure.
// One pass over the bytes, linear in the input's length.
std::optional<Url> parse_url(std::string_view input);

}  // namespace kelmo
