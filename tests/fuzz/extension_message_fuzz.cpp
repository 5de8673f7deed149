// Frames from the extension that received the fixture's drop, one per line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_hub.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kelmo::fuzzing::FuzzHub hub;
  std::uint64_t now = kelmo::fuzzing::START_MS;
  hub.each_frame({reinterpret_cast<const char*>(data), size}, [&](const kelmo::json& frame) {
    kelmo::handle_extension_message(hub.state, hub.target, frame, now += 1000);
  });
  return 0;
}
