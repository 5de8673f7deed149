// Parsing JSON text that nobody vouches for. A value nested deeper than `JSON_DEPTH_LIMIT`
// counts as invalid: copying, comparing or dumping a deep value recurses, so such a text is
// refused while it is parsed, before any deep value exists.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelmo {

using json = nlohmann::json;

// Levels of arrays and objects, the outermost counting as one. Far beyond any real message.
inline constexpr std::size_t JSON_DEPTH_LIMIT = 256;

// The SAX handler behind `parse_json`: builds the value as nlohmann's own parser does and
// stops at the first level past the limit. Exposed for readers that watch more (keys).
class BoundedJsonBuilder {
 public:
  explicit BoundedJsonBuilder(json& result) : dom_(result, /*allow_exceptions=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(json::number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(json::number_unsigned_t value) { return dom_.number_unsigned(value); }
  bool number_float(json::number_float_t value, const json::string_t& text) {
    return dom_.number_float(value, text);
  }
  bool string(json::string_t& value) { return dom_.string(value); }
  bool binary(json::binary_t& value) { return dom_.binary(value); }
  bool start_object(std::size_t elements) { return deeper() && dom_.start_object(elements); }
  bool key(json::string_t& value) { return dom_.key(value); }
  bool end_object() { return shallower() && dom_.end_object(); }
  bool start_array(std::size_t elements) { return deeper() && dom_.start_array(elements); }
  bool end_array() { return shallower() && dom_.end_array(); }
  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) {
    return dom_.parse_error(position, last_token, ex);
  }

  std::size_t depth() const { return depth_; }

 private:
  bool deeper() { return ++depth_ <= JSON_DEPTH_LIMIT; }
  bool shallower() {
    --depth_;
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::size_t depth_ = 0;
};

// Runs `handler` (a `BoundedJsonBuilder` or a wrapper of one) over the whole text; true when
// the text is one valid JSON value within the depth limit.
template <typename Handler>
bool sax_parse_json(std::string_view text, Handler& handler) {
  return json::sax_parse(text.begin(), text.end(), &handler, json::input_format_t::json,
                         /*strict=*/true);
}

// The value of `text`, or a discarded value (`is_discarded()`) when it is not valid JSON or
// nests too deep: the same contract as `json::parse(text, nullptr, false)`.
json parse_json(std::string_view text);

}  // namespace kelmo
