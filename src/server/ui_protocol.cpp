/*
 * Carries out the window protocol on the locked hub state. A frame's action name selects snapshot,
 * launch, test, rename, identify or forget; frames with any other name, or with none, are ignored.
 * Replies go to the sending client's queued sender, and broadcasts go to every window or to one
 * profile through the sending helpers, so nothing here waits. Only "launch" is prepared before the
 * lock, by judging its link.
 */
#include "server/ui_protocol.h"

#include <algorithm>

#include "server/binding.h"
#include "server/drops.h"
#include "server/sending.h"
#include "server/links.h"
#include "server/profile_file.h"

namespace kelmo {

namespace {

// A further key of an action: its string, or "" when missing or not a string.
std::string string_or_empty(const json& message, const char* key) {
  // A value that is not a string, such as a number, gives "" just as a missing key does.
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::shared_ptr<const std::string> shared_text(const json& event) {
  return std::make_shared<const std::string>(to_compact_text(event));
}

void send_snapshot(HubState& state, ConnectionId client) {
  auto it = state.ui_clients.find(client);
  // A client that has already closed gets nothing, and no texts are built for it.
  if (it == state.ui_clients.end()) return;
  std::vector<std::shared_ptr<const std::string>> texts;
  // Exactly two status events, one per profile and one per recent drop, so the vector never
  // reallocates.
  texts.reserve(2 + state.profiles.size() + state.recent_drops.size());
  texts.push_back(shared_text(json{{"type", "server"}, {"status", "listening"}, {"port", state.listen_port}}));
  texts.push_back(
      shared_text(json{{"type", "larkbell"}, {"status", larkbell_status_text(state.larkbell_status)}}));
  for (const Profile& profile : state.profiles)
    texts.push_back(shared_text(json{{"type", "profile"}, {"profile", profile_to_json(profile)}}));
  append_replay_drops(state.recent_drops.begin(), state.recent_drops.end(), texts);
  it->second.send_snapshot(std::move(texts));
}

void launch(HubState& state, ConnectionId client, const std::string& url, const LinkVerdict& verdict) {
  // A non-web link gets the invalid notice and a media link the media notice; only a web,
  // non-media link is dispatched as a manual drop, and one that reaches nobody brings the nobody
  // notice.
  if (!verdict.web) return send_notice(state, client, NOTICE_INVALID_LINK);
  if (verdict.media) return send_notice(state, client, NOTICE_MEDIA_LINK);
  if (dispatch_drop(state, DropKind::manual, url, std::nullopt) == 0)
    send_notice(state, client, NOTICE_LAUNCH_REACHED_NOBODY);
}

void identify(HubState& state, const std::string& profile_id) {
  const Profile* profile = find_profile(state.profiles, profile_id);
  // IDENTIFY is sent even when the id names no known profile, with an empty name.
  send_to_profile(state, profile_id,
                  json{{"action", "IDENTIFY"}, {"name", profile ? profile->name : std::string()}});
}

void forget(HubState& state, const std::string& profile_id) {
  const Profile* profile = find_profile(state.profiles, profile_id);
  // An unknown or still-connected profile is left alone; otherwise it is removed, the file is
  // saved, and every window is told to drop it.
  if (!profile || profile->connected) return;
  state.profiles.erase_if([&](const Profile& p) { return p.id == profile_id; });
  save_profiles(state);
  broadcast_to_ui(state.ui_clients, json{{"type", "profile-remove"}, {"id", profile_id}});
}

}  // namespace

ConnectionId open_ui_client(HubState& state, SocketSender sender) {
  // The counter is bumped before use, so it always holds the last id handed out.
  const ConnectionId id = ++state.next_client_id;
  state.ui_clients.emplace(id, std::move(sender));
  return id;
}

namespace {

// The action's name, or null when the message has none.
const std::string* action_of(const json& message) {
  if (!message.is_object()) return nullptr;
  auto field = message.find("action");
  if (field == message.end() || !field->is_string()) return nullptr;
  // The pointer refers into `message` and is valid only while that json stays unchanged.
  return &field->get_ref<const std::string&>();
}

}  // namespace

UiPrepared prepare_ui_action(const json& message) {
  UiPrepared prepared;
  const std::string* action = action_of(message);
  // Every other action keeps the default-constructed verdict, which only `launch` reads.
  if (action && *action == "launch") prepared.link = judge_link(string_or_empty(message, "url"));
  return prepared;
}

void handle_ui_action(HubState& state, ConnectionId client, const json& message) {
  // Prepares and handles in one call, so here the link is judged under whatever lock the caller
  // holds.
  handle_ui_action(state, client, message, prepare_ui_action(message));
}

void handle_ui_action(HubState& state, ConnectionId client, const json& message,
                      const UiPrepared& prepared) {
  const std::string* action_name = action_of(message);
  // A non-object, or a frame without a string "action", is dropped without a reply.
  if (!action_name) return;
  const std::string& action = *action_name;

  if (action == "snapshot") {
    send_snapshot(state, client);
  } else if (action == "launch") {
    launch(state, client, string_or_empty(message, "url"), prepared.link);
  } else if (action == "test") {
    // A test drop carries neither a link nor a profile; when it reaches nobody, only the sender is
    // told.
    if (dispatch_drop(state, DropKind::test, std::nullopt, std::nullopt) == 0)
      send_notice(state, client, NOTICE_TEST_REACHED_NOBODY);
  } else if (action == "rename") {
    // A missing "id" or "name" is passed on as "".
    rename_profile(state, string_or_empty(message, "id"), string_or_empty(message, "name"));
  } else if (action == "identify") {
    identify(state, string_or_empty(message, "id"));
  } else if (action == "forget") {
    forget(state, string_or_empty(message, "id"));
  }
}

// Erasing an unknown id does nothing, so closing twice is harmless.
void close_ui_client(HubState& state, ConnectionId client) { state.ui_clients.erase(client); }

void send_notice(HubState& state, ConnectionId client, std::string_view text) {
  auto it = state.ui_clients.find(client);
  if (it == state.ui_clients.end()) return;
  // Only the sender's own queue gets the notice; other windows see nothing.
  it->second.send_text(to_compact_text(json{{"type", "notice"}, {"text", text}, {"error", true}}));
}

json replay_event(const DropRecord& record) {
  return json{{"type", "drop"}, {"drop", record.to_json()}, {"replay", true}};
}

void append_replay_drops(RecentDrops::const_iterator first, RecentDrops::const_iterator last,
                         std::vector<std::shared_ptr<const std::string>>& texts) {
  // A record's text is serialised once per change, not once per snapshot and window: links
  // may be megabytes long, and this runs under the hub lock.
  while (last != first) {
    --last;
    texts.push_back(
        last->replay_text([](const DropRecord& record) { return to_compact_text(replay_event(record)); }));
  }
}

}  // namespace kelmo
