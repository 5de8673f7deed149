// The text of profiles.json as the start-up reader sees it. Whatever it accepts, saving that
// list and reading it back must give the same list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/profile_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto profiles = kelmo::parse_profiles_text({reinterpret_cast<const char*>(data), size});
  if (!profiles) return 0;
  const std::string saved = kelmo::saved_profiles_text(*profiles);
  const auto again = kelmo::parse_profiles_text(saved);
  if (!again || kelmo::saved_profiles_text(*again) != saved) std::abort();
  return 0;
}
