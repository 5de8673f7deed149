#include "server/drops.h"

#include <vector>

#include "server/fanout.h"
#include "server/sending.h"

namespace kelmo {

std::uint64_t dispatch_drop(HubState& state, DropKind kind,
                            const std::optional<std::string>& url,
                            const std::optional<std::string>& sender_profile_id) {
  const std::string drop_id = state.run_id + "-" + std::to_string(++state.drop_counter);
  const std::uint64_t at = now_ms();
  const bool is_test = kind == DropKind::test;

  // One text for every target: the command is the same for all of them.
  json command = is_test ? json{{"action", "KELMO_TEST"}, {"dropId", drop_id}}
                         : json{{"action", "OPEN_URL"},
                                {"url", url ? json(*url) : json(nullptr)},
                                {"dropId", drop_id},
                                {"timestamp", at}};
  const auto command_text = std::make_shared<const std::string>(to_compact_text(command));

  std::vector<std::string> targets;
  targets.reserve(state.profiles.size());
  std::vector<std::string> missed;
  {
    // A wide fan-out is started by several threads at once; the window's events below,
    // outside it, wake their writers one by one.
    const FanOutScope fan_out(state.connections.size());
    for (const Profile& profile : state.profiles) {
      if (sender_profile_id && *sender_profile_id == profile.id) continue;
      auto bound = state.connection_by_profile.find(profile.id);
      if (bound == state.connection_by_profile.end() || !profile.connected) {
        missed.push_back(profile.id);
        continue;
      }
      if (is_test && profile.legacy) continue;
      // A target counts as reached once queued, even if its socket has just gone.
      if (auto conn = state.connections.find(bound->second); conn != state.connections.end())
        conn->second.sender.send_text(command_text);
      targets.push_back(profile.id);
    }
  }

  for (const std::string& id : targets)
    if (Profile* p = find_profile(state.profiles, id)) ++p->received;

  DropRecord record;
  record.id = drop_id;
  record.url = url;
  record.at = at;
  record.source_kind = kind;
  record.source_profile_id = sender_profile_id;
  record.targets = std::move(targets);
  record.missed = std::move(missed);
  record.index_targets();
  const DropRecord& recorded = state.recent_drops.push_front(std::move(record), RECENT_DROPS_LIMIT);

  // The window's events are built only when a window is there to read them.
  if (state.ui_clients.empty()) return recorded.targets.size();
  broadcast_to_ui(state.ui_clients, json{{"type", "drop"}, {"drop", recorded.to_json()}});
  for (const std::string& id : recorded.targets) publish_profile(state, id);
  return recorded.targets.size();
}

}  // namespace kelmo
