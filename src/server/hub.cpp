#include "server/hub.h"

#include <chrono>

namespace kelmo {

Profile* find_profile(std::vector<Profile>& profiles, std::string_view id) {
  for (Profile& p : profiles)
    if (p.id == id) return &p;
  return nullptr;
}

const Profile* find_profile(const std::vector<Profile>& profiles, std::string_view id) {
  for (const Profile& p : profiles)
    if (p.id == id) return &p;
  return nullptr;
}

json profile_to_json(const Profile& p) {
  return json{{"id", p.id},           {"name", p.name},     {"version", p.version},
              {"legacy", p.legacy},   {"connected", p.connected}, {"since", p.since},
              {"received", p.received}, {"avgMs", p.avg_ms}};
}

std::uint64_t now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::string to_compact_text(const json& value) {
  // Every string the relay writes is valid UTF-8 already; replace guards against a slip.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace kelmo
