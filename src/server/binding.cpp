#include "server/binding.h"

#include <algorithm>

#include "server/sending.h"
#include "server/profile_file.h"
#include "server/text.h"

namespace kelmo {

namespace {

// A connection bound again to another id would otherwise leave its earlier profile marked
// connected, with no socket behind it, and counted as a drop target for good.
void release_earlier_binding(HubState& state, ConnectionId id, const std::string& new_profile_id) {
  auto conn = state.connections.find(id);
  if (conn == state.connections.end() || !conn->second.profile_id) return;
  const std::string earlier = *conn->second.profile_id;
  if (earlier == new_profile_id) return;
  auto binding = state.connection_by_profile.find(earlier);
  if (binding == state.connection_by_profile.end() || binding->second != id) return;
  state.connection_by_profile.erase(binding);
  release_profile(state, earlier);
}

}  // namespace

void bind_profile(HubState& state, ConnectionId id, Profile profile) {
  release_earlier_binding(state, id, profile.id);

  // An older connection of the same profile is told to go; its clean-up will find that the
  // binding no longer names it.
  if (auto old = state.connection_by_profile.find(profile.id);
      old != state.connection_by_profile.end() && old->second != id) {
    if (auto older = state.connections.find(old->second); older != state.connections.end())
      older->second.sender.send_close();
  }
  if (auto conn = state.connections.find(id); conn != state.connections.end())
    conn->second.profile_id = profile.id;
  state.connection_by_profile[profile.id] = id;

  profile.connected = true;
  profile.since = now_ms();
  const std::string profile_id = profile.id;
  const bool legacy = profile.legacy;
  const std::string name = profile.name;
  if (Profile* stored = find_profile(state.profiles, profile_id))
    *stored = std::move(profile);
  else
    state.profiles.push_back(std::move(profile));

  if (!legacy) {
    save_profiles(state);
    send_to_connection(state, id, json{{"action", "NAME"}, {"name", name}});
  }
  publish_profile(state, profile_id);
  broadcast_peers(state);
  if (state.larkbell_status == LarkbellStatus::connected)
    send_to_connection(state, id,
                       json{{"action", "LARKBELL_SYNC_STATUS"},
                            {"status", larkbell_status_text(state.larkbell_status)}});
}

void assign_legacy_identity(HubState& state, ConnectionId id) {
  auto conn = state.connections.find(id);
  if (conn == state.connections.end() || conn->second.profile_id) return;
  const std::string n = std::to_string(++state.legacy_counter);
  Profile legacy;
  legacy.id = "legacy-" + state.run_id + "-" + n;
  legacy.name = "Chrome #" + n;
  legacy.version = std::string(LEGACY_VERSION_TEXT);
  legacy.legacy = true;
  bind_profile(state, id, std::move(legacy));
}

void rename_profile(HubState& state, std::string_view profile_id, std::string_view raw_name) {
  const std::string name = take_chars(trim_unicode(raw_name), PROFILE_NAME_MAX_CHARS);
  if (name.empty()) return;
  Profile* profile = find_profile(state.profiles, profile_id);
  if (!profile) return;
  profile->name = name;
  if (!profile->legacy) {
    save_profiles(state);
    send_to_profile(state, profile_id, json{{"action", "NAME"}, {"name", name}});
  }
  publish_profile(state, profile_id);
}

void release_profile(HubState& state, const std::string& profile_id) {
  Profile* profile = find_profile(state.profiles, profile_id);
  if (profile && profile->legacy) {
    state.profiles.erase_if([&](const Profile& p) { return p.id == profile_id; });
    broadcast_to_ui(state.ui_clients, json{{"type", "profile-remove"}, {"id", profile_id}});
    return;
  }
  if (profile) {
    profile->connected = false;
    profile->since = now_ms();
  }
  save_profiles(state);
  publish_profile(state, profile_id);
}

}  // namespace kelmo
