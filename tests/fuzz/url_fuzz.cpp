// One link as the drop doors judge it: the URL parser, the two link tests and the duplicate
// filter's key. A URL that parses must parse again from its own serialisation to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/extension_protocol.h"
#include "server/links.h"
#include "server/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const auto url = kelmo::parse_url(input)) {
    const auto again = kelmo::parse_url(url->href);
    if (!again || again->href != url->href) std::abort();
  }
  kelmo::is_web_url(input);
  kelmo::is_media_url(input);
  kelmo::url_key(input);
  return 0;
}
