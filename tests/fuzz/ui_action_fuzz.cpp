// Actions from the window, one per line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_hub.h"

// Feeds each input line that parses as JSON to the window client's action handler, on a fresh hub
// built per input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kelmo::fuzzing::FuzzHub hub;
  hub.each_frame({reinterpret_cast<const char*>(data), size}, [&](const kelmo::json& frame) {
    kelmo::handle_ui_action(hub.state, hub.window, frame);
  });
  return 0;
}
