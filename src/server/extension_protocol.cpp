#include "server/extension_protocol.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "server/binding.h"
#include "server/drops.h"
#include "server/sending.h"
#include "server/larkbell.h"
#include "server/links.h"
#include "server/profile_file.h"
#include "server/text.h"

namespace kelmo {

namespace {

// The message's value under `key` when it is a string, else null.
const std::string* string_field(const json& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::optional<std::string> bound_profile(const HubState& state, ConnectionId id) {
  auto it = state.connections.find(id);
  if (it == state.connections.end()) return std::nullopt;
  return it->second.profile_id;
}

void handle_hello(HubState& state, ConnectionId id, const json& message) {
  const std::string* profile_id = string_field(message, "profileId");
  if (!profile_id || !is_valid_profile_id(*profile_id)) {
    assign_legacy_identity(state, id);
    return;
  }
  Profile profile;
  if (const Profile* found = find_profile(state.profiles, *profile_id)) {
    profile = *found;
  } else {
    profile.id = *profile_id;
    profile.name = new_profile_name(state.profiles);
  }
  const std::string* version = string_field(message, "version");
  profile.version = version ? take_chars(*version, EXTENSION_VERSION_MAX_CHARS) : std::string();
  profile.legacy = false;
  bind_profile(state, id, std::move(profile));
}

// Forgets links older than the memory, then tells whether `key` may pass and stamps it.
// Differences are unsigned, so a stamp from the future counts as old.
bool pass_duplicate_filter(HubState& state, const std::string& key, std::uint64_t now) {
  if (!state.recent_urls.empty())
    std::erase_if(state.recent_urls, [now](const auto& entry) { return now - entry.second > URL_MEMORY_MS; });
  auto it = state.recent_urls.find(key);
  if (it != state.recent_urls.end() && now - it->second < DUPLICATE_WINDOW_MS) return false;
  state.recent_urls[key] = now;
  return true;
}

void handle_broadcast_drop(HubState& state, ConnectionId id, const json& message,
                           const LinkVerdict& link, std::uint64_t now) {
  assign_legacy_identity(state, id);
  if (!link.accepted()) return;
  if (!pass_duplicate_filter(state, link.key, now)) return;
  const std::string* url = string_field(message, "url");
  if (!url) return;
  const std::string* source = string_field(message, "source");
  DropKind kind = DropKind::profile;
  if (source && *source == "discord") kind = DropKind::larkbell;
  if (source && *source == "shortcut") kind = DropKind::shortcut;
  dispatch_drop(state, kind, *url, bound_profile(state, id));
}

void handle_drop_ack(HubState& state, ConnectionId id, const json& message, std::uint64_t now) {
  const std::optional<std::string> profile_id = bound_profile(state, id);
  if (!profile_id) return;
  const std::string* drop_id = string_field(message, "dropId");
  if (!drop_id) return;
  DropRecord* record = state.recent_drops.find(*drop_id);
  if (!record) return;
  const std::uint64_t latency = record->at <= now ? now - record->at : 0;
  if (!record->record_ack(*profile_id, latency)) return;

  if (Profile* profile = find_profile(state.profiles, *profile_id))
    profile->avg_ms = updated_avg_ms(profile->avg_ms, latency);
  if (state.ui_clients.empty()) return;
  auto result = message.find("result");
  broadcast_to_ui(state.ui_clients, json{{"type", "ack"},
                                         {"dropId", *drop_id},
                                         {"profileId", *profile_id},
                                         {"ms", latency},
                                         {"result", result != message.end() ? *result : json(nullptr)}});
  publish_profile(state, *profile_id);
}

void handle_set_name(HubState& state, ConnectionId id, const json& message) {
  const std::optional<std::string> profile_id = bound_profile(state, id);
  if (!profile_id) return;
  const std::string* name = string_field(message, "name");
  rename_profile(state, *profile_id, name ? std::string_view(*name) : std::string_view());
}

// Drops the binding of closed connection `id` when it still holds it, and with it the
// Larkbell status of its profile. A connection that another one replaced leaves the profile
// to it: false.
bool end_binding(HubState& state, ConnectionId id, const std::string& profile_id) {
  auto binding = state.connection_by_profile.find(profile_id);
  if (binding == state.connection_by_profile.end() || binding->second != id) return false;
  state.connection_by_profile.erase(binding);
  if (state.larkbell_profile_id == profile_id)
    set_larkbell_status(state, LarkbellStatus::disconnected, std::nullopt);
  return true;
}

}  // namespace

bool is_valid_profile_id(std::string_view id) {
  if (id.size() < PROFILE_ID_MIN_LEN || id.size() > PROFILE_ID_MAX_LEN) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

std::string new_profile_name(const std::vector<Profile>& profiles) {
  for (std::uint64_t n = 1;; ++n) {
    std::string name = "Perfil " + std::to_string(n);
    if (std::none_of(profiles.begin(), profiles.end(), [&](const Profile& p) { return p.name == name; }))
      return name;
  }
}

std::uint64_t updated_avg_ms(std::uint64_t old_avg, std::uint64_t latency) {
  if (old_avg == 0) return latency;
  // std::round takes halves away from zero.
  const double value = std::round(AVG_MS_OLD_WEIGHT * static_cast<double>(old_avg) +
                                  AVG_MS_NEW_WEIGHT * static_cast<double>(latency));
  if (!(value > 0)) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

ConnectionId open_extension_connection(HubState& state, SocketSender sender) {
  const ConnectionId id = ++state.next_client_id;
  state.connections.emplace(id, ExtensionConnection{std::nullopt, std::move(sender)});
  return id;
}

ExtensionPrepared prepare_extension_message(const json& message) {
  ExtensionPrepared prepared;
  if (!message.is_object()) return prepared;
  if (const std::string* type = string_field(message, "type"); type && *type == "ping") return prepared;
  const std::string* action = string_field(message, "action");
  if (!action || *action != "BROADCAST_DROP") return prepared;
  if (const std::string* url = string_field(message, "url")) prepared.link = judge_link(*url);
  return prepared;
}

ExtensionFollowUp handle_extension_message(HubState& state, ConnectionId id, const json& message) {
  return handle_extension_message(state, id, message, now_ms());
}

ExtensionFollowUp handle_extension_message(HubState& state, ConnectionId id, const json& message,
                                           std::uint64_t now) {
  return handle_extension_message(state, id, message, prepare_extension_message(message), now);
}

ExtensionFollowUp handle_extension_message(HubState& state, ConnectionId id, const json& message,
                                           const ExtensionPrepared& prepared, std::uint64_t now) {
  ExtensionFollowUp follow_up;
  if (!message.is_object()) return follow_up;
  // The keep-alive wins over any action in the same message.
  if (const std::string* type = string_field(message, "type"); type && *type == "ping") {
    send_to_connection(state, id, json{{"type", "pong"}});
    return follow_up;
  }
  const std::string* action = string_field(message, "action");
  if (!action) return follow_up;

  if (*action == "HELLO") {
    handle_hello(state, id, message);
  } else if (*action == "BROADCAST_DROP") {
    handle_broadcast_drop(state, id, message, prepared.link, now);
  } else if (*action == "LARKBELL_HEARTBEAT") {
    assign_legacy_identity(state, id);
    const LarkbellReport report = set_larkbell_status(state, LarkbellStatus::connected, bound_profile(state, id));
    if (report.connected) follow_up.larkbell_watchdog_seq = report.seq;
  } else if (*action == "LARKBELL_DISCONNECT") {
    set_larkbell_status(state, LarkbellStatus::disconnected, std::nullopt);
  } else if (*action == "DROP_ACK") {
    handle_drop_ack(state, id, message, now);
  } else if (*action == "SET_NAME") {
    handle_set_name(state, id, message);
  }
  return follow_up;
}

void legacy_grace_expired(HubState& state, ConnectionId id) { assign_legacy_identity(state, id); }

void larkbell_watchdog_expired(HubState& state, std::uint64_t seq) { larkbell_watchdog_step(state, seq); }

void close_extension_connection(HubState& state, ConnectionId id) {
  auto conn = state.connections.find(id);
  if (conn == state.connections.end()) return;
  const std::optional<std::string> profile_id = conn->second.profile_id;
  state.connections.erase(conn);
  if (!profile_id || !end_binding(state, id, *profile_id)) return;
  release_profile(state, *profile_id);
  broadcast_peers(state);
}

void close_all_connections(HubState& state) {
  // Every socket closes right after this step, so nothing is queued to any: with the window
  // clients and the connections gone first, publishing, PEERS and the Larkbell status reach
  // no one.
  state.ui_clients.clear();
  const std::unordered_map<ConnectionId, ExtensionConnection> closing = std::move(state.connections);
  state.connections.clear();
  const std::uint64_t now = now_ms();
  std::unordered_set<std::string> legacy_ids;
  bool save = false;
  for (const auto& [id, conn] : closing) {
    if (!conn.profile_id || !end_binding(state, id, *conn.profile_id)) continue;
    Profile* profile = find_profile(state.profiles, *conn.profile_id);
    if (profile && profile->legacy) {
      legacy_ids.insert(*conn.profile_id);
      continue;
    }
    if (profile) {
      profile->connected = false;
      profile->since = now;
    }
    save = true;  // as each such close saves
  }
  if (!legacy_ids.empty())
    state.profiles.erase_if([&](const Profile& p) { return legacy_ids.contains(p.id); });
  if (save) save_profiles(state);
}

}  // namespace kelmo
