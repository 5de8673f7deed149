/*
 * Runs the depth-bounded SAX builder over the text, returning discarded on any failure.
 */
#include "server/json_parse.h"

namespace kelmo {

json parse_json(std::string_view text) {
  json result;
  BoundedJsonBuilder builder(result);
  if (!sax_parse_json(text, builder)) return json(json::value_t::discarded);
  return result;
}

}  // namespace kelmo
